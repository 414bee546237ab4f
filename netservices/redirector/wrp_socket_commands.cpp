// The redirector session's socket commands, its TCP links in both
// directions and its UDP relay.
#include <cstring>

#include "engine/client_bind.h"
#include "engine/outgoing_connect.h"
#include "engine/service.h"
#include "engine/tcp_link_session.h"
#include "engine/trovane_engine.h"
#include "engine/two_end_udp_session.h"
#include "foundation/ipv4_address.h"
#include "foundation/x1_socket_exception.h"
#include "netservices/redirector/wrp_session.h"
#include "platform/os/byte_order.h"
#include "platform/os/windows_socket_options.h"

namespace {

constexpr DWORD kNoSocket = 0xFFFFFFFF;

const char* ProtocolText(BYTE protocol) { return protocol == wrp::kUdp ? "UDP" : "TCP"; }

std::string Dotted(DWORD address) { return FormatDottedQuad(address); }

// The address and port of a raw handle's peer (`peer`) or its own end.
void EndOf(SOCKET s, bool peer, DWORD& address, WORD& port) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  const int r = peer ? winsock::getpeername(s, reinterpret_cast<sockaddr*>(&a), &len)
                     : winsock::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  if (r != 0) throw X1SocketException(WSAGetLastError());
  address = ntohl(a.sin_addr.s_addr);
  port = ntohs(a.sin_port);
}

void PutEmptyEnd(CProtocolMessage& reply) {
  reply.PutU32(0);
  reply.PutU16(0);
}

}  // namespace

CProtocolMessage CWRPSession::ReplyTo() const {
  CProtocolMessage reply;
  reply.SetFlags(1);
  reply.SetRequestId(control_message_.GetRequestId());
  reply.SetCommand(control_message_.GetCommand());
  return reply;
}

// ---- the session's sockets ----

std::size_t CWRPSession::HeldSockets() const {
  return records_.size() + pending_connects_.size() + pending_accepts_.size() +
         accepted_sockets_.size();
}

void CWRPSession::AddSocketRecord(std::unique_ptr<CWRPSocketRecord> record) {
  const DWORD handle = static_cast<DWORD>(record->Socket.Socket);
  records_[handle] = std::move(record);
  record_count_ = records_.size();
}

std::unique_ptr<CWRPSocketRecord> CWRPSession::RemoveSocketRecord(DWORD handle) {
  std::unique_ptr<CWRPSocketRecord> record;
  auto it = records_.find(handle);
  if (it != records_.end()) {
    record = std::move(it->second);
    records_.erase(it);
  }
  record_count_ = records_.size();
  return record;
}

CWRPSocketRecord* CWRPSession::FindRecord(DWORD handle) {
  if (handle == kNoSocket) return nullptr;
  auto it = records_.find(handle);
  return it == records_.end() ? nullptr : it->second.get();
}

void CWRPSession::CreateUDPRelay() {
  if (relay_socket_.Socket != INVALID_SOCKET) return;
  relay_socket_.Create(SOCK_DGRAM);
  relay_socket_.SetAsyncEvents(FD_READ);
  relay_socket_.EnableAsync();
  BindGatewaySocket(relay_socket_, GatewayBinding::LocalEndOf(ClientSocket));
  relay_port_ = static_cast<int>(relay_socket_.GetLocalPort());
}

void CWRPSession::CreateStage2Listener() {
  if (stage2_listener_.Socket != INVALID_SOCKET) return;
  stage2_listener_.Create(SOCK_STREAM);
  stage2_listener_.SetAsyncEvents(FD_ACCEPT);
  stage2_listener_.EnableAsync();
  BindGatewaySocket(stage2_listener_, GatewayBinding::LocalEndOf(ClientSocket));
  stage2_listener_.Listen(5);
  stage2_port_ = static_cast<int>(stage2_listener_.GetLocalPort());
}

void CWRPSession::StartLink(SOCKET client_side, SOCKET server_side) {
  auto link = std::make_shared<CTCPLinkSession>(GetApplicationName(), GetWindowsUserName());
  link->SetSockets(client_side, server_side);
  link->SetLogging(LogOptions, LogFile);
  link->SetRights(Rights);
  link->Start();
}

// ---- BIND ----

