// The TCP service and two-ended session that live only in the framework's
// tests: the service makes one CTestSession per connection; the session
// answers a line protocol that lets a test drive requests, server
// connections and endings from a loopback client.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/tcp_service.h"
#include "engine/tcp_session.h"
#include "engine/two_end_tcp_session.h"
#include "platform/os/clock.h"
#include "platform/os/threads.h"

namespace framework_testing {

class CTestSession;

// A TCP service of the tests: one CTestSession per connection, or none
// while `refuse` is set. Remembers its sessions unless told not to.
// `on_create`, when set, runs first in each CreateSession, on the window's
// thread (it may block there, or throw to make the session's creation fail).
class CTestTCPService : public CTCPService {
  DECLARE_SERIAL(CTestTCPService)

 public:
  CTestTCPService() {
    Name = "Test Service";
    Description = "Test Service";
    ServiceKind = 1;
  }

  std::shared_ptr<CTCPSession> CreateSession(SOCKET accepted) override;

  std::vector<std::shared_ptr<CTestSession>> Sessions() {
    std::lock_guard<std::mutex> lock(mu);
    return sessions;
  }
  size_t Created() {
    std::lock_guard<std::mutex> lock(mu);
    return sessions.size();
  }
  void Forget() {
    std::lock_guard<std::mutex> lock(mu);
    sessions.clear();
  }

  std::function<void()> on_create;
  std::atomic<bool> refuse{false};
  std::atomic<bool> remember{true};
  int login_level = 0;  // given to each new session
  std::atomic<bool>* hold = nullptr;  // likewise
  std::function<BOOL(CTestSession&)> log_in_first;  // likewise
  std::atomic<int> made{0};
  std::mutex mu;
  // Kept by the test, so that it can look at sessions that have ended.
  std::vector<std::shared_ptr<CTestSession>> sessions;
};

// A two-ended session of the tests. It greets the client with "ready",
// then takes one command per line:
//   request <text>   sets its description (notification 75, "Requested")
//   connect <host> <port>   ConnectToServer, answers "connected" or
//                    "error <code> <text>"; the server's data is relayed
//   send <text>      sends the text and CR LF to the server
//   quit             ends the session with exit code 0
//   anything else    echoed back
// A client that closes ends it with exit code 0.
class CTestSession : public CTwoEndTCPSession {
 public:
  explicit CTestSession(SOCKET accepted) : CTwoEndTCPSession(accepted) { SessionKind = 4; }

  BOOL OnThreadMessage(const MSG& msg) override {
    return RouteSocketMessage(msg, FALSE) || CTwoEndTCPSession::OnThreadMessage(msg);
  }
  int GetLoginLevel() override { return login_level; }
  BOOL LogInBeforeAccessCheck() override { return log_in_first ? log_in_first(*this) : TRUE; }
  // Waits for `hold` to be cleared first, so that a test can act before the
  // session thread takes its connection.
  BOOL InitInstance() override {
    while (hold && hold->load()) Sleep(1);
    return CTwoEndTCPSession::InitInstance();
  }
  void OnAccessDenied() override {
    denied = true;
    try {
      ClientSocket.SendFormatted("denied\r\n");
    } catch (...) {
    }
  }
  void Initialize() override {
    thread_id = GetCurrentThreadId();
    ClientSocket.SendFormatted("ready\r\n");
    initialized = true;
  }
  void OnRead(SOCKET socket, int) override;
  void OnClose(SOCKET socket, int) override {
    if (socket == ClientSocket.Socket || socket == ServerSocket.Socket) Terminate(0);
  }
  void OnTerminate(DWORD code) override {
    exit_code = static_cast<int>(code);
    terminated_on = GetCurrentThreadId();
    CTwoEndTCPSession::OnTerminate(code);
  }
  void OnExit() override { exited = true; }

  // Runs `read` on the session's state while no command or relay is under
  // way on its thread: a reply reaching the client orders nothing that a
  // thread checker can see, this lock does.
  template <class Read>
  auto Locked(Read read) {
    std::lock_guard<std::mutex> lock(state_mu_);
    return read();
  }

  int login_level = 0;
  std::atomic<bool>* hold = nullptr;
  // The protocol's own login before the access check, when set.
  std::function<BOOL(CTestSession&)> log_in_first;
  std::atomic<bool> denied{false};
  std::atomic<bool> initialized{false};
  std::atomic<bool> exited{false};
  std::atomic<int> exit_code{-1};
  std::atomic<DWORD> thread_id{0};
  std::atomic<DWORD> terminated_on{0};

 private:
  void Command(const std::string& line);
  std::string pending_;
  std::mutex state_mu_;  // held by OnRead, for Locked
};

}  // namespace framework_testing
