// Shared by the tests of the service and session framework: a fixture that
// gives each test a home folder and a clean process engine, a running log
// writer whose lines, history records and system events the tests read, a
// monitor that records its notifications, and loopback clients. The test
// service and session are in framework_test_service.h; what is not inline
// here is in framework_test_util.cpp.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_test_util.h"
#include "engine/framework_test_service.h"
#include "engine/log_manager.h"
#include "engine/machine.h"
#include "engine/notifications.h"
#include "engine/service.h"
#include "engine/tcp_service.h"
#include "engine/tcp_session.h"
#include "engine/trovane_engine.h"
#include "engine/two_end_tcp_session.h"
#include "foundation/local_time.h"
#include "foundation/remote_message.h"
#include "foundation/x1_socket_exception.h"
#include "foundation/x1_socket_window.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/mem_file.h"
#include "platform/classlib/win_thread.h"
#include "platform/os/clock.h"
#include "platform/os/handles.h"
#include "platform/os/sync.h"
#include "platform/os/threads.h"
#include "policy/recipient.h"
#include "policy/right.h"
#include "policy/user.h"
#include "test_support/fake_clock.h"
#include "test_support/fake_local_clock.h"
#include "test_support/loopback_sockets.h"
#include "test_support/wait_for.h"

namespace framework_testing {

using Clock = std::chrono::steady_clock;
using trovane::test_support::WaitFor;

// ---- what the log writer was given ----

class HistoryCapture : public CHistorySink {
 public:
  void AppendRecord(const CHistoryMessage& r) override {
    std::lock_guard<std::mutex> lock(mu);
    Record copy;
    copy.ComputerName = r.ComputerName;
    copy.UserName = r.UserName;
    copy.AccountName = r.AccountName;
    copy.ClientAddress = r.ClientAddress;
    copy.ApplicationName = r.ApplicationName;
    copy.SessionKind = r.SessionKind;
    copy.Description = r.Description;
    copy.BytesIn = r.BytesIn;
    copy.BytesOut = r.BytesOut;
    records.push_back(copy);
  }
  void Flush() override {}

  struct Record {
    std::string ComputerName, UserName, AccountName, ClientAddress, ApplicationName, Description;
    int SessionKind = 0;
    DWORD BytesIn = 0, BytesOut = 0;
  };
  std::vector<Record> Take() {
    std::lock_guard<std::mutex> lock(mu);
    return std::move(records);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return records.size();
  }

  std::mutex mu;
  std::vector<Record> records;
};

// What the framework's tests run on, started by the first of them and left
// running for the rest of the program, as in the gateway: a thread that
// makes the process's first socket (and so owns the notification window)
// and runs its message loop, as the engine thread does; and the process's
// log writer, whose history records go to a capture. Started lazily, so
// that the other tests of the program (death tests that end their process
// with exit among them) never have these threads.
class WindowThread;

struct FrameworkThreads {
  WindowThread* window = nullptr;
  HistoryCapture History;
};

FrameworkThreads& Threads();

// The thread of the notification window.
DWORD WindowThreadId();

// The lines of a file, without their CR LF.
std::vector<std::string> FileLines(const std::string& path);

// Waits until the file holds a line that contains `text`.
bool WaitForLine(const std::string& path, const std::string& text,
                 std::chrono::milliseconds timeout = std::chrono::seconds(5));

struct Event {
  int category;
  int code;
  std::string source;
  std::string text;
  std::string user;
};

// The system events the log writer keeps (no administrator took them).
std::vector<Event> PendingEvents();

void ClearPendingEvents();

// Waits until an event of `code` is kept.
bool WaitForEvent(int code, Event* out = nullptr,
                  std::chrono::milliseconds timeout = std::chrono::seconds(3));

// ---- a monitor that records what it is sent ----

// An object's archive image as a monitor received it (a length, then the
// bytes), read back into `object`.
void ReadImage(CRemoteMessage& m, CObject& object);

struct Notification {
  int type = 0;
  WORD flags = 0xFFFF;
  std::vector<BYTE> bytes;  // the whole message

  // The payload read as the engine wrote it.
  std::unique_ptr<CRemoteMessage> Reader() const {
    auto m = std::make_unique<CRemoteMessage>();
    m->AddReceivedData(bytes.data(), static_cast<std::int32_t>(bytes.size()));
    m->ResetReadPosition();
    return m;
  }
};

// Stands in for an administration session: a session (never started) that
// is a monitor. QueueMessage records a copy; `fail` makes it throw.
class StubMonitor : public CSession, public CNotificationMonitor {
 public:
  explicit StubMonitor(const std::string& user = "Administrator") { SetUserName(user); }

  void QueueMessage(const CRemoteMessage& message) override {
    if (fail) throw std::runtime_error("queue closed");
    if (on_queue) on_queue();
    Notification n;
    n.bytes.assign(message.ReplyBuffer(), message.ReplyBuffer() + message.ReplyLength());
    CRemoteMessage parsed;
    parsed.AddReceivedData(n.bytes.data(), static_cast<std::int32_t>(n.bytes.size()));
    n.type = parsed.GetType();
    n.flags = parsed.GetFlags();
    std::lock_guard<std::mutex> lock(mu);
    received.push_back(std::move(n));
  }