void CWRPSession::DoBind() {
  const unsigned id = control_message_.GetRequestId();
  if (control_message_.ReceivedLength() < CProtocolMessage::kHeaderSize + wrp::kBindBodySize) {
    // Missing fields would read as zeros and bind a socket nobody asked for.
    WriteSessionLog(log_level::kDebug, "Request %u WRP_COMMAND_BIND too short, sending WSAEINVAL",
                    id);
    CProtocolMessage reply = ReplyTo();
    reply.PutU32(WSAEINVAL);
    reply.PutU32(0);
    PutEmptyEnd(reply);
    Send(reply);
    return;
  }
  const BYTE protocol = control_message_.GetU8() == wrp::kUdp ? wrp::kUdp : wrp::kTcp;
  const DWORD client_address = control_message_.GetU32();
  const WORD client_port = control_message_.GetU16();
  const DWORD bind_address = control_message_.GetU32();
  const WORD bind_port = control_message_.GetU16();
  WriteSessionLog(log_level::kDebug, "Request %u WRP_COMMAND_BIND %s %s:%u to %s:%u", id,
                  ProtocolText(protocol), Dotted(client_address).c_str(), client_port,
                  Dotted(bind_address).c_str(), bind_port);
  CProtocolMessage reply = ReplyTo();
  if (HeldSockets() >= wrp::kMaxSockets) {
    WriteSessionLog(log_level::kDebug, "Request %u too many sockets, sending WSAEMFILE", id);
    reply.PutU32(WSAEMFILE);
    reply.PutU32(0);
    PutEmptyEnd(reply);
    Send(reply);
    return;
  }
  auto record = std::make_unique<CWRPSocketRecord>(protocol);
  try {
    record->SetClientAddress(client_address, client_port);
    WriteSessionLog(log_level::kDebug, "Request %u Created Socket %u", id,
                    static_cast<unsigned>(record->Socket.Socket));
    BindForClient(*this, record->Socket, bind_address, bind_port);
    record->Flags |= 1;
    if (protocol == wrp::kUdp) {
      record->Socket.SetAsyncEvents(FD_READ);
      record->Socket.EnableAsync();
    }
    reply.PutU32(0);
    reply.PutU32(static_cast<DWORD>(record->Socket.Socket));
    reply.PutU32(record->Socket.GetLocalAddress());
    reply.PutU16(static_cast<WORD>(record->Socket.GetLocalPort()));
    WriteSessionLog(log_level::kDebug, "Request %u bound to %s:%u", id,
                    record->Socket.GetLocalAddressString().c_str(),
                    static_cast<unsigned>(record->Socket.GetLocalPort()));
    if (protocol == wrp::kUdp) {
      CreateUDPRelay();
      reply.PutU32(control_address_value_);
      reply.PutU16(static_cast<WORD>(relay_port_));
      WriteSessionLog(log_level::kDebug, "Request %u UDP Relay %s:%u", id,
                      control_address_.c_str(), static_cast<unsigned>(relay_port_));
    } else {
      PutEmptyEnd(reply);
    }
    AddSocketRecord(std::move(record));
  } catch (const X1SocketException& e) {
    WriteSessionLog(log_level::kDebug, "Request %u socket error %u", id,
                    static_cast<unsigned>(e.ErrorCode));
    reply = ReplyTo();
    reply.PutU32(static_cast<DWORD>(e.ErrorCode));
    reply.PutU32(0);
    PutEmptyEnd(reply);
  } catch (...) {
    WriteSessionLog(log_level::kDebug, "Request %u internal error", id);
    reply = ReplyTo();
    reply.PutU32(wrp::kInternalError);
    reply.PutU32(0);
    PutEmptyEnd(reply);
  }
  WriteSessionLog(log_level::kDebug, "Request %u sending response packet", id);
  Send(reply);
}

// ---- CONNECT ----

