// Shared by the tests of the service and session framework: a small TCP
// service and two-ended session that live only in the tests, a fixture
// that gives each test a home folder and a clean process engine, a running
// log writer whose lines, history records and system events the tests
// read, a monitor that records its notifications, and loopback clients.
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
#include "platform/os/clock.h"
#include "platform/classlib/mem_file.h"
#include "platform/os/handles.h"
#include "test_support/fake_clock.h"
#include "test_support/fake_local_clock.h"
#include "test_support/loopback_sockets.h"
#include "platform/os/sync.h"
#include "platform/os/threads.h"
#include "platform/classlib/win_thread.h"
#include "policy/recipient.h"
#include "policy/right.h"
#include "policy/user.h"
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
class WindowThread : public CWinThread {
 public:
  explicit WindowThread(HANDLE ready) : ready_(ready) { m_bAutoDelete = FALSE; }
  BOOL InitInstance() override {
    X1Socket first;
    first.Create(SOCK_DGRAM);
    first.Close();
    ::SetEvent(ready_);
    return TRUE;
  }

 private:
  HANDLE ready_;
};

struct FrameworkThreads {
  WindowThread* window = nullptr;
  HistoryCapture History;
};

inline FrameworkThreads& Threads() {
  static FrameworkThreads* threads = [] {
    auto* t = new FrameworkThreads;
    HANDLE ready = ::CreateEvent(nullptr, TRUE, FALSE, nullptr);
    t->window = new WindowThread(ready);
    EXPECT_TRUE(t->window->CreateThread());
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(ready, 10000));
    ::CloseHandle(ready);
    GetLogManager().SetHistorySink(&t->History);
    EXPECT_TRUE(GetLogManager().CreateThread());
    return t;
  }();
  return *threads;
}

// The thread of the notification window.
inline DWORD WindowThreadId() { return Threads().window->m_nThreadID; }

// The lines of a file, without their CR LF.
inline std::vector<std::string> FileLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// Waits until the file holds a line that contains `text`.
inline bool WaitForLine(const std::string& path, const std::string& text,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  return WaitFor(
      [&] {
        for (const std::string& line : FileLines(path))
          if (line.find(text) != std::string::npos) return true;
        return false;
      },
      timeout);
}

struct Event {
  int category;
  int code;
  std::string source;
  std::string text;
  std::string user;
};

// The system events the log writer keeps (no administrator took them).
inline std::vector<Event> PendingEvents() {
  std::vector<Event> out;
  CLogManager& log = GetLogManager();
  CScopedLock lock(log.PendingEvents);
  for (CObject* o : log.PendingEvents) {
    auto* e = static_cast<CSysLogMessage*>(o);
    out.push_back(Event{e->Category, e->Code, e->Source, e->Text, e->User});
  }
  return out;
}

inline void ClearPendingEvents() {
  CLogManager& log = GetLogManager();
  CScopedLock lock(log.PendingEvents);
  for (CObject* o : log.PendingEvents) delete o;
  log.PendingEvents.RemoveAll();
}

// Waits until an event of `code` is kept.
inline bool WaitForEvent(int code, Event* out = nullptr,
                         std::chrono::milliseconds timeout = std::chrono::seconds(3)) {
  return WaitFor(
      [&] {
        for (const Event& e : PendingEvents()) {
          if (e.code == code) {
            if (out != nullptr) *out = e;
            return true;
          }
        }
        return false;
      },
      timeout);
}

// ---- a monitor that records what it is sent ----

// An object's archive image as a monitor received it (a length, then the
// bytes), read back into `object`.
inline void ReadImage(CRemoteMessage& m, CObject& object) {
  DWORD length = m.ReadLong();
  std::vector<BYTE> bytes(length);
  m.ReadBytes(bytes.data(), static_cast<std::int32_t>(length));
  CMemFile file(bytes.data(), bytes.size());
  CArchive ar(&file, CArchive::load);
  object.Serialize(ar);
}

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

// ---- the test service and session ----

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

  int login_level = 0;
  std::atomic<bool>* hold = nullptr;
  std::atomic<bool> denied{false};
  std::atomic<bool> initialized{false};
  std::atomic<bool> exited{false};
  std::atomic<int> exit_code{-1};
  std::atomic<DWORD> thread_id{0};
  std::atomic<DWORD> terminated_on{0};

 private:
  void Command(const std::string& line);
  std::string pending_;
};

