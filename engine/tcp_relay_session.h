// CTCPRelaySession: the relay that a two-ended TCP session runs once both
// of its connections are open: each read notification moves one chunk
// from the socket that has data to the other one and lets the activity
// classifier describe the traffic; a close on either side ends only what
// that side sends (CRelayEnds), and the session ends normally once both
// sides have closed. The TCP link session and the TCP mapping session
// share it; each decides itself how its connections are opened and when a
// read counts as activity.
//
// Threads: as CTwoEndTCPSession; everything here runs on the session's
// thread, which alone touches both sockets.
#pragma once

#include <memory>

#include "engine/activity_classifier.h"
#include "engine/service.h"
#include "engine/two_end_tcp_session.h"
#include "foundation/x1_socket_exception.h"

class CTCPRelaySession : public CTwoEndTCPSession {
 public:
  // The most relayed per read notification. Large enough that a bulk
  // transfer is not held back by one notification per small chunk; the
  // classifier looks at the first bytes of each chunk only.
  static constexpr int kRelayChunk = 64 * 1024;

  // Passes on what the closing side still holds and ends that direction;
  // once both have ended, the session ends normally.
  void OnClose(SOCKET socket, int error) override;
  // Closes the server-side socket on the session's thread as it ends.
  void OnExit() override;

  CActivityClassifier Classifier;

 protected:
  // `class_name` names the session in its error log lines; a literal.
  explicit CTCPRelaySession(const char* class_name) : class_name_(class_name) {}
  CTCPRelaySession(const char* class_name, SOCKET accepted)
      : CTwoEndTCPSession(accepted), class_name_(class_name) {}

  // Relays one chunk from `socket` (either side) to the other side and,
  // when the classifier's view changes, makes its kind and description the
  // session's. A socket that is neither side is ignored.
  void RelayReadable(SOCKET socket);
  // Moves what is pending on `from` to `to` (when open), one chunk; the
  // count received.
  int RelayChunk(X1Socket& from, X1Socket& to);

  // Runs `body`; a socket or any other exception from it is logged as
  // coming from `method` of this session and ends the session with an
  // error.
  template <typename Body>
  void EndOnFault(const char* method, Body&& body) {
    try {
      body();
    } catch (const X1SocketException& e) {
      WriteSessionLog(log_level::kError, "Caught socket exception in %s::%s() %s - terminating",
                      class_name_, method, e.ErrorText.c_str());
      Terminate(exit_code::kError);
    } catch (...) {
      WriteSessionLog(log_level::kError, "Caught unknown exception in %s::%s() - terminating",
                      class_name_, method);
      Terminate(exit_code::kError);
    }
  }

 private:
  const char* class_name_;
  std::unique_ptr<char[]> relay_buffer_;
};