void CWRPSession::DoConnect() {
  const unsigned id = control_message_.GetRequestId();
  const BYTE protocol = control_message_.GetU8() == wrp::kUdp ? wrp::kUdp : wrp::kTcp;
  const DWORD socket = control_message_.GetU32();
  const DWORD client_address = control_message_.GetU32();
  const WORD client_port = control_message_.GetU16();
  const DWORD destination = control_message_.GetU32();
  const WORD destination_port = control_message_.GetU16();
  WriteSessionLog(log_level::kDebug, "Request %u WRP_COMMAND_CONNECT %s socket %u %s:%u to %s:%u",
                  id, ProtocolText(protocol), static_cast<unsigned>(socket),
                  Dotted(client_address).c_str(), client_port, Dotted(destination).c_str(),
                  destination_port);
  // A record this request made is named to the client only in a successful
  // reply; a refusal (which names handle 0) must not leave it behind, or it
  // would hold a place of the session's sockets that nobody can close.
  bool made_here = false;
  DWORD made_handle = 0;
  auto failed = [&](DWORD code, DWORD handle) {
    if (made_here) RemoveSocketRecord(made_handle);
    made_here = false;
    CProtocolMessage reply = ReplyTo();
    reply.PutU32(code);
    reply.PutU32(handle);
    PutEmptyEnd(reply);
    PutEmptyEnd(reply);
    Send(reply);
  };
  CWRPSocketRecord* record = FindRecord(socket);
  if (record == nullptr) {
    if (HeldSockets() >= wrp::kMaxSockets) {
      WriteSessionLog(log_level::kDebug, "Request %u too many sockets, sending WSAEMFILE", id);
      return failed(WSAEMFILE, 0);
    }
    auto made = std::make_unique<CWRPSocketRecord>(protocol);
    try {
      made->SetClientAddress(client_address, client_port);
    } catch (const X1SocketException& e) {
      WriteSessionLog(log_level::kDebug, "Request %u socket error %u", id,
                      static_cast<unsigned>(e.ErrorCode));
      return failed(static_cast<DWORD>(e.ErrorCode), 0);
    }
    WriteSessionLog(log_level::kDebug, "Request %u Creating new socket %u", id,
                    static_cast<unsigned>(made->Socket.Socket));
    record = made.get();
    made_here = true;
    made_handle = static_cast<DWORD>(made->Socket.Socket);
    AddSocketRecord(std::move(made));
  }
  const DWORD handle = static_cast<DWORD>(record->Socket.Socket);

  if (wrp::IsLameConnect(destination, ClientAddress, GetEngine().RedirectPrivateIP,
                         control_message_.GetFlag2())) {
    WriteSessionLog(log_level::kDebug,
                    "Request %u unforced lame request - redirecting back to self", id);
    CProtocolMessage reply = ReplyTo();
    reply.PutU32(0);
    reply.PutU32(kNoSocket);
    reply.PutU32(client_address);
    reply.PutU16(client_port);
    reply.PutU32(destination);
    reply.PutU16(destination_port);
    RemoveSocketRecord(handle);
    Send(reply);
    return;
  }

  if (record->Protocol == wrp::kUdp) {
    WriteSessionLog(log_level::kDebug, "Request %u called connect on UDP", id);
    CProtocolMessage reply = ReplyTo();
    try {
      ConnectDatagramOutgoing(*this, record->Socket, Dotted(destination), destination_port,
                              OutgoingTarget::kClientNamed);
      // The answers of the connected peer come back through the relay too.
      CreateUDPRelay();
      record->Socket.SetAsyncEvents(FD_READ);
      record->Socket.EnableAsync();
      reply.PutU32(0);
      reply.PutU32(handle);
      reply.PutU32(record->Socket.GetLocalAddress());
      reply.PutU16(static_cast<WORD>(record->Socket.GetLocalPort()));
      reply.PutU32(control_address_value_);
      reply.PutU16(static_cast<WORD>(relay_port_));
    } catch (const X1SocketException& e) {
      return failed(static_cast<DWORD>(e.ErrorCode), 0);
    }
    Send(reply);
    return;
  }

  if (HeldSockets() >= wrp::kMaxSockets) {
    WriteSessionLog(log_level::kDebug, "Request %u too many sockets, sending WSAEMFILE", id);
    return failed(WSAEMFILE, 0);
  }
  auto pending = std::make_unique<CWRPPendingConnect>();
  pending->Reply = ReplyTo();
  pending->RequestId = static_cast<WORD>(id);
  pending->RecordHandle = handle;
  pending->ClientPort = record->ClientPort;
  CWRPPendingConnect* p = pending.get();
  DWORD outgoing = 0;
  try {
    p->Outgoing.Create(SOCK_STREAM);
    BindToOutgoingInterface(*this, p->Outgoing);
    p->Outgoing.SetAsyncEvents(FD_CONNECT);
    p->Outgoing.EnableAsync();
    outgoing = static_cast<DWORD>(p->Outgoing.Socket);
    pending_connects_[outgoing] = std::move(pending);
    WriteSessionLog(log_level::kDebug, "Request %u starting async connect", id);
    GetEngine().EnsureConnection(*this);
    if (ConnectOutgoingNonBlocking(*this, p->Outgoing, destination, destination_port,
                                   OutgoingTarget::kClientNamed) == 0) {
      OnConnectCompleted(*p, 0);
    }
  } catch (...) {
    pending_connects_.erase(outgoing);
    failed(wrp::kInternalError, 0);
  }
}

