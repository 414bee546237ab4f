// CFTPSession: one client connection to the FTP proxy. The gateway greets
// the client itself; the client's USER user@host[:port] names the server,
// which the session reaches by the service's connect method and logs in to
// with the plain user name once the server has greeted. From then on the
// control lines are relayed line by line, except USER (a new login, which
// replaces the server connection), PORT and the 227 reply, which are
// rewritten so that every data connection runs through a listener of the
// gateway's own, and EPSV and EPRT, which are refused so that clients fall
// back to PASV and PORT.
//
// Data connections: each PORT or 227 opens the data listener; the one
// connection it takes comes from the expected peer (the client in passive
// mode, the server in active mode; any other is refused and the listener
// waits on), and the session then opens the other data leg itself and
// relays between the two until either closes.
//
// Threads: everything runs on the session's own thread, which owns its
// five sockets (client, server, data listener and the two data legs); the
// base's fields that other threads read are guarded as CSession says.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "engine/login_failures.h"
#include "engine/two_end_tcp_session.h"
#include "foundation/x1_socket.h"
#include "proxies/ftp/line_buffer.h"

class CFTPSession : public CTwoEndTCPSession {
  DECLARE_SERIAL(CFTPSession)

 public:
  // One chunk of data-connection traffic: large enough that a relay costs
  // a few system calls per 64 KiB.
  static constexpr int kRelayBufferSize = 64 * 1024;
  // At most this much of a data leg is moved per read notification, so
  // that a fast transfer still lets the control connection have its turn.
  static constexpr int kRelayStep = 4 * kRelayBufferSize;
  // One read of control text.
  static constexpr int kControlReadSize = 4096;

  CFTPSession();
  explicit CFTPSession(SOCKET accepted);
  ~CFTPSession() override;

  // Routes read, close and accept to the handlers.
  BOOL OnThreadMessage(const MSG& msg) override;
  // "500 Trovane Engine Access Denied" to the client.
  void OnAccessDenied() override;
  // 20 the FTP user name; the rest from the base.
  void GetVariable(int id, CTKDataObject& value) override;
  // The gateway's greeting; a greeting that cannot be sent ends the session
  // with code 1.
  void Initialize() override;
  // A data connection arrived on the data listener.
  void OnAccept(SOCKET socket, int error) override;
  // Text on the client or server socket, data on either data leg.
  void OnRead(SOCKET socket, int error) override;
  // A control socket or a data leg closed.
  void OnClose(SOCKET socket, int error) override;
  // Room on a data leg for what the relay held for it; the transfer's
  // progress counts as activity, as its reads do.
  void OnWrite(SOCKET socket, int error) override;

  // By the line's first four characters (ftp_command's values).
  int ClassifyCommand(const std::string& line);
  // Takes the server, port and upstream user name from a USER line (or the
  // service's non-proxy target for a login without a host) and sets the
  // description. FALSE when the line names no server the session may use.
  BOOL ParseUserHost(const std::string& line);

  // Whether `address` (host order) reaches this computer: loopback, the
  // unspecified address, one of the engine's own interfaces, or any
  // address the system has on one of its interfaces. Any thread.
  static BOOL IsGatewayAddress(DWORD address);

  // ---- fields ----
  std::unique_ptr<BYTE[]> RelayBuffer;
  BOOL Passive = FALSE;
  X1Socket DataListener;
  X1Socket AcceptedDataLeg;
  X1Socket ConnectedDataLeg;
  std::string FTPUserName;
  std::string DataTargetAddress;
  int DataTargetPort = 0;
  CLineBuffer ClientLines;
  CLineBuffer ServerLines;

 private:
  // Handles the client's lines one by one, up to the first that must wait
  // for the server's greeting.
  void HandleClientLines();
  void HandleClientLine(const std::string& line);
  void HandleUser(const std::string& line);
  void HandlePort(const std::string& line);
  void HandleServerText();
  void HandleServerLine(const std::string& line);
  void HandlePassiveReply(const std::string& line);
  // The user name upstream, once the server has greeted.
  void SendUserUpstream();
  // A target that is this computer reaches only the address the client
  // came in on. Returns the host text to connect to.
  std::string ApplyOwnAddressRule();
  // The address a 227 reply must name: the server's.
  DWORD ExpectedPassiveAddress();
  // A new data listener for one connection from `expected_peer`.
  void OpenDataListener(DWORD expected_peer);
  // The server-facing data leg in passive mode.
  void ConnectServerDataLeg();
  void OnDataLegRead(X1Socket& from, X1Socket& to);
  void RelayData(X1Socket& from, X1Socket& to);
  // Runs a step of a transfer; a socket failure in it ends the transfer
  // (both legs closed, an error line), not the session.
  void EndTransferOnFailure(const std::function<void()>& step);
  // Drains the closing leg into the other, then closes both; while the
  // other still holds relayed bytes the legs stay open, and the close is
  // reported again once they have gone.
  void OnDataLegClose(X1Socket& closing, X1Socket& other);
  // Closes both data legs, adding their byte counts to the control
  // sockets' so that the session's traffic includes its data.
  void CloseDataLegs();
  // Closes the server connection, the data listener and legs, and forgets
  // the server's pending text (a new USER replaces all of them).
  void CloseServerConnection();
  void SendToClient(const std::string& text);
  // `line` to the server; before a server connection exists the client is
  // told to log in first.
  void SendToServer(const std::string& line);
  // Once the client has closed and none of its lines waits for the
  // server's greeting any more, shuts the server connection's sending side
  // (CRelayEnds); ends the session when the server had closed already.
  void PassOnClientEnd();
  // An error reply, an error line, and the session's end with code 1.
  void EndWithReply(const char* reply, const char* log_line);

  // The peer the data listener takes its connection from.
  DWORD expected_data_peer_ = 0;
  // Between a USER and the server's greeting: the client's next lines wait.
  BOOL awaiting_greeting_ = FALSE;
  // The client has closed after its login, and the end of what it sends
  // is still to go on to the server, after its lines (PassOnClientEnd).
  BOOL client_end_pending_ = FALSE;
  // The code of the multi-line reply the server is sending, or 0.
  int multi_line_reply_ = 0;
  // The client's PASS lines gone to the server whose answers have not
  // come: each counts against the client's address until its answer, which
  // is a login's outcome for the count of failed logins.
  CServerLoginsInFlight passwords_in_flight_{*this};
};
