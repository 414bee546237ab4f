// CSOCKSSession: one connection to the SOCKS service. It reads the
// client's SOCKS 4 request, or its SOCKS 5 method selection, login and
// request, checks the destination against the service's right, and then
// relays a TCP connection (CONNECT), waits for one incoming connection and
// relays it (BIND), or relays UDP datagrams on sockets of its own (UDP
// ASSOCIATE). A CONNECT to one of the gateway's own services is handed to
// that service's session, and an HTTP conversation on port 80 or 8080 to a
// WWW session, so that it gets the WWW proxy's cache, rights and logging.
//
// Each message of the handshake is read whole however its bytes are split:
// once a message has begun, the rest must follow within a bounded wait,
// and bytes that follow it in the same packet belong to the next message
// (or, after the request, to the relay).
//
// Threads: everything runs on the session's own thread, as CTCPSession
// says; the datagram sockets of an association are the session thread's
// too.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "engine/two_end_tcp_session.h"
#include "foundation/x1_socket.h"
#include "proxies/socks/socks_messages.h"

class X1SocketException;

class CSOCKSSession : public CTwoEndTCPSession {
  DECLARE_SERIAL(CSOCKSSession)

 public:
  // A datagram and its 10-byte SOCKS header fit here.
  static constexpr int kDataBufferSize = 64 * 1024;
  static constexpr int kUdpHeaderRoom = 10;
  // Bytes each relay step moves at most, so that one busy direction does
  // not starve the other.
  static constexpr int kRelayStep = 256 * 1024;
  // How long the rest of a handshake message may take once it has begun.
  static constexpr DWORD kMessageWaitMs = 10000;
  // How long a SOCKS 4 request's user id may take after its fixed part.
  static constexpr DWORD kUserIdWaitMs = 1000;
  // How long the RFC 1929 login may take after the method reply.
  static constexpr DWORD kLoginWaitMs = 20000;
  // Destinations of an association whose access answers are remembered.
  static constexpr std::size_t kMaxCheckedDestinations = 256;

  CSOCKSSession();
  explicit CSOCKSSession(SOCKET accepted);
  ~CSOCKSSession() override;

  // ---- the session's virtual operations ----
  BOOL OnThreadMessage(const MSG& msg) override;
  // 1 while an RFC 1929 login is still possible for a SOCKS 5 client, else 0.
  int GetLoginLevel() override;
  BOOL UsesLocalAddress(DWORD address) override;
  // The refusal the client is waiting for: the login's failure during a
  // login, else the request's (code 2).
  void OnAccessDenied() override;
  // 22 SocksVersion, 23 Command, 24 AddressType; the rest from the base.
  void GetVariable(int id, CTKDataObject& value) override;
  void Initialize() override;
  void OnAccept(SOCKET socket, int error) override;
  void OnRead(SOCKET socket, int error) override;
  void OnClose(SOCKET socket, int error) override;

  // ---- operations ----
  // The service's settings; HTTPCheckDone := not ReferHTTPRequests.
  void SetOptions(BOOL use_rfc1929, BOOL do_reverse_lookups, BOOL refer_http,
                  BOOL cache_referred, BOOL use_specified_policy, const std::string& http_policy);
  // Reads and handles as much of the handshake as has arrived.
  void ProcessRequest();
  // The SOCKS 5 method selection (and login); FALSE when the client may not
  // go on (it has been told).
  BOOL NegotiateMethod(const socks::Greeting& greeting);
  // A CONNECT to the gateway itself: refused when it names another
  // interface of the gateway than the one the client came in on, handed to
  // the service that listens there otherwise. TRUE when the request was
  // passed on or refused.
  BOOL HandOverLameRequest();
  void SendReply();
  void SendBindConnectedReply();
  // The failure reply with the SOCKS 5 code (SOCKS 4: 91); never once the
  // request has been answered, so no failure reaches an established relay.
  void SendFailure(int code);

  // ---- fields ----
  std::unique_ptr<BYTE[]> DataBuffer;
  int DataCount = 0;
  BOOL RequestHandled = FALSE;
  BYTE SocksVersion = socks::kVersion5;
  BYTE AddressType = 0;
  std::string DestinationText = "0.0.0.0";
  std::string AuthUser;
  std::string AuthPassword;
  BYTE Command = 0;
  BOOL DoReverseLookups = FALSE;
  X1Socket BindListener;
  X1Socket UDPRelaySocket;
  X1Socket UDPPortSocket;
  BOOL UseRFC1929 = FALSE;
  BOOL MethodNegotiated = FALSE;
  BOOL ReferHTTPRequests = TRUE;
  BOOL CacheReferredHTTPRequests = TRUE;
  BOOL UseSpecifiedPolicy = FALSE;
  std::string HTTPPolicy;
  BOOL HTTPCheckDone = FALSE;
  BOOL HandedOverToWWW = FALSE;
  BOOL Finished = FALSE;

 private:
  // Appends what the client has sent to in_; when nothing is there, waits
  // up to `wait_ms` for it. FALSE when nothing came (time out or close).
  BOOL ReadClient(DWORD wait_ms);
  // Runs `parse` on in_, reading more while the message is incomplete,
  // for at most `wait_ms` in all.
  template <class Parser>
  socks::Parse Collect(Parser parse, DWORD wait_ms);
  // The two halves of ProcessRequest.
  void HandleSocks4();
  void HandleSocks5();
  // What the request asks for, once its destination is known.
  void CarryOutRequest();
  void Connect();
  void OpenBindListener();
  void OpenAssociation();
  // The request's description line, user and session lines, notification.
  void Describe(const char* what);
  void SendToClient(const std::string& bytes);
  // A failure from connecting, told in the fitting reply code.
  void FailRequest(const X1SocketException& e);
  // The first client bytes of a CONNECT to port 80 or 8080: an HTTP
  // request is handed to a WWW session. TRUE when it was.
  BOOL CheckForHTTP();
  void HandOverHTTP();
  // Gives up the client (and server) connection to `session`, which takes
  // this session's id and machine, and ends this session.
  void PassOn(const std::shared_ptr<CTCPSession>& session);
  void RelayClient();
  void RelayServer();
  // One datagram that reached `socket`, from the client or a remote host.
  void OnDatagram(X1Socket& socket, BOOL from_port_socket);
  void DatagramFromClient(int size, UINT port);
  void DatagramFromRemote(DWORD address, UINT port, int size);
  // Whether the right lets the association send to `address`:`port`.
  BOOL DatagramAllowed(const std::string& host, DWORD address, UINT port);
  // The display form of an address: the name cache's name, else dotted.
  std::string DisplayAddress(DWORD address);
  // Whether `address` reaches this computer itself.
  static BOOL IsGatewayAddress(DWORD address);

  std::string in_;  // handshake bytes read and not yet used
  BOOL reply_sent_ = FALSE;
  BOOL in_login_ = FALSE;
  // The client closed while a BIND still waited for its connection.
  BOOL client_ended_early_ = FALSE;
  UINT client_udp_port_ = 0;  // where the client's datagrams come from
  std::set<DWORD> udp_hosts_;  // destinations the client's datagrams went to
  std::map<std::pair<DWORD, UINT>, BOOL> udp_checked_;
};
