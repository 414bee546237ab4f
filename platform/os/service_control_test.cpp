#include "platform/os/service_control.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/debug_output.h"
#include "platform/os/errors.h"
#include "platform/os/event_log.h"
#include "platform/os/home.h"
#include "platform/os/registry.h"
#include "platform/os/registry_test_util.h"
#include "platform/os/threads.h"
#include "test_support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using namespace trovane::platform::registry_testing;

// ---- the service these tests install: this test program itself ----
//
// StartService runs the test program again with TROVANE_TEST_SERVICE set;
// the environment below then plays the service instead of running tests:
//   "normal"     runs until stopped
//   "slow-stop"  its stop handler blocks 1.5 s before it reports
//   "die"        never stops; the test kills it

constexpr const char* kModeEnv = "TROVANE_TEST_SERVICE";

SERVICE_STATUS_HANDLE g_handle = nullptr;
SERVICE_STATUS g_status{};
std::atomic<bool> g_stop{false};
std::atomic<DWORD> g_handler_thread{0};
std::string g_mode;

void TestHandler(DWORD control) {
  g_handler_thread = GetCurrentThreadId();
  if (control == SERVICE_CONTROL_STOP) {
    if (g_mode == "slow-stop") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    g_status.dwCurrentState = SERVICE_STOP_PENDING;
    SetServiceStatus(g_handle, &g_status);
    g_stop = true;
    return;
  }
  SetServiceStatus(g_handle, &g_status);
}

void TestServiceMain(DWORD /*argc*/, char** argv) {
  g_handle = RegisterServiceCtrlHandler(argv[0], TestHandler);
  if (g_handle == nullptr) return;
  g_status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0,
                            0, 0};
  SetServiceStatus(g_handle, &g_status);
  if (g_mode == "foreground-signal") ::kill(::getpid(), SIGTERM);
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  SERVICE_STATUS stopped = g_status;
  stopped.dwCurrentState = SERVICE_STOPPED;
  stopped.dwWin32ExitCode = 0;
  SetServiceStatus(g_handle, &stopped);
}

const SERVICE_TABLE_ENTRY kTable[] = {{"TestService", TestServiceMain}, {nullptr, nullptr}};

class ServiceRole : public ::testing::Environment {
 public:
  void SetUp() override {
    const char* mode = std::getenv(kModeEnv);
    if (mode == nullptr) return;
    g_mode = mode;
    BOOL ok = StartServiceCtrlDispatcher(kTable);
    ::_exit(ok ? 0 : 3);
  }
};
const auto* const g_role = ::testing::AddGlobalTestEnvironment(new ServiceRole);

// ---- fixture ----

class ServiceManager : public RegistryHome {
 protected:
  void SetUp() override {
    RegistryHome::SetUp();
    ::unsetenv(kModeEnv);
    scm_ = OpenSCManager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(scm_, nullptr);
  }
  void TearDown() override {
    for (SC_HANDLE h : services_) {
      SERVICE_STATUS_PROCESS s{};
      DWORD needed = 0;
      if (QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s), sizeof(s),
                               &needed) &&
          s.dwProcessId != 0) {
        ::kill(static_cast<pid_t>(s.dwProcessId), SIGKILL);
      }
      CloseServiceHandle(h);
    }
    CloseServiceHandle(scm_);
    ::unsetenv(kModeEnv);
    trovane::platform::SetDebugOutputToStderr(false);
    trovane::platform::SetEventLogEcho(false);
    RegistryHome::TearDown();
  }

  SC_HANDLE Install(const char* name, const char* display = nullptr,
                    std::string path = trovane::platform::ExecutablePath()) {
    SC_HANDLE h = CreateService(scm_, name, display, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr,
                                nullptr, nullptr, nullptr, nullptr);
    if (h != nullptr) services_.push_back(h);
    return h;
  }

  static SERVICE_STATUS_PROCESS Status(SC_HANDLE h) {
    SERVICE_STATUS_PROCESS s{};
    DWORD needed = 0;
    EXPECT_TRUE(QueryServiceStatusEx(h, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&s),
                                     sizeof(s), &needed));
    return s;
  }

  // Waits up to 10 s for the service to reach `state`.
  static bool WaitForState(SC_HANDLE h, DWORD state) {
    return trovane::test_support::WaitFor([&] { return Status(h).dwCurrentState == state; },
                                          std::chrono::seconds(10));
  }

  SC_HANDLE StartTestService(const char* mode) {
    ::setenv(kModeEnv, mode, 1);
    SC_HANDLE h = Install("TestService", "Test Service");
    EXPECT_NE(h, nullptr);
    EXPECT_TRUE(StartService(h, 0, nullptr)) << GetLastError();
    EXPECT_TRUE(WaitForState(h, SERVICE_RUNNING));
    return h;
  }

  SC_HANDLE scm_ = nullptr;
  std::vector<SC_HANDLE> services_;
};

