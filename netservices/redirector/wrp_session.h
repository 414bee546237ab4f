// CWRPSession: one control connection of a client machine's socket
// provider, for one application. The session offers the protocol version,
// asks who the machine, its Windows user and the application are, logs the
// user in when the service's right needs more than the machine has proved,
// and then carries out the application's socket commands with sockets of
// the gateway: BIND, CONNECT, LISTEN, CLOSESOCKET, GETSOCKOPT and
// SETSOCKOPT. TCP connections, both ways, end up as two connected sockets
// handed to a new relay session (CTCPLinkSession); UDP datagrams travel
// between the client and the gateway through the session's relay socket
// with a 10-byte header.
//
// The client is another machine and is trusted with nothing it says: the
// messages of each stage are taken only in that stage; logins fail slowly
// and a few times at most; relayed datagrams and the connections the
// gateway opens towards the client go only to the client machine's own
// address; a session holds at most wrp::kMaxSockets sockets, and closes
// every socket and connection still its own when it ends.
//
// Threads: the control connection, every gateway-side socket, the relay
// socket and the stage-2 listener are registered to the session's thread,
// so everything here runs on that one thread without locks of its own.
// Other threads only ask IsTimeoutEnabled and UsesLocalAddress, which read
// an atomic count of the socket records.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "engine/tcp_session.h"
#include "foundation/protocol_message.h"
#include "foundation/x1_socket.h"
#include "netservices/redirector/wrp_protocol.h"
#include "netservices/redirector/wrp_records.h"

class CWRPSession : public CTCPSession {
  DECLARE_SERIAL(CWRPSession)

 public:
  CWRPSession();
  explicit CWRPSession(SOCKET accepted);
  ~CWRPSession() override;

  // ---- CSession and CTCPSession ----
  // 2: the session may always reach level 2 by its own login, so the check
  // at connection time passes unless the right refuses outright.
  int GetLoginLevel() override { return 2; }
  // TimeOutSessions while the session holds no socket record.
  BOOL IsTimeoutEnabled() override;
  // Has the session's thread send the keep-alive (the engine thread asks,
  // and only the session's thread writes to the control connection); a
  // failed send ends the session (code 2).
  BOOL KeepAlive() override;
  BOOL UsesLocalAddress(DWORD address) override;
  // Error 1 with flag 1.
  void OnAccessDenied() override;
  // 36 the Windows user name, 37 the application's name.
  void GetVariable(int id, CTKDataObject& value) override;
  // Records the control address, offers the version and asks the dialer
  // monitor to broadcast the line state again.
  void Initialize() override;
  // Closes every socket the session still owns.
  void OnExit() override;
  BOOL OnThreadMessage(const MSG& msg) override;
  void OnAccept(SOCKET socket, int error) override;
  void OnRead(SOCKET socket, int error) override;
  void OnClose(SOCKET socket, int error) override;
  // A non-blocking connect of an outgoing or connect-back socket finished.
  virtual void OnConnect(SOCKET socket, int error);

  // ---- the control connection ----
  void OnControlRead();
  void ProcessRequest();
  void ProcessResponse();
  void SendError(DWORD code, BYTE flag);

  // A copy of the service's setting (see wrp_service.h).
  BOOL TrustWindowsUserName = FALSE;
  // How long a failed login waits for its answer. Tests shorten it.
  DWORD LoginFailureDelayMs = wrp::kLoginFailureDelayMs;

 private:
  static constexpr UINT kKeepAliveMessage = WM_USER + 30;

  enum class Stage { kStarting, kVersionOffered, kIdentifying, kAuthenticating, kLoggedIn };

  void SendKeepAlive();
  WORD NextRequestId() { return ++next_request_id_; }
  void Send(const CProtocolMessage& message);
  // A fresh request of the gateway's own with a new request id.
  void StartRequest(CProtocolMessage& message, WORD command);
  // An empty reply to the request in the control message.
  CProtocolMessage ReplyTo() const;

  // ---- login (wrp_session.cpp) ----
  void OnVersionReply();
  void OnIdentificationReply();
  void OnCredentialsReply();
  // Sends the authentication request that fits the client's methods; FALSE
  // when none fits.
  BOOL AskForLogin();
  void LogIn();
  // A string of the received message, cut to the 255 characters a client
  // buffer holds; the read position passes the whole string.
  std::string ReadString();

  // ---- socket commands and relays (wrp_socket_commands.cpp) ----
  void DoBind();
  void DoConnect();
  void DoListen();
  void DoCloseSocket();
  void DoGetSockOpt();
  void DoSetSockOpt();
  void OnAcceptReply();
  void OnStage2Connection();
  void OnIncomingConnection(CWRPSocketRecord& record);
  void OnConnectCompleted(CWRPPendingConnect& pending, int error);
  void OnConnectBackCompleted(WORD request_id, CWRPPendingAccept& pending, int error);
  void OnRelayRead();
  void OnRecordRead(CWRPSocketRecord& record);
  void CreateUDPRelay();
  void CreateStage2Listener();
  void AddSocketRecord(std::unique_ptr<CWRPSocketRecord> record);
  std::unique_ptr<CWRPSocketRecord> RemoveSocketRecord(DWORD handle);
  CWRPSocketRecord* FindRecord(DWORD handle);
  // Every socket and connection the session holds for its client.
  std::size_t HeldSockets() const;
  void StartLink(SOCKET client_side, SOCKET server_side);
  // Receives one datagram of `socket` into `buffer`; 0 when none was
  // waiting, -1 when it was larger than `size` and has been dropped.
  int ReceiveDatagram(X1Socket& socket, BYTE* buffer, int size, UINT& port,
                      std::string& address);

  std::map<DWORD, std::unique_ptr<CWRPSocketRecord>> records_;
  std::map<DWORD, std::unique_ptr<CWRPPendingConnect>> pending_connects_;
  std::map<DWORD, std::unique_ptr<CWRPPendingAccept>> pending_accepts_;
  std::set<DWORD> accepted_sockets_;
  std::atomic<std::size_t> record_count_{0};
  X1Socket relay_socket_;
  X1Socket stage2_listener_;
  std::string control_address_;
  DWORD control_address_value_ = 0;
  int relay_port_ = 0;
  int stage2_port_ = 0;
  std::unique_ptr<BYTE[]> control_buffer_;
  std::unique_ptr<BYTE[]> relay_buffer_;
  CProtocolMessage control_message_;
  WORD next_request_id_ = 1;
  Stage stage_ = Stage::kStarting;
  BOOL offers_no_login_ = FALSE;
  BOOL offers_password_ = FALSE;
  BOOL offers_challenge_ = FALSE;
  std::string challenge_;
  int login_failures_ = 0;
};