void CWRPSession::OnConnectCompleted(CWRPPendingConnect& pending, int error) {
  CProtocolMessage& reply = pending.Reply;
  const unsigned id = pending.RequestId;
  if (error == 0) {
    try {
      CreateStage2Listener();
      reply.PutU32(0);
      reply.PutU32(pending.RecordHandle);
      reply.PutU32(pending.Outgoing.GetLocalAddress());
      reply.PutU16(static_cast<WORD>(pending.Outgoing.GetLocalPort()));
      reply.PutU32(control_address_value_);
      reply.PutU16(static_cast<WORD>(stage2_port_));
      WriteSessionLog(log_level::kDebug, "Request %u connect completion %s:%u", id,
                      pending.Outgoing.GetPeerAddressString().c_str(),
                      static_cast<unsigned>(pending.Outgoing.GetPeerPort()));
      pending.Completed = TRUE;
      Send(reply);
      return;
    } catch (const X1SocketException& e) {
      error = e.ErrorCode != 0 ? e.ErrorCode : static_cast<int>(wrp::kInternalError);
      reply = CProtocolMessage();
      reply.SetFlags(1);
      reply.SetRequestId(pending.RequestId);
      reply.SetCommand(wrp::kConnect);
    }
  }
  reply.PutU32(static_cast<DWORD>(error));
  reply.PutU32(pending.RecordHandle);
  PutEmptyEnd(reply);
  PutEmptyEnd(reply);
  WriteSessionLog(log_level::kDebug, "Request %u connect error %u", id,
                  static_cast<unsigned>(error));
  const DWORD outgoing = static_cast<DWORD>(pending.Outgoing.Socket);
  try {
    Send(reply);
  } catch (...) {
    pending_connects_.erase(outgoing);
    throw;
  }
  pending_connects_.erase(outgoing);
}

void CWRPSession::OnStage2Connection() {
  const SOCKET accepted = stage2_listener_.Accept();
  DWORD address = 0;
  WORD port = 0;
  try {
    EndOf(accepted, true, address, port);
  } catch (...) {
    winsock::closesocket(accepted);
    throw;
  }
  // Only the client machine's own socket, answered and not yet linked,
  // takes the outgoing connection.
  for (auto it = pending_connects_.begin(); it != pending_connects_.end(); ++it) {
    CWRPPendingConnect& pending = *it->second;
    if (!pending.Completed || address != ClientAddress ||
        port != static_cast<WORD>(pending.ClientPort)) {
      continue;
    }
    WriteSessionLog(log_level::kDebug,
                    "Request %u Connect completion stage 2 - LSP has connected to us",
                    static_cast<unsigned>(pending.RequestId));
    const SOCKET outgoing = pending.Outgoing.Socket;
    pending.Outgoing.Attach(INVALID_SOCKET);
    pending_connects_.erase(it);
    StartLink(accepted, outgoing);
    return;
  }
  WriteSessionLog(log_level::kDebug, "Stage 2 connection from %s:%u matches no connect - closed",
                  Dotted(address).c_str(), port);
  winsock::closesocket(accepted);
}

// ---- LISTEN and incoming connections ----