inline std::shared_ptr<CTCPSession> CTestTCPService::CreateSession(SOCKET accepted) {
  if (on_create) on_create();
  if (refuse) return nullptr;
  ++made;
  auto session = std::make_shared<CTestSession>(accepted);
  session->login_level = login_level;
  session->hold = hold;
  if (remember) {
    std::lock_guard<std::mutex> lock(mu);
    sessions.push_back(session);
  }
  return session;
}

inline void CTestSession::OnRead(SOCKET socket, int) {
  try {
    char buf[4096];
    if (socket == ServerSocket.Socket) {
      int n;
      while ((n = ServerSocket.Receive(buf, sizeof buf, 0)) > 0) ClientSocket.Send(buf, n, 0);
      return;
    }
    if (socket != ClientSocket.Socket) return;
    ResetTimeout();
    int n;
    while ((n = ClientSocket.Receive(buf, sizeof buf, 0)) > 0) pending_.append(buf, n);
    for (;;) {
      auto lf = pending_.find('\n');
      if (lf == std::string::npos) break;
      std::string line = pending_.substr(0, lf);
      pending_.erase(0, lf + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      Command(line);
      if (IsTerminated()) return;
    }
  } catch (const X1SocketException& e) {
    WriteSessionLog(log_level::kError, "Caught socket exception in CTestSession::OnRead() %s - terminating",
                    e.ErrorText.c_str());
    Terminate(1);
  }
}

inline void CTestSession::Command(const std::string& line) {
  if (line == "quit") {
    Terminate(0);
  } else if (line.rfind("request ", 0) == 0) {
    SetRequest(line.substr(8));
    GetEngine().NotifySessionChanged(*this);
    WriteUserLog(audit_level::kRequested, "%s", "");
    WriteSessionLog(log_level::kRequested, "%s", "");
    ClientSocket.SendFormatted("ok\r\n");
  } else if (line.rfind("connect ", 0) == 0) {
    std::string rest = line.substr(8);
    auto space = rest.rfind(' ');
    std::string host = rest.substr(0, space);
    UINT port = static_cast<UINT>(std::stoul(rest.substr(space + 1)));
    try {
      ServerName = host;
      ServerPort = port;
      ServerSocket.Create(SOCK_STREAM);
      ConnectToServer(ServerSocket, host, port);
      ServerSocket.SetAsyncEvents(FD_READ | FD_CLOSE);
      ServerSocket.EnableAsync();
      ClientSocket.SendFormatted("connected\r\n");
    } catch (const X1SocketException& e) {
      try {
        ServerSocket.Close();
      } catch (...) {
      }
      ClientSocket.SendFormatted("error %d %s\r\n", e.ErrorCode, e.ErrorText.c_str());
    }
  } else if (line.rfind("send ", 0) == 0) {
    ServerSocket.SendFormatted("%s\r\n", line.substr(5).c_str());
  } else {
    ClientSocket.SendFormatted("%s\r\n", line.c_str());
  }
}

// ---- a loopback client ----

// A blocking client connection with line reads that give up after a while.
class Client {
 public:
  explicit Client(UINT port) {
    s_ = winsock::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = trovane::test_support::Loopback(static_cast<unsigned short>(port));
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
  std::string ReadLine(int ms = 5000) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      auto lf = buffer_.find('\n');
      if (lf != std::string::npos) {
        std::string line = buffer_.substr(0, lf);
        buffer_.erase(0, lf + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return "<timeout>";
      WSAPOLLFD p{s_, POLLIN, 0};
      if (winsock::WSAPoll(&p, 1, static_cast<INT>(left.count())) <= 0) return "<timeout>";
      char buf[1024];
      int n = winsock::recv(s_, buf, sizeof buf, 0);
      if (n <= 0) return "<closed>";
      buffer_.append(buf, n);
    }
  }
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
inline void RunOnWindowThreadAndWait(std::function<void()> task) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  X1SocketWindow::Instance().RunOnWindowThread([task, done] {
    task();
    *done = true;
  });
  EXPECT_TRUE(WaitFor([&] { return done->load(); }));
}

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
inline void RequireProvenLogin(CRight& right) {
  {
    CScopedLock lock(right.Recipients);
    for (CObject* o : right.Recipients) delete o;
    right.Recipients.RemoveAll();
  }
  auto recipient = std::make_unique<CRecipient>();
  recipient->MinimumSecurityLevel = 2;
  right.AddRecipient(std::move(recipient));
  right.IncludeDefaultRights = CRight::kAloneDecides;
}

// ---- the fixture ----

// A home folder of its own, a clean process engine (no services, machines,
// monitors, users beyond the built-in ones, locations or interfaces), a
// fixed local time, and the log writer's history and events emptied.
class FrameworkTest : public trovane::engine_testing::EngineHome {
 protected:
  static constexpr int kYear = 2026;

  void SetUp() override {
    EngineHome::SetUp();
    Threads();
    local_clock_.emplace(now_);
    CTrovaneEngine& e = GetEngine();
    ResetEngine();
    e.UserDatabase.EnsureBuiltInMembers();
    e.SysInfo.AddInterface(new CInterface(CInterface::kLoopback, "127.0.0.1"));
    // What start-up posted is written and kept before it is cleared.
    WaitFor([] {
      CScopedLock lock(GetLogManager().Queue);
      return GetLogManager().Queue.GetCount() == 0;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ClearPendingEvents();
    Threads().History.Take();
  }
  void TearDown() override {
    for (CService* s : services_) {
      GetEngine().ServiceManager.Remove(s->GetName());
      s->Stop();
    }
    // The sessions end, and their threads with them, before their
    // services go.
    GetEngine().DeleteAllMachines();
    EXPECT_TRUE(CTCPSession::WaitForAllThreads(10000));
    // Freed on the window's thread, after any accept callback of theirs.
    std::vector<CService*> services = std::move(services_);
    RunOnWindowThreadAndWait([services] {
      for (CService* s : services) delete s;
    });
    ResetEngine();
    SetDialUpAddressSource(nullptr);
    GetEngine().SetPinger(nullptr);
    GetEngine().SetMachineAllocationHookForTesting(nullptr);
    local_clock_.reset();
    ClearPendingEvents();
    EngineHome::TearDown();
  }

  static void ResetEngine() {
    CTrovaneEngine& e = GetEngine();
    e.DeleteAllMachines();
    {
      CScopedLock lock(e.Monitors);
      e.Monitors.RemoveAll();
    }
    {
      CScopedLock lock(e.ServiceManager);
      e.ServiceManager.RemoveAll();
    }
    {
      CScopedLock lock(e.UserDatabase);
      e.UserDatabase.DeleteAll();
    }
    e.Locations.RemoveAll();
    {
      CScopedLock lock(e.DHCPAssumptions);
      e.DHCPAssumptions.RemoveAll();
    }
    e.SysInfo.ClearInterfaces();
    e.SysInfo.ComputerName.clear();
    e.DefaultAccessRights.IncludeDefaultRights = 1;
    e.DownstreamSOCKSConnectTimeout = 0;
  }

  // A test service on 127.0.0.1 at a port of the system's choosing, with a
  // right that admits everyone, in the service manager, logging into
  // Logs/<name>.<date>.log; started.
  CTestTCPService* StartService(const std::string& name = "Test Service",
                                const std::function<void(CTestTCPService&)>& configure = {}) {
    auto* s = new CTestTCPService;
    s->Name = name;
    s->BindingOption = 1;
    s->SpecificBinding = "127.0.0.1";
    s->LogOptions = 0xFFFF;
    s->AccessRights->AddRecipient(std::make_unique<CRecipient>());
    if (configure) configure(*s);
    s->OpenLogFile();
    GetEngine().ServiceManager.Add(s);
    services_.push_back(s);
    s->Startup();
    return s;
  }

  std::string LogPath(const std::string& service = "Test Service") const {
    return home_ + "/Logs/" + service + "." + now_.Format("%d%b%y") + ".log";
  }
  std::string AuditPath(const std::string& user) const {
    return home_ + "/Audit/" + user + "." + now_.Format("%d%b%y") + ".log";
  }

  // An audited user at every audit level, with its audit file open.
  CUser* AddAuditedUser(const std::string& name) {
    CTrovaneEngine& e = GetEngine();
    auto user = std::make_unique<CUser>(name, "", "secret", "");
    user->AuditUser = TRUE;
    user->AuditOptions = 0xFFFF;
    EXPECT_TRUE(e.UserDatabase.AddMember(std::move(user)));
    CScopedLock lock(e.UserDatabase);
    auto* u = static_cast<CUser*>(e.UserDatabase.FindUser(name, FALSE));
    u->OpenAuditFile();
    return u;
  }

  // Makes every client of 127.0.0.0/8 the user `name` by location.
  void AssumeLoopbackUser(const std::string& name) {
    auto location = std::make_unique<CLocation>();
    location->Pattern.SetFilter("127.*.*.*", nullptr);
    location->Username = name;
    CScopedLock lock(GetEngine().Locations);
    GetEngine().Locations.Add(location.release());
  }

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
