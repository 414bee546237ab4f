// Many short connections against the test service, while idle sessions
// are ended by the engine's check on another thread: nothing crashes and
// no thread, descriptor or session is left behind.
#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <gtest/gtest.h>

#include "engine/framework_test_util.h"
#include "platform/os/threads.h"

namespace {

using namespace framework_testing;

int CountEntries(const char* path) {
  DIR* dir = opendir(path);
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
  closedir(dir);
  return n;
}

// The open descriptors, without the registry store's: it keeps a
// connection per OS thread that used it, and a parked thread keeps its own
// for the next platform thread it runs.
int OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char target[256] = {};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
        std::strstr(target, "/registry.db") != nullptr) {
      continue;
    }
    ++n;
  }
  closedir(dir);
  return n;
}

// What the open descriptors are, for a failure's message.
std::string OpenFiles() {
  std::string out;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char target[256] = {};
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(link.c_str(), target, sizeof target - 1) > 0) out += std::string("\n  ") + e->d_name + " " + target;
  }
  closedir(dir);
  return out;
}

// OS threads that are not parked for reuse.
int RunningThreads() {
  return CountEntries("/proc/self/task") - static_cast<int>(trovane::platform::ParkedThreadCount());
}

class FrameworkStress : public FrameworkTest {
 protected:
  CTestTCPService* Service() {
    return StartService("Stress Service", [](CTestTCPService& s) {
      s.remember = false;
      s.SessionTimeout = 1;
      s.LogOptions = 32;
    });
  }

  // Waits until every session and its thread has ended and the counts are
  // back where they were.
  bool Settled(int threads, int descriptors) {
    return WaitFor(
        [&] {
          return CTCPSession::LiveThreadCount() == 0 && GetEngine().Machines().GetCount() == 0 &&
                 RunningThreads() <= threads && OpenDescriptors() <= descriptors;
        },
        std::chrono::seconds(30));
  }
};

TEST_F(FrameworkStress, ThousandsOfShortConnectionsWithIdleTimeoutsLeaveNothingBehind) {
  CTestTCPService* service = Service();
  const UINT port = static_cast<UINT>(service->PortNumber);
  // A first round starts what the process starts once (look-up workers,
  // wait sets), so that the counts below compare like with like.
  for (int i = 0; i < 20; ++i) {
    Client c(port);
    EXPECT_EQ("ready", c.ReadLine());
  }
  ASSERT_TRUE(Settled(1 << 20, 1 << 20));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int threads_before = RunningThreads();
  const int descriptors_before = OpenDescriptors();
  const int made_before = service->made.load();

  constexpr int kConnections = 2000;
  constexpr int kClients = 4;
  std::atomic<int> next{0};
  std::atomic<int> connected{0};
  std::atomic<int> not_greeted{0};
  std::atomic<bool> checking{true};
  // The engine's tick, faster: idle sessions end while others come and go.
  std::thread checker([&] {
    while (checking) {
      GetEngine().CheckMachineSessions();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      std::vector<std::unique_ptr<Client>> idle;
      bool close_at_once = false;
      for (int i = next++; i < kConnections; i = next++) {
        auto c = std::make_unique<Client>(port);
        if (c->connected()) ++connected;
        // One client closes every other connection the moment it is made,
        // before its session has even attached it; the others wait for the
        // greeting, which keeps the connections not yet accepted within the
        // listen backlog (5), beyond which the kernel drops handshakes.
        if (t == 0) close_at_once = !close_at_once;
        if (close_at_once) continue;
        if (c->ReadLine() != "ready") ++not_greeted;
        // Every 25th stays silent until the engine's check has ended it.
        if (i % 25 == 0) idle.push_back(std::move(c));
      }
      for (auto& c : idle) c->WaitClosed(10000);
    });
  }
  for (auto& t : clients) t.join();
  checking = false;
  checker.join();

  EXPECT_EQ(kConnections, connected.load());
  EXPECT_EQ(0, not_greeted.load());
  EXPECT_TRUE(WaitFor([&] { return service->made.load() - made_before == kConnections; },
                      std::chrono::seconds(30)))
      << service->made.load() - made_before << " sessions made";
  EXPECT_TRUE(Settled(threads_before, descriptors_before))
      << "sessions " << CTCPSession::LiveThreadCount() << ", machines "
      << GetEngine().Machines().GetCount() << ", threads " << RunningThreads() << " (were "
      << threads_before << "), descriptors " << OpenDescriptors() << " (were "
      << descriptors_before << ")" << OpenFiles();
  ASSERT_TRUE(WaitForLine(LogPath("Stress Service"), "Terminated exit code 2",
                          std::chrono::seconds(10)))
      << "idle sessions were ended by the check";
}

}  // namespace