TEST_F(ServiceManager, InstalledEntryHoldsItsConfigurationInTheStore) {
  SC_HANDLE h = Install("TrovaneEngine", "Vorn Trovane Engine", "/opt/trovane/trovane-engine");
  ASSERT_NE(h, nullptr);

  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\TrovaneEngine",
                         0, KEY_READ, &key),
            ERROR_SUCCESS);
  EXPECT_EQ(GetDword(key, "Type"), SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(GetDword(key, "Start"), SERVICE_DEMAND_START);
  EXPECT_EQ(GetDword(key, "ErrorControl"), SERVICE_ERROR_NORMAL);
  DWORD type = 0;
  ASSERT_EQ(RegQueryValueEx(key, "ImagePath", nullptr, &type, nullptr, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  RegCloseKey(key);

  DWORD needed = 0;
  EXPECT_FALSE(QueryServiceConfig(h, nullptr, 0, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_GT(needed, sizeof(QUERY_SERVICE_CONFIG));
  alignas(QUERY_SERVICE_CONFIG) BYTE buffer[2048];
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIG*>(buffer);
  ASSERT_TRUE(QueryServiceConfig(h, config, sizeof(buffer), &needed));
  EXPECT_EQ(config->dwServiceType, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(config->dwStartType, SERVICE_DEMAND_START);
  EXPECT_STREQ(config->lpBinaryPathName, "/opt/trovane/trovane-engine");
  EXPECT_STREQ(config->lpDisplayName, "Vorn Trovane Engine");

  // Names ignore case.
  SC_HANDLE again = OpenService(scm_, "trovaneENGINE", SERVICE_QUERY_STATUS);
  ASSERT_NE(again, nullptr);
  SERVICE_STATUS s{};
  ASSERT_TRUE(QueryServiceStatus(again, &s));
  EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(s.dwWin32ExitCode, ERROR_SERVICE_NEVER_STARTED);
  CloseServiceHandle(again);
}

TEST_F(ServiceManager, RefusedRequestsSayWhy) {
  ASSERT_NE(Install("TrovaneEngine", "Vorn Trovane Engine"), nullptr);
  SC_HANDLE reader = OpenService(scm_, "TrovaneEngine", SERVICE_QUERY_CONFIG);
  ASSERT_NE(reader, nullptr);
  SERVICE_STATUS s{};
  struct Case {
    const char* what;
    std::function<BOOL()> call;
    DWORD error;
  } cases[] = {
      {"same name again", [&] { return Install("trovaneengine") != nullptr; },
       ERROR_SERVICE_EXISTS},
      {"display name in use", [&] { return Install("Other", "vorn trovane engine") != nullptr; },
       ERROR_DUPLICATE_SERVICE_NAME},
      {"name that is another's display name",
       [&] { return Install("Vorn Trovane Engine") != nullptr; }, ERROR_DUPLICATE_SERVICE_NAME},
      {"name with a backslash", [&] { return Install("a\\b") != nullptr; }, ERROR_INVALID_NAME},
      {"empty path", [&] { return Install("NoPath", nullptr, "") != nullptr; },
       ERROR_INVALID_PARAMETER},
      {"open a missing service",
       [&] { return OpenService(scm_, "Missing", SERVICE_ALL_ACCESS) != nullptr; },
       ERROR_SERVICE_DOES_NOT_EXIST},
      {"a handle without the right", [&] { return DeleteService(reader); }, ERROR_ACCESS_DENIED},
      {"stop a stopped service",
       [&] { return ControlService(services_[0], SERVICE_CONTROL_STOP, &s); },
       ERROR_SERVICE_NOT_ACTIVE},
      {"an unknown control",
       [&] { return ControlService(services_[0], SERVICE_CONTROL_SHUTDOWN, &s); },
       ERROR_INVALID_PARAMETER},
      {"a closed handle", [&] { return QueryServiceStatus(nullptr, &s); }, ERROR_INVALID_HANDLE},
      {"another machine",
       [&] { return OpenSCManager("elsewhere", nullptr, SC_MANAGER_ALL_ACCESS) != nullptr; },
       ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  CloseServiceHandle(reader);
}

TEST_F(ServiceManager, ChangedConfigurationKeepsWhatWasNotNamed) {
  SC_HANDLE h = Install("TrovaneEngine", "Vorn Trovane Engine", "/opt/trovane/trovane-engine");
  ASSERT_TRUE(ChangeServiceConfig(h, SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS,
                                  SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr));
  alignas(QUERY_SERVICE_CONFIG) BYTE buffer[2048];
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIG*>(buffer);
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceConfig(h, config, sizeof(buffer), &needed));
  EXPECT_EQ(config->dwServiceType, SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS);
  EXPECT_EQ(config->dwStartType, SERVICE_DEMAND_START);
  EXPECT_STREQ(config->lpBinaryPathName, "/opt/trovane/trovane-engine");
  EXPECT_STREQ(config->lpDisplayName, "Vorn Trovane Engine");

  EXPECT_FALSE(ChangeServiceConfig(h, 0x1 /* a kernel driver */, SERVICE_NO_CHANGE,
                                   SERVICE_NO_CHANGE, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(ServiceManager, StoppedServiceIsDeletedAtOnce) {
  SC_HANDLE h = Install("TrovaneEngine");
  ASSERT_TRUE(DeleteService(h));
  EXPECT_EQ(OpenService(scm_, "TrovaneEngine", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_FALSE(DeleteService(h));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceManager, StartedServiceRunsDetachedAndStopsThroughItsHandler) {
  SC_HANDLE h = StartTestService("slow-stop");
  SERVICE_STATUS_PROCESS running = Status(h);
  ASSERT_NE(running.dwProcessId, 0u);
  pid_t pid = static_cast<pid_t>(running.dwProcessId);
  EXPECT_NE(pid, ::getpid());
  EXPECT_NE(::getsid(pid), ::getsid(0));  // a session of its own
  EXPECT_FALSE(StartService(h, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

  // The handler blocks 1.5 s; the control waits for it and returns the
  // status it left behind.
  auto before = std::chrono::steady_clock::now();
  SERVICE_STATUS s{};
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &s)) << GetLastError();
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1400));
  // The handler left it stopping; its main function may have finished by
  // the time the answer was made.
  EXPECT_TRUE(s.dwCurrentState == SERVICE_STOP_PENDING || s.dwCurrentState == SERVICE_STOPPED)
      << s.dwCurrentState;
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &s));  // not while it stops
  EXPECT_TRUE(GetLastError() == ERROR_SERVICE_CANNOT_ACCEPT_CTRL ||
              GetLastError() == ERROR_SERVICE_NOT_ACTIVE);

  ASSERT_TRUE(WaitForState(h, SERVICE_STOPPED));
  SERVICE_STATUS_PROCESS stopped = Status(h);
  EXPECT_EQ(stopped.dwProcessId, 0u);
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  // The process ends once it is stopped.
  trovane::test_support::WaitFor([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(5));
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(ServiceManager, TheEntrysEnvironmentReachesTheServiceOverTheStarters) {
  // The starter asks for a service whose stop handler blocks 1.5 s; the
  // entry's "Environment" makes it a plain one, which stops at once.
  ::setenv(kModeEnv, "slow-stop", 1);
  SC_HANDLE h = Install("TestService", "Test Service");
  ASSERT_NE(h, nullptr);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\TestService", 0,
                         KEY_SET_VALUE, &key),
            ERROR_SUCCESS);
  const std::string vars = std::string(kModeEnv) + "=normal" + '\0' + "NOT A VARIABLE" + '\0' + '\0';
  ASSERT_EQ(RegSetValueEx(key, "Environment", 0, REG_MULTI_SZ,
                          reinterpret_cast<const BYTE*>(vars.data()),
                          static_cast<DWORD>(vars.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);
  ASSERT_TRUE(StartService(h, 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitForState(h, SERVICE_RUNNING));
  const auto before = std::chrono::steady_clock::now();
  SERVICE_STATUS s{};
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &s)) << GetLastError();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1400));
  EXPECT_TRUE(WaitForState(h, SERVICE_STOPPED));
}

TEST_F(ServiceManager, ServiceDeletedWhileRunningGoesWhenItStops) {
  SC_HANDLE h = StartTestService("normal");
  ASSERT_TRUE(DeleteService(h));
  SC_HANDLE still = OpenService(scm_, "TestService", SERVICE_QUERY_STATUS);
  ASSERT_NE(still, nullptr);  // marked, not gone
  CloseServiceHandle(still);
  EXPECT_FALSE(DeleteService(h));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_EQ(Install("TestService"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);

  SERVICE_STATUS s{};
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &s));
  ASSERT_TRUE(WaitForState(h, SERVICE_STOPPED));
  const bool gone = trovane::test_support::WaitFor(
      [&] {
        SC_HANDLE probe = OpenService(scm_, "TestService", SERVICE_QUERY_STATUS);
        if (probe == nullptr) return true;
        CloseServiceHandle(probe);
        return false;
      },
      std::chrono::seconds(5));
  EXPECT_TRUE(gone);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceManager, ServiceWhoseProcessDiedIsStoppedWithTheAbortCode) {
  SC_HANDLE h = StartTestService("die");
  pid_t pid = static_cast<pid_t>(Status(h).dwProcessId);
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(WaitForState(h, SERVICE_STOPPED));
  SERVICE_STATUS_PROCESS s = Status(h);
  EXPECT_EQ(s.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
  EXPECT_EQ(s.dwProcessId, 0u);
  SERVICE_STATUS control{};
  EXPECT_FALSE(ControlService(h, SERVICE_CONTROL_STOP, &control));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
  // It can be started again.
  EXPECT_TRUE(StartService(h, 0, nullptr)) << GetLastError();
  EXPECT_TRUE(WaitForState(h, SERVICE_RUNNING));
}

TEST_F(ServiceManager, ProgramThatCannotRunOrNeverConnectsFailsTheStart) {
  SC_HANDLE missing = Install("Missing", nullptr, home_ + "/no-such-program");
  EXPECT_FALSE(StartService(missing, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

  auto before = std::chrono::steady_clock::now();
  SC_HANDLE quitter = Install("Quitter", nullptr, "/bin/true");
  EXPECT_FALSE(StartService(quitter, 0, nullptr));
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_REQUEST_TIMEOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  EXPECT_EQ(Status(quitter).dwCurrentState, SERVICE_STOPPED);
}

// A user typing the program's name: no manager started it.
TEST_F(ServiceManager, ForegroundRunTakesSigtermAsStopOnTheDispatcherThread) {
  g_mode = "foreground-signal";
  g_stop = false;
  g_handler_thread = 0;
  ASSERT_TRUE(StartServiceCtrlDispatcher(kTable));
  EXPECT_EQ(g_handler_thread.load(), GetCurrentThreadId());
  EXPECT_TRUE(trovane::platform::DebugOutputToStderr());
  // Its handle is spent once the run is over.
  EXPECT_FALSE(SetServiceStatus(g_handle, &g_status));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(ServiceManager, ForegroundRunOfAnInstalledServiceServesItsControls) {
  SC_HANDLE h = Install("TestService");
  g_mode = "normal";
  g_stop = false;
  DWORD dispatcher_thread = 0;
  std::thread dispatcher([&] {
    dispatcher_thread = GetCurrentThreadId();
    EXPECT_TRUE(StartServiceCtrlDispatcher(kTable));
  });
  ASSERT_TRUE(WaitForState(h, SERVICE_RUNNING));
  EXPECT_EQ(Status(h).dwProcessId, static_cast<DWORD>(::getpid()));
  // Any process of the user can reach the control socket; a control the
  // service does not take is refused there too, without reaching it.
  int raw = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = home_ + "/run/testservice.svc.sock";
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::connect(raw, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  const char request[] = "control 5\n";
  ASSERT_EQ(::write(raw, request, sizeof(request) - 1), static_cast<ssize_t>(sizeof(request) - 1));
  char reply[64] = {};
  ASSERT_GT(::read(raw, reply, sizeof(reply) - 1), 0);
  ::close(raw);
  EXPECT_STREQ(reply, "error 87\n");
  EXPECT_EQ(Status(h).dwCurrentState, SERVICE_RUNNING);

  SERVICE_STATUS s{};
  ASSERT_TRUE(ControlService(h, SERVICE_CONTROL_STOP, &s)) << GetLastError();
  dispatcher.join();
  EXPECT_EQ(g_handler_thread.load(), dispatcher_thread);
  EXPECT_EQ(Status(h).dwCurrentState, SERVICE_STOPPED);
}

TEST(ServiceSide, HandlerRegistrationNeedsARunningDispatcher) {
  SetLastError(0);
  EXPECT_EQ(RegisterServiceCtrlHandler("TestService", TestHandler), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
}

}  // namespace