void CWRPSession::DoListen() {
  const unsigned id = control_message_.GetRequestId();
  const DWORD socket = control_message_.GetU32();
  const BYTE backlog = control_message_.GetU8();
  WriteSessionLog(log_level::kDebug, "Request %u WRP_COMMAND_LISTEN Socket %u", id,
                  static_cast<unsigned>(socket));
  CProtocolMessage reply = ReplyTo();
  if (CWRPSocketRecord* record = FindRecord(socket)) {
    try {
      record->Socket.SetAsyncEvents(FD_ACCEPT);
      record->Socket.EnableAsync();
      ListenForClient(*this, record->Socket, backlog);
      WriteSessionLog(log_level::kDebug, "Request %u Listen successful", id);
      reply.PutU32(0);
    } catch (const X1SocketException& e) {
      WriteSessionLog(log_level::kDebug, "Request %u socket error %u", id,
                      static_cast<unsigned>(e.ErrorCode));
      reply.PutU32(static_cast<DWORD>(e.ErrorCode));
    }
  } else {
    reply.PutU32(WSAENOTSOCK);
    WriteSessionLog(log_level::kDebug, "Request %u no such socket sending WSAENOTSOCK", id);
  }
  Send(reply);
}

void CWRPSession::OnIncomingConnection(CWRPSocketRecord& record) {
  // A program of the gateway never meets the client's socket in place of
  // the service it meant to reach.
  const SOCKET accepted = AcceptForClient(*this, record.Socket);
  if (accepted == INVALID_SOCKET) return;
  auto pending = std::make_unique<CWRPPendingAccept>();
  pending->Accepted = accepted;
  pending->ListeningHandle = static_cast<DWORD>(record.Socket.Socket);
  pending->ClientPort = record.ClientPort;
  if (HeldSockets() >= wrp::kMaxSockets) {
    WriteSessionLog(log_level::kDebug, "Incoming connection on socket %u refused: too many sockets",
                    static_cast<unsigned>(pending->ListeningHandle));
    return;  // the pending accept closes the connection
  }
  try {
    pending->ConnectBack.Create(SOCK_STREAM);
    BindGatewaySocket(pending->ConnectBack, GatewayBinding::AnyAddress());
    pending->ConnectBack.SetAsyncEvents(FD_CONNECT);
    pending->ConnectBack.EnableAsync();
    DWORD remote = 0, local = 0;
    WORD remote_port = 0, local_port = 0;
    EndOf(accepted, true, remote, remote_port);
    EndOf(accepted, false, local, local_port);
    CProtocolMessage request;
    StartRequest(request, wrp::kAccept);
    const WORD request_id = next_request_id_;
    request.PutU32(static_cast<DWORD>(accepted));
    request.PutU32(control_address_value_);
    request.PutU16(static_cast<WORD>(pending->ConnectBack.GetLocalPort()));
    request.PutU32(remote);
    request.PutU16(remote_port);
    request.PutU32(local);
    request.PutU16(local_port);
    Send(request);
    WriteSessionLog(log_level::kDebug,
                    "Command %u incoming on socket %u created socket %u sending "
                    "WRP_COMMAND_ACCEPT to LSP",
                    static_cast<unsigned>(request_id),
                    static_cast<unsigned>(pending->ListeningHandle),
                    static_cast<unsigned>(accepted));
    pending_accepts_[request_id] = std::move(pending);
  } catch (...) {
    // The pending accept goes, and with it both connections.
  }
}

void CWRPSession::OnAcceptReply() {
  const WORD id = control_message_.GetRequestId();
  WriteSessionLog(log_level::kDebug, "Command %u WRP_COMMAND_ACCEPT response received from LSP",
                  static_cast<unsigned>(id));
  auto it = pending_accepts_.find(id);
  if (it == pending_accepts_.end() || it->second->Connecting) {
    WriteSessionLog(log_level::kDebug, "Command %u original command not found",
                    static_cast<unsigned>(id));
    return;
  }
  CWRPPendingAccept& pending = *it->second;
  WriteSessionLog(log_level::kDebug, "Command %u doing async connect", static_cast<unsigned>(id));
  pending.Connecting = TRUE;
  // The application's listening socket is on the client machine, whatever
  // address the client reported for it.
  int result = 0;
  try {
    result = ConnectOutgoingNonBlocking(*this, pending.ConnectBack, ClientAddress,
                                        static_cast<UINT>(pending.ClientPort),
                                        OutgoingTarget::kSessionClient);
  } catch (const X1SocketException& e) {
    result = e.ErrorCode != 0 ? e.ErrorCode : static_cast<int>(wrp::kInternalError);
  }
  if (result == WSAEWOULDBLOCK) return;
  OnConnectBackCompleted(id, pending, result);
}

