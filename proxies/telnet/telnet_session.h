// CTelnetSession: one connection to the Telnet proxy. Before a server
// connection exists the gateway is the client's Telnet peer: it negotiates
// echo and suppress-go-ahead, runs a line editor that echoes what is
// typed, asks for a user name and password when the service's right needs
// a login, shows the prompt and reads a host with an optional port. Once
// connected it repeats the client's option commands to a Telnet server and
// relays both directions.
//
// Threads: everything runs on the session's own thread, which owns both
// sockets (CTCPSession says what other threads may touch).
#pragma once

#include <string>

#include "engine/two_end_tcp_session.h"
#include "proxies/telnet/telnet_options.h"

class CTelnetSession : public CTwoEndTCPSession {
  DECLARE_SERIAL(CTelnetSession)

 public:
  static constexpr int kRelayBufferSize = 2048;
  // The most the server's bytes move per read notification.
  static constexpr int kRelayStep = 4 * kRelayBufferSize;

  // Input states.
  static constexpr int kReadingUserName = 0;
  static constexpr int kReadingPassword = 1;
  static constexpr int kAtPrompt = 2;

  CTelnetSession();
  CTelnetSession(SOCKET accepted, const std::string& prompt, BOOL login_possible);

  BOOL OnThreadMessage(const MSG& msg) override;
  // 1 while a login is possible, else 0.
  int GetLoginLevel() override;
  // "Access Denied".
  void OnAccessDenied() override;
  // The option offer, then "Login: " when the right needs more than the
  // session has, else the prompt.
  void Initialize() override;
  void OnRead(SOCKET socket, int error) override;
  void OnClose(SOCKET socket, int error) override;

  // The line typed at the prompt: QUIT and EXIT end the session, anything
  // else is a host to connect to.
  void ProcessConnectRequest(const std::string& line);
  // The client's command about an option: the reply it is due, if any.
  void HandleTelnetOption(BYTE command, BYTE option);
  // The client's option commands, repeated to a server on port 23.
  void ReplayTelnetOptions();
  // Sent to the client only while echo is on.
  void EchoChar(char c);
  void EchoString(const std::string& text);

  char RelayBuffer[kRelayBufferSize] = {};
  BOOL Connected = FALSE;
  BOOL Echo = TRUE;
  std::string Prompt = "Trovane>";
  std::string Line;
  BOOL LoginPossible = TRUE;
  int InputState = kAtPrompt;
  std::string TypedUserName;
  std::string TypedPassword;
  telnet::CTelnetOptions Options;

 private:
  // Where a command sequence from the client has got to.
  enum class Input { kData, kCommand, kOption, kSubnegotiation, kSubnegotiationCommand };

  void OnClientRead();
  void HandleClientByte(BYTE byte);
  void HandleEndOfLine();
  // The typed user name and password against the user database; after a
  // login asked for by a request, that request again.
  void Login();
  // The request-time access check. A request the right admits only because
  // the session could still log in is not connected: the login is asked
  // for and the request kept for after it (FALSE in both cases, as for a
  // refusal, which has ended the session).
  BOOL AdmitRequest(const std::string& line);
  // Client bytes to the server, sent as the relay sends them (what finds
  // no room waits, X1Socket::SendRelayed); a server on another port than
  // 23 gets CR LF for a Telnet client's CR NUL.
  void RelayToServer(char* data, int length);
  void SendToClient(const std::string& text);

  Input input_ = Input::kData;
  // The line that waits for the login AdmitRequest asked for.
  std::string pending_request_;
  BYTE pending_command_ = 0;
  // The last byte relayed to the server was a CR.
  bool last_relayed_cr_ = false;
  // The client has been told that the server's output ended.
  bool told_remote_end_ = false;
};
