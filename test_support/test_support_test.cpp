#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/os/clock.h"
#include "test_support/fake_clock.h"
#include "test_support/temp_home.h"
#include "test_support/wait_for.h"

namespace {

using trovane::test_support::ScopedHomeVariable;
using trovane::test_support::TempDir;
using trovane::test_support::TempHome;
using trovane::test_support::WaitFor;
namespace fs = std::filesystem;

std::string Home() {
  const char* value = ::getenv("TROVANE_HOME");
  return value == nullptr ? "<unset>" : value;
}

TEST(TempDir, IsFreshAndGoesWithItsContents) {
  std::string path;
  {
    TempDir a("trovane-ts"), b("trovane-ts");
    ASSERT_FALSE(a.path().empty());
    EXPECT_NE(a.path(), b.path());
    EXPECT_TRUE(fs::is_directory(a.path()));
    fs::create_directories(a.path() + "/sub");
    std::ofstream(a.path() + "/sub/file") << "x";
    path = a.path();
  }
  EXPECT_FALSE(fs::exists(path));
}

// One test's home must never remain the home of the tests after it: the
// value before (set or unset) comes back.
TEST(TempHome, NamesItselfAndPutsBackThePreviousHome) {
  for (bool was_set : {true, false}) {
    if (was_set) {
      ::setenv("TROVANE_HOME", "/before", 1);
    } else {
      ::unsetenv("TROVANE_HOME");
    }
    std::string path;
    {
      TempHome home;
      path = home.path();
      EXPECT_EQ(Home(), path);
      {
        ScopedHomeVariable inner(path + "/not-a-folder");
        EXPECT_EQ(Home(), path + "/not-a-folder");
      }
      EXPECT_EQ(Home(), path);
    }
    EXPECT_EQ(Home(), was_set ? "/before" : "<unset>");
    EXPECT_FALSE(fs::exists(path));
  }
  ::unsetenv("TROVANE_HOME");
}

TEST(WaitFor, ReturnsOnceTheConditionHolds) {
  std::atomic<bool> flag{false};
  std::thread t([&] { flag = true; });
  EXPECT_TRUE(WaitFor([&] { return flag.load(); }));
  t.join();
}

TEST(WaitFor, GivesUpAtTheDeadline) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitFor([] { return false; }, std::chrono::milliseconds(30)));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(30));
  EXPECT_LT(waited, std::chrono::seconds(3));
}

// The fake clock moves only when told, never backwards; a wrapper over it
// replaces one answer and forwards the rest.
TEST(FakeClock, MovesOnlyWhenToldAndAWrapperForwardsTheRest) {
  trovane::test_support::FakeClock clock(5000);
  class Later : public trovane::platform::ClockWrapper {
   public:
    using ClockWrapper::ClockWrapper;
    std::uint64_t NowMs() const override { return target().NowMs() + 100; }
  };
  Later later(clock);
  {
    trovane::test_support::ScopedClock installed(later);
    EXPECT_EQ(GetTickCount(), 5100u);
    EXPECT_TRUE(trovane::platform::CurrentClock().IsManual());
    clock.Advance(20);
    EXPECT_EQ(GetTickCount64(), 5120u);
    clock.Set(10);  // not backwards
    EXPECT_EQ(GetTickCount64(), 5120u);
  }
  EXPECT_EQ(&trovane::platform::CurrentClock(), &trovane::platform::SystemClock());
}

}  // namespace