void CWRPSession::OnConnectBackCompleted(WORD request_id, CWRPPendingAccept& pending, int error) {
  if (error == 0) {
    const SOCKET connect_back = pending.ConnectBack.Socket;
    pending.ConnectBack.Attach(INVALID_SOCKET);
    const SOCKET accepted = pending.Accepted;
    pending.Accepted = INVALID_SOCKET;
    accepted_sockets_.insert(static_cast<DWORD>(accepted));
    StartLink(connect_back, accepted);
    WriteSessionLog(log_level::kDebug, "Command %u accept completion connected to LSP",
                    static_cast<unsigned>(request_id));
  } else {
    WriteSessionLog(log_level::kDebug, "Command %u accept completion error connecting to LSP %u",
                    static_cast<unsigned>(request_id), static_cast<unsigned>(error));
  }
  pending_accepts_.erase(request_id);  // closes what was not handed on
}

void CWRPSession::OnAccept(SOCKET socket, int /*error*/) {
  try {
    if (socket == stage2_listener_.Socket) {
      OnStage2Connection();
    } else if (CWRPSocketRecord* record = FindRecord(static_cast<DWORD>(socket))) {
      OnIncomingConnection(*record);
    }
  } catch (const X1SocketException& e) {
    WriteSessionLog(log_level::kError,
                    "Caught socket exception in CWRPSession::OnAccept() %s - ignoring",
                    e.ErrorText.c_str());
  } catch (...) {
    WriteSessionLog(log_level::kError,
                    "Caught unknown exception in CWRPSession::OnAccept() - ignoring");
  }
}

void CWRPSession::OnConnect(SOCKET socket, int error) {
  try {
    auto waiting = pending_connects_.find(static_cast<DWORD>(socket));
    if (waiting != pending_connects_.end()) {
      if (!waiting->second->Completed) OnConnectCompleted(*waiting->second, error);
      return;
    }
    for (auto& [id, pending] : pending_accepts_) {
      if (pending->ConnectBack.Socket == socket) {
        OnConnectBackCompleted(static_cast<WORD>(id), *pending, error);
        return;
      }
    }
  } catch (...) {
    WriteSessionLog(log_level::kError,
                    "Caught unknown exception in CWRPSession::OnConnect() - ignoring");
  }
}

// ---- CLOSESOCKET, GETSOCKOPT, SETSOCKOPT ----

void CWRPSession::DoCloseSocket() {
  const unsigned id = control_message_.GetRequestId();
  const DWORD socket = control_message_.GetU32();
  WriteSessionLog(log_level::kDebug, "Request %u WRP_COMMAND_CLOSESOCKET Socket %u", id,
                  static_cast<unsigned>(socket));
  CProtocolMessage reply = ReplyTo();
  if (std::unique_ptr<CWRPSocketRecord> record = RemoveSocketRecord(socket)) {
    try {
      record->Socket.Close();
      reply.PutU32(0);
    } catch (const X1SocketException& e) {
      WriteSessionLog(log_level::kDebug, "Request %u socket error %u", id,
                      static_cast<unsigned>(e.ErrorCode));
      reply.PutU32(static_cast<DWORD>(e.ErrorCode));
    }
  } else if (socket != kNoSocket && accepted_sockets_.erase(socket) != 0) {
    reply.PutU32(0);  // the connection stays with its relay session
  } else {
    WriteSessionLog(log_level::kDebug, "Request %u no such socket, sending WSAENOTSOCK", id);
    reply.PutU32(WSAENOTSOCK);
  }
  Send(reply);
}

void CWRPSession::DoGetSockOpt() {
  const unsigned id = control_message_.GetRequestId();
  const DWORD socket = control_message_.GetU32();
  const int level = static_cast<int>(control_message_.GetU32());
  const int option = static_cast<int>(control_message_.GetU32());
  WriteSessionLog(log_level::kDebug, "Request %u WRP_COMMAND_GETSOCKOPT on Socket %u", id,
                  static_cast<unsigned>(socket));
  CProtocolMessage reply = ReplyTo();
  if (FindRecord(socket) == nullptr && (socket == kNoSocket || accepted_sockets_.count(socket) == 0)) {
    WriteSessionLog(log_level::kDebug, "Request %u no such socket, sending WSAENOTSOCK", id);
    reply.PutU32(WSAENOTSOCK);
    reply.PutU32(0);
    Send(reply);
    return;
  }
  char value[wrp::kMaxOptionLength] = {};
  int length = sizeof value;
  if (winsock::getsockopt_windows(static_cast<SOCKET>(socket), level, option, value, &length) == 0) {
    reply.PutU32(0);
    reply.PutU32(static_cast<DWORD>(length));
    reply.PutBytes(value, length);
  } else {
    const int code = WSAGetLastError();
    WriteSessionLog(log_level::kDebug, "Request %u socket error %u", id,
                    static_cast<unsigned>(code));
    reply.PutU32(static_cast<DWORD>(code));
    reply.PutU32(0);
  }
  Send(reply);
}