  std::vector<Notification> Take() {
    std::lock_guard<std::mutex> lock(mu);
    return std::move(received);
  }
  std::vector<int> Types() {
    std::lock_guard<std::mutex> lock(mu);
    std::vector<int> types;
    for (const Notification& n : received) types.push_back(n.type);
    return types;
  }

  std::atomic<bool> fail{false};
  std::function<void()> on_queue;
  std::mutex mu;
  std::vector<Notification> received;
};

// ---- a loopback client ----

// A blocking client connection with line reads that give up after a while.
class Client {
 public:
  // Who the client stands for: a program of this computer, or one of the
  // gateway's own outgoing sockets (a relay of some other client).
  enum class Kind { kProgram, kRelay };
  // `address` (host order) the loopback address the service listens on.
  explicit Client(UINT port, DWORD address = 0x7F000001, Kind kind = Kind::kProgram) {
    s_ = winsock::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = trovane::test_support::Loopback(static_cast<unsigned short>(port));
    a.sin_addr.s_addr = htonl(address);
    // Before the connect: the session may ask who its client is as soon as
    // the connection is accepted.
    if (kind == Kind::kProgram) winsock::ForgetOwnOutgoingEndpointForTesting(s_);
    connected_ = winsock::connect(s_, trovane::test_support::Addr(a), sizeof a) == 0;
  }
  ~Client() { Close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  SOCKET socket() const { return s_; }

  void Send(const std::string& text) {
    winsock::send(s_, text.data(), static_cast<int>(text.size()), 0);
  }
  // One line without its CR LF, or "<timeout>" / "<closed>".
  std::string ReadLine(int ms = 5000);
  // TRUE once the gateway has closed the connection.
  bool WaitClosed(int ms = 5000) {
    for (;;) {
      std::string line = ReadLine(ms);
      if (line == "<closed>") return true;
      if (line == "<timeout>") return false;
    }
  }
  void Close() {
    if (s_ != INVALID_SOCKET) winsock::closesocket(s_);
    s_ = INVALID_SOCKET;
  }

 private:
  SOCKET s_ = INVALID_SOCKET;
  bool connected_ = false;
  std::string buffer_;
};

// Runs `task` on the notification window's thread and waits for it.
void RunOnWindowThreadAndWait(std::function<void()> task);

// Installs a test clock that stands at the current tick count, for a scope.
// The clock object lives for the whole process: a thread that began a wait
// on it keeps using it after the system clock is back.
class ScopedTestClock {
 public:
  ScopedTestClock() {
    static trovane::test_support::FakeClock* clock = new trovane::test_support::FakeClock;
    clock_ = clock;
    clock_->Set(GetTickCount64());
    trovane::platform::SetClockForTesting(clock_);
  }
  ~ScopedTestClock() { trovane::platform::SetClockForTesting(nullptr); }
  ScopedTestClock(const ScopedTestClock&) = delete;
  ScopedTestClock& operator=(const ScopedTestClock&) = delete;

  void Advance(std::uint64_t ms) { clock_->Advance(ms); }

 private:
  trovane::test_support::FakeClock* clock_;
};

// Makes `right` admit only sessions at level 2 (a proven password), on its
// own.
void RequireProvenLogin(CRight& right);

// ---- the fixture ----

// A home folder of its own, a clean process engine (no services, machines,
// monitors, users beyond the built-in ones, locations or interfaces), a
// fixed local time, and the log writer's history and events emptied.
class FrameworkTest : public trovane::engine_testing::EngineHome {
 protected:
  static constexpr int kYear = 2026;

  void SetUp() override;
  void TearDown() override;

  static void ResetEngine();

  // A test service on 127.0.0.1 at a port of the system's choosing, with a
  // right that admits everyone, in the service manager, logging into
  // Logs/<name>.<date>.log; started.
  CTestTCPService* StartService(const std::string& name = "Test Service",
                                const std::function<void(CTestTCPService&)>& configure = {});

  std::string LogPath(const std::string& service = "Test Service") const {
    return home_ + "/Logs/" + service + "." + now_.Format("%d%b%y") + ".log";
  }
  std::string AuditPath(const std::string& user) const {
    return home_ + "/Audit/" + user + "." + now_.Format("%d%b%y") + ".log";
  }

  // An audited user at every audit level, with its audit file open.
  CUser* AddAuditedUser(const std::string& name);

  // Makes every client of 127.0.0.0/8 the user `name` by location.
  void AssumeLoopbackUser(const std::string& name);

  std::shared_ptr<StubMonitor> AddMonitor(const std::string& user = "Administrator") {
    auto m = std::make_shared<StubMonitor>(user);
    GetEngine().AddMonitor(m.get());
    monitors_.push_back(m);
    return m;
  }

  COleDateTime now_ = COleDateTime(kYear, 12, 17, 14, 5, 9);
  std::optional<trovane::test_support::FakeLocalClock> local_clock_;
  std::vector<CService*> services_;
  std::vector<std::shared_ptr<StubMonitor>> monitors_;
};

}  // namespace framework_testing
