#include "engine/framework_test_util.h"

#include <fstream>

namespace framework_testing {

IMPLEMENT_SERIAL(CTestTCPService, CTCPService, 1)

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

DWORD WindowThreadId() { return Threads().window->m_nThreadID; }

FrameworkThreads& Threads() {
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

std::vector<std::string> FileLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

bool WaitForLine(const std::string& path, const std::string& text,
                 std::chrono::milliseconds timeout) {
  return WaitFor(
      [&] {
        for (const std::string& line : FileLines(path))
          if (line.find(text) != std::string::npos) return true;
        return false;
      },
      timeout);
}

std::vector<Event> PendingEvents() {
  std::vector<Event> out;
  CLogManager& log = GetLogManager();
  CScopedLock lock(log.PendingEvents);
  for (CObject* o : log.PendingEvents) {
    auto* e = static_cast<CSysLogMessage*>(o);
    out.push_back(Event{e->Category, e->Code, e->Source, e->Text, e->User});
  }
  return out;
}

void ClearPendingEvents() {
  CLogManager& log = GetLogManager();
  CScopedLock lock(log.PendingEvents);
  for (CObject* o : log.PendingEvents) delete o;
  log.PendingEvents.RemoveAll();
}

bool WaitForEvent(int code, Event* out, std::chrono::milliseconds timeout) {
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

void ReadImage(CRemoteMessage& m, CObject& object) {
  DWORD length = m.ReadLong();
  std::vector<BYTE> bytes(length);
  m.ReadBytes(bytes.data(), static_cast<std::int32_t>(length));
  CMemFile file(bytes.data(), bytes.size());
  CArchive ar(&file, CArchive::load);
  object.Serialize(ar);
}

void RunOnWindowThreadAndWait(std::function<void()> task) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  X1SocketWindow::Instance().RunOnWindowThread([task, done] {
    task();
    *done = true;
  });
  EXPECT_TRUE(WaitFor([&] { return done->load(); }));
}

void RequireProvenLogin(CRight& right) {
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

std::shared_ptr<CTCPSession> CTestTCPService::CreateSession(SOCKET accepted) {
  if (on_create) on_create();
  if (refuse) return nullptr;
  ++made;
  auto session = std::make_shared<CTestSession>(accepted);
  session->login_level = login_level;
  session->hold = hold;
  session->log_in_first = log_in_first;
  if (remember) {
    std::lock_guard<std::mutex> lock(mu);
    sessions.push_back(session);
  }
  return session;
}

void CTestSession::OnRead(SOCKET socket, int) {
  std::lock_guard<std::mutex> lock(state_mu_);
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

void CTestSession::Command(const std::string& line) {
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

void FrameworkTest::SetUp() {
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

void FrameworkTest::TearDown() {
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
  GetEngine().FreeIcmp();
  GetEngine().SetIcmpSource(nullptr);
  GetEngine().SetMachineAllocationHookForTesting(nullptr);
  local_clock_.reset();
  ClearPendingEvents();
  EngineHome::TearDown();
}

void FrameworkTest::ResetEngine() {
  CTrovaneEngine& e = GetEngine();
  e.DeleteAllMachines();
  {
    CScopedLock lock(e.Monitors());
    e.Monitors().RemoveAll();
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

CTestTCPService* FrameworkTest::StartService(const std::string& name,
                                             const std::function<void(CTestTCPService&)>& configure) {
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

CUser* FrameworkTest::AddAuditedUser(const std::string& name) {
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

void FrameworkTest::AssumeLoopbackUser(const std::string& name) {
  auto location = std::make_unique<CLocation>();
  location->Pattern.SetFilter("127.*.*.*", nullptr);
  location->Username = name;
  CScopedLock lock(GetEngine().Locations);
  GetEngine().Locations.Add(location.release());
}

std::string Client::ReadLine(int ms) {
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

}  // namespace framework_testing
