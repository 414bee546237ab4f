#include "engine/two_end_udp_session.h"

#include "engine/client_bind.h"
#include "engine/service.h"
#include "engine/trovane_engine.h"
#include "engine/two_end_udp_service.h"
#include "foundation/ipv4_address.h"
#include "foundation/tk_data_object.h"

IMPLEMENT_DYNAMIC(CTwoEndUDPSession, CUDPSession)

void CTwoEndUDPSession::CreateServerSocket() {
  ServerSocket.OwnerThread = 0;  // the calling thread: the service thread
  ServerSocket.Create(SOCK_DGRAM);
  if (InterfaceMethod != interface_method::kAnyAddress) {
    BindGatewaySocket(ServerSocket, 0, OutgoingInterface.GetAddress());
    ServerSocket.DefaultSendFlags = MSG_DONTROUTE;
  } else {
    BindGatewaySocket(ServerSocket, 0, 0);
  }
  ServerSocket.SetAsyncEvents(FD_READ);
  ServerSocket.EnableAsync();
  SessionSocket = ServerSocket.Socket;
  server_handle_ = ServerSocket.Socket;
  BufferSize = kBufferSize;
  if (auto* service = dynamic_cast<CTwoEndUDPService*>(Service)) Buffer = service->Datagram;
}

void CTwoEndUDPSession::CloseServerSocket() {
  server_handle_ = INVALID_SOCKET;
  ServerSocket.Close();
}

BOOL CTwoEndUDPSession::ConnectTarget() { return FALSE; }
void CTwoEndUDPSession::OnClientDatagram(const char*, int) {}
void CTwoEndUDPSession::OnServerData() {}

void CTwoEndUDPSession::SetServer(const std::string& name, DWORD address, DWORD port) {
  std::lock_guard<std::mutex> lock(data_mu_);
  ServerName = name;
  ServerAddress = address;
  ServerPort = port;
}

std::string CTwoEndUDPSession::GetServerName() const {
  std::lock_guard<std::mutex> lock(data_mu_);
  return ServerName;
}

BOOL CTwoEndUDPSession::UsesLocalAddress(DWORD address) {
  try {
    const SOCKET s = server_handle_.load();
    if (s == INVALID_SOCKET) return FALSE;
    if (InterfaceMethod != interface_method::kAnyAddress) {
      CInterface copy;
      {
        std::lock_guard<std::mutex> lock(data_mu_);
        copy.CopyFrom(OutgoingInterface);
      }
      return copy.GetAddress() == address ? TRUE : FALSE;
    }
    DWORD local = ServerLocalAddress.load();
    if (local == 0) {
      sockaddr_in a{};
      socklen_t len = sizeof a;
      if (winsock::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
        local = ntohl(a.sin_addr.s_addr);
      }
      if (local == 0) {
        std::string name;
        UINT port;
        {
          std::lock_guard<std::mutex> lock(data_mu_);
          name = ServerName;
          port = ServerPort;
        }
        DWORD chosen = 0;
        constexpr int kEveryInterfaceType = CInterface::kLan | CInterface::kDialUp |
                                            CInterface::kLoopback;
        if (!name.empty() &&
            GetEngine().GetLocalAddressForHost(name, port, chosen, kEveryInterfaceType) &&
            chosen != 0) {
          local = chosen;
        }
      }
      ServerLocalAddress = local;
    }
    return local != 0 && local == address ? TRUE : FALSE;
  } catch (...) {
    return FALSE;
  }
}

void CTwoEndUDPSession::GetVariable(int id, CTKDataObject& value) {
  switch (id) {
    case request_variable::kServerName: {
      value.SetString(GetServerName());
      return;
    }
    case request_variable::kServerPort: {
      std::lock_guard<std::mutex> lock(data_mu_);
      value.SetDWORD(ServerPort);
      return;
    }
    case request_variable::kServerAddress: {
      DWORD address;
      {
        std::lock_guard<std::mutex> lock(data_mu_);
        address = ServerAddress;
      }
      value.SetString(FormatDottedQuad(address));
      return;
    }
    default:
      CUDPSession::GetVariable(id, value);
      return;
  }
}
