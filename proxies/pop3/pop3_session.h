// CPOP3Session: one connection to the POP3 proxy. It greets the client,
// waits for a USER line in the proxy form, connects to the server it names,
// waits for that server's greeting, logs in upstream with the plain mailbox
// name, and from then on relays both directions: the server's answer to
// that USER line reaches the client as the answer to its own. Until the
// server accepts a login the session follows it (pop3::LoginWatch), so that
// the server's refusals of a password count as the client's failed logins
// and a locked-out client's passwords never reach the server; every byte
// still goes on in order, pipelined commands at once. After it, bytes go
// unchanged. A close of either side ends what that side sends (CRelayEnds),
// while the login is followed too.
//
// Threads: everything runs on the session's own thread, which owns both
// sockets (CTCPSession says what other threads may touch).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/login_failures.h"
#include "engine/two_end_tcp_session.h"
#include "proxies/pop3/pop3_login_watch.h"

class CPOP3Session : public CTwoEndTCPSession {
  DECLARE_SERIAL(CPOP3Session)

 public:
  static constexpr int kRelayBufferSize = 2048;
  // The most one read notification relays.
  static constexpr int kRelayStep = 4 * kRelayBufferSize;
  // The most that one read adds to a line buffer before the login.
  static constexpr int kLineReadSize = 512;

  CPOP3Session();
  CPOP3Session(SOCKET accepted, char delimiter);

  BOOL OnThreadMessage(const MSG& msg) override;
  // "-ERR Access Denied".
  void OnAccessDenied() override;
  // 19 the mailbox name; the rest from the base.
  void GetVariable(int id, CTKDataObject& value) override;
  // The gateway's greeting; a greeting that cannot be sent ends the session.
  void Initialize() override;
  void OnRead(SOCKET socket, int error) override;
  void OnClose(SOCKET socket, int error) override;

  // Collects the client's text and handles its first complete line: TRUE
  // when it was a USER line whose target is now known (ServerName,
  // ServerPort, MailboxName, the description). Other lines are answered
  // and dropped one by one.
  BOOL ParseUserCommand();

  char Delimiter = '#';
  // 1 once the server connection is open: client bytes go to the server.
  BOOL ClientRelaying = FALSE;
  // 1 once the server's first line is handled: server bytes go to the
  // client.
  BOOL ServerRelaying = FALSE;
  std::string MailboxName;
  std::string ClientLine;
  std::string ServerLine;

 private:
  void OnClientRead();
  void OnServerRead();
  // Resolves, checks access, dials when needed and connects to the server.
  void ConnectToTarget();
  // The server's first line: its refusal goes to the client, its greeting
  // is answered with the USER line upstream.
  void HandleServerGreeting();
  // Client bytes from the socket to the server, one relay step (the
  // socket layer's relay: what the server has no room for waits).
  void RelayClient();
  // An error reply to the client (send failures ignored), then the end.
  void EndWithError(const char* reply, DWORD code);

  bool WatchingLogin() const { return Login && Login->Watching(); }
  // While the login is followed: the client's bytes, read only as far as
  // the watch takes them, and what it lets go now.
  void PumpClient();
  // While the login is followed: the server's bytes, counted and passed on.
  void PumpServer();
  // The client's end while the login is followed: it goes upstream once
  // every byte before it has.
  void PassOnWatchedClientEnd();
  // The login is over (or the server has ended): what the watch holds goes
  // on, and the bytes are relayed unchanged from then on.
  void EndLoginWatch();
  // Bytes relayed as the socket layer's relay sends them: what finds no
  // room waits, and so do the source's reads.
  void SendToServer(const std::string& bytes);
  void SendToClient(const std::string& bytes);

  std::optional<pop3::LoginWatch> Login;
  // The client's login line gone to the server whose answer has not come:
  // it counts against the client's address until then.
  CServerLoginsInFlight password_in_flight_{*this};
  // One read of a side while the login is followed.
  std::unique_ptr<char[]> WatchBuffer;
  // The client has ended its sending side while the login is followed, and
  // that end has not gone upstream yet.
  BOOL client_ended_ = FALSE;
  // Every byte the client sent before that end has been read.
  BOOL client_drained_ = FALSE;

  // The client closed while its lines waited for the server's greeting.
  BOOL client_ended_early_ = FALSE;
};