void CWRPSession::DoSetSockOpt() {
  const unsigned id = control_message_.GetRequestId();
  const DWORD socket = control_message_.GetU32();
  const int level = static_cast<int>(control_message_.GetU32());
  const int option = static_cast<int>(control_message_.GetU32());
  const DWORD length = control_message_.GetU32();
  CProtocolMessage reply = ReplyTo();
  auto refuse = [&](DWORD code) {
    reply.PutU32(code);
    Send(reply);
  };
  // The value must fit the option buffer and lie inside the message.
  const int remaining = control_message_.ReceivedLength() - control_message_.ReadPosition();
  if (length > wrp::kMaxOptionLength || static_cast<int>(length) > remaining) {
    WriteSessionLog(log_level::kDebug, "Request %u invalid parameter, sending WSAEINVAL", id);
    return refuse(WSAEINVAL);
  }
  BYTE value[wrp::kMaxOptionLength] = {};
  control_message_.GetBytes(value, static_cast<int>(length));
  const DWORD first = trovane::byte_order::Le32(value);
  WriteSessionLog(log_level::kDebug, "Request %u WRP_COMMAND_SETSOCKOPT %s on Socket %u", id,
                  wrp::GetSocketOptionText(option, first).c_str(), static_cast<unsigned>(socket));
  namespace wo = winsock::windows_option;
  if ((option == wo::kSndBuf || option == wo::kRcvBuf) && length != 4) {
    WriteSessionLog(log_level::kDebug, "Request %u invalid parameter, sending WSAEINVAL", id);
    return refuse(WSAEINVAL);
  }
  if (FindRecord(socket) == nullptr && (socket == kNoSocket || accepted_sockets_.count(socket) == 0)) {
    WriteSessionLog(log_level::kDebug, "Request %u no such socket, sending WSAENOTSOCK", id);
    return refuse(WSAENOTSOCK);
  }
  if (winsock::setsockopt_windows(static_cast<SOCKET>(socket), level, option,
                                  reinterpret_cast<const char*>(value),
                                  static_cast<int>(length)) == 0) {
    return refuse(0);
  }
  const int code = WSAGetLastError();
  WriteSessionLog(log_level::kDebug, "Request %u socket error %u", id, static_cast<unsigned>(code));
  refuse(static_cast<DWORD>(code));
}

// ---- the UDP relay ----

int CWRPSession::ReceiveDatagram(X1Socket& socket, BYTE* buffer, int size, UINT& port,
                                 std::string& address) {
  try {
    return socket.ReceiveFrom(buffer, size, port, address);
  } catch (const X1SocketException& e) {
    // One datagram too large for the relay, or the report of one a peer
    // refused, is that datagram's loss, not the session's.
    if (e.ErrorCode != WSAEMSGSIZE && e.ErrorCode != WSAECONNRESET) throw;
    WriteSessionLog(log_level::kDebug, "Datagram on socket %u dropped: error %u",
                    static_cast<unsigned>(socket.Socket), static_cast<unsigned>(e.ErrorCode));
    return -1;
  }
}

