// CTCPMappingSession: one client of a TCP port mapping. On its own thread
// it runs the client leg's secure-channel login when the mapping is
// encrypted on that side, checks access, picks the target, connects to it
// (logging in to the far gateway when the server leg is encrypted) and then
// relays bytes both ways until one side closes, letting the activity
// classifier describe what the connection does.
//
// Threads: as CTwoEndTCPSession; Mappings is the service's list, read
// under its own lock. The connection settings are the session's own copy,
// taken when it was made.
#pragma once

#include <string>

#include "engine/tcp_relay_session.h"

class CMappings;

class CTCPMappingSession : public CTCPRelaySession {
  DECLARE_SERIAL(CTCPMappingSession)

 public:
  CTCPMappingSession();
  explicit CTCPMappingSession(SOCKET accepted);

  BOOL OnThreadMessage(const MSG& msg) override;
  // The client leg's login when it is encrypted: before the connection-time
  // access check and the choice of target, both of which may name the user.
  BOOL LogInBeforeAccessCheck() override;
  void Initialize() override;
  // Runs the relay; a close notification runs the relay's close.
  void OnRead(SOCKET socket, int error) override;

  CMappings* Mappings = nullptr;
  BOOL EncryptConnectionsIn = FALSE;
  BOOL SpecifyUserForIncomingConnection = FALSE;
  std::string UsernameIn;
  std::string PasswordIn;
  BOOL EncryptConnectionsOut = FALSE;
  std::string UsernameOut;
  std::string PasswordOut;

 private:
  // The client leg's login; afterwards the session runs as the user who
  // logged in.
  void LogInClient();
};
