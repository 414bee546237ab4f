// CTCPMappingSession: one client of a TCP port mapping. On its own thread
// it picks the target, runs the client leg's secure-channel login when the
// mapping is encrypted on that side, checks access, connects to the target
// (logging in to the far gateway when the server leg is encrypted) and then
// relays bytes both ways until one side closes, letting the activity
// classifier describe what the connection does.
//
// Threads: as CTwoEndTCPSession; Mappings is the service's list, read
// under its own lock. The connection settings are the session's own copy,
// taken when it was made.
#pragma once

#include <memory>
#include <string>

#include "engine/activity_classifier.h"
#include "engine/two_end_tcp_session.h"

class CMappings;

class CTCPMappingSession : public CTwoEndTCPSession {
  DECLARE_SERIAL(CTCPMappingSession)

 public:
  // The most relayed per read notification. Large enough that a bulk
  // transfer is not held back by one notification per small chunk; the
  // classifier looks at the first bytes of each chunk only.
  static constexpr int kRelayChunk = 64 * 1024;

  CTCPMappingSession();
  explicit CTCPMappingSession(SOCKET accepted);

  BOOL OnThreadMessage(const MSG& msg) override;
  void Initialize() override;
  void OnRead(SOCKET socket, int error) override;
  void OnClose(SOCKET socket, int error) override;
  // Closes the server-side socket on the session's thread as it ends.
  void OnExit() override;

  CMappings* Mappings = nullptr;
  BOOL EncryptConnectionsIn = FALSE;
  BOOL SpecifyUserForIncomingConnection = FALSE;
  std::string UsernameIn;
  std::string PasswordIn;
  BOOL EncryptConnectionsOut = FALSE;
  std::string UsernameOut;
  std::string PasswordOut;
  CActivityClassifier Classifier;

 private:
  // The client leg's login; afterwards the session runs as the user who
  // logged in.
  void LogInClient();
  // Moves what is pending on `from` to `to`, one chunk; the count.
  int RelayChunk(X1Socket& from, X1Socket& to);
  // Sends everything still pending on `from` to `to` (when open).
  void Drain(X1Socket& from, X1Socket& to);
  static void CloseQuietly(X1Socket& socket);

  std::unique_ptr<char[]> relay_buffer_;
  int relay_count_ = 0;
};