void CWRPSession::OnRelayRead() {
  BYTE* buffer = relay_buffer_.get();
  UINT port = 0;
  std::string sender;
  const int size = ReceiveDatagram(relay_socket_, buffer, wrp::kRelayBufferSize, port, sender);
  if (size < 0) return;
  if (size < wrp::kRelayHeaderSize) {
    // Left in the socket, a short datagram would block every one behind it.
    if (size > 0) {
      WriteSessionLog(log_level::kDebug, "UDP Relay datagram of %d bytes dropped: no header", size);
    }
    return;
  }
  WriteSessionLog(log_level::kDebug, "Receiving %u bytes on UDP Relay socket",
                  static_cast<unsigned>(size));
  if (ParseDottedQuad(sender.c_str()) != ClientAddress) {
    WriteSessionLog(log_level::kDebug,
                    "UDP Relay datagram from %s:%u dropped: not the client machine",
                    sender.c_str(), port);
    return;
  }
  const wrp::RelayHeader header = wrp::ReadRelayHeader(buffer);
  const int data = size - wrp::kRelayHeaderSize;
  // What the client sent counts, relayed or not.
  ClientSocket.BytesReceived += static_cast<DWORD>(data);
  CWRPSocketRecord* record = FindRecord(header.socket);
  if (record == nullptr || record->Protocol != wrp::kUdp) {
    WriteSessionLog(log_level::kDebug, "Could not find socket from socket handle %u discarding data",
                    static_cast<unsigned>(header.socket));
    return;
  }
  const std::string destination = Dotted(header.address);
  if ((header.address >> 24) == 127) {
    // The application's loopback is its own machine's, never the gateway's
    // (as a CONNECT to 127.0.0.1 is sent back to the client).
    WriteSessionLog(log_level::kDebug, "Datagram to %s:%u dropped: loopback", destination.c_str(),
                    static_cast<unsigned>(header.port));
    return;
  }
  WriteSessionLog(log_level::kDebug, "Sending %u bytes to %s:%u", static_cast<unsigned>(data),
                  destination.c_str(), static_cast<unsigned>(header.port));
  if (!record->Dialled) {
    try {
      auto probe = std::make_shared<CTwoEndUDPSession>();
      probe->ClientAddress = ParseDottedQuad(sender.c_str());
      probe->SetUserName(GetUserName());
      probe->AuthLevel = AuthLevel.load();
      probe->SetWindowsUserName(GetWindowsUserName());
      probe->SetApplicationName(GetApplicationName());
      probe->SetServer(destination, header.address, header.port);
      GetEngine().EnsureConnection(*probe);
    } catch (...) {
    }
    record->Dialled = TRUE;
  }
  try {
    SendDatagramOutgoingToHost(*this, record->Socket, buffer + wrp::kRelayHeaderSize, data,
                               header.port, destination, OutgoingTarget::kClientNamed);
  } catch (const X1SocketException& e) {
    WriteSessionLog(log_level::kDebug, "Datagram to %s:%u dropped: error %u", destination.c_str(),
                    static_cast<unsigned>(header.port), static_cast<unsigned>(e.ErrorCode));
  }
}

void CWRPSession::OnRecordRead(CWRPSocketRecord& record) {
  BYTE* buffer = relay_buffer_.get();
  UINT port = 0;
  std::string sender;
  const int size = ReceiveDatagram(record.Socket, buffer + wrp::kRelayHeaderSize,
                                   wrp::kRelayDataSize, port, sender);
  if (size <= 0 || relay_socket_.Socket == INVALID_SOCKET) return;
  if (!MayReceiveForClient(*this, record.Socket, ParseDottedQuad(sender.c_str()), port)) return;
  const std::string client = Dotted(ClientAddress);
  WriteSessionLog(log_level::kDebug, "Receiving %u bytes on UDP socket %u from %s:%u - sending to %s:%u",
                  static_cast<unsigned>(size), static_cast<unsigned>(record.Socket.Socket),
                  sender.c_str(), port, client.c_str(), static_cast<unsigned>(record.ClientPort));
  wrp::RelayHeader header;
  header.socket = static_cast<DWORD>(record.Socket.Socket);
  header.address = ParseDottedQuad(sender.c_str());
  header.port = static_cast<WORD>(port);
  wrp::WriteRelayHeader(buffer, header);
  // To the application's socket on the client machine, whatever address the
  // client reported for it.
  try {
    SendDatagramOutgoing(*this, relay_socket_, buffer, size + wrp::kRelayHeaderSize,
                         static_cast<UINT>(record.ClientPort), ClientAddress,
                         OutgoingTarget::kSessionClient);
  } catch (const X1SocketException& e) {
    WriteSessionLog(log_level::kDebug, "Datagram to %s:%u dropped: error %u", client.c_str(),
                    static_cast<unsigned>(record.ClientPort), static_cast<unsigned>(e.ErrorCode));
    return;
  }
  ClientSocket.BytesSent += static_cast<DWORD>(size + wrp::kRelayHeaderSize);
}
