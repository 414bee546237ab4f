#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <map>
#include <memory>
#include <thread>

#include "engine/engine_test_util.h"
#include "engine/trovane_engine.h"
#include "platform/os/clock.h"
#include "platform/os/handles.h"
#include "platform/os/threads.h"
#include "test_support/fake_clock.h"
#include "test_support/wait_for.h"

namespace {

using trovane::engine_testing::RecordingOwners;
using trovane::platform::SetClockForTesting;
using trovane::test_support::FakeClock;

constexpr UINT_PTR kTimer = 7;

// The housekeeping tick, called as the message loop would call it, on a
// clock that moves only when the test moves it.
class EngineTick : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockForTesting(&clock_);
    engine_.TimerId = kTimer;
  }
  void TearDown() override { SetClockForTesting(nullptr); }

  void Tick() { engine_.OnTimer(kTimer, 0); }

  FakeClock clock_{100000};
  RecordingOwners owners_;
  std::unique_ptr<CLogManager> log_holder_ = std::make_unique<CLogManager>();
  std::unique_ptr<CDhcpLeaseTable> leases_ = std::make_unique<CDhcpLeaseTable>();
  std::unique_ptr<CTrovaneEngine> engine_holder_ =
      std::make_unique<CTrovaneEngine>(owners_, *log_holder_, *leases_);
  CTrovaneEngine& engine_ = *engine_holder_;
};

TEST_F(EngineTick, TickSoonerThanASecondAfterThePreviousOneEndedIsSkipped) {
  struct Step {
    DWORD wait_ms;
    bool processed;
  } steps[] = {
      {0, true},  // the first tick always runs
      {999, false}, {1, true}, {500, false}, {499, false}, {1, true}, {2000, true},
  };
  int processed = 0;
  for (const Step& s : steps) {
    clock_.Advance(s.wait_ms);
    Tick();
    processed += s.processed;
    EXPECT_EQ(engine_.TickCount, processed) << "after waiting " << s.wait_ms;
    EXPECT_EQ(owners_.Count("CheckSessions"), processed);
  }
}

TEST_F(EngineTick, LeasesAndNameCacheEveryThirtiethTickAccountingEverySixtieth) {
  std::map<std::string, std::vector<int>> at;
  owners_.on_call = [&](const std::string& call) { at[call].push_back(engine_.TickCount); };
  for (int i = 0; i < 121; ++i) {
    clock_.Advance(2000);
    Tick();
  }
  EXPECT_EQ(at["ExpireLeases"], (std::vector<int>{1, 31, 61, 91, 121}));
  EXPECT_EQ(at["StartNameCachePurge"], (std::vector<int>{1, 31, 61, 91, 121}));
  EXPECT_EQ(at["SaveUserAccounting"], (std::vector<int>{60, 120}));
  EXPECT_EQ(at["CheckSessions"].size(), 121u);
  // Within the first tick: the sessions first, then the leases, then the cache.
  auto calls = owners_.Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ((std::vector<std::string>(calls.begin(), calls.begin() + 3)),
            (std::vector<std::string>{"CheckSessions", "ExpireLeases", "StartNameCachePurge"}));
}

TEST_F(EngineTick, TimerOfAnotherIdDoesNothing) {
  engine_.OnTimer(kTimer + 1, 0);
  EXPECT_TRUE(owners_.Calls().empty());
  EXPECT_EQ(engine_.TickCount, 0);
}

TEST_F(EngineTick, SlowTickIsLoggedAndTheTickQueuedBehindItCollapses) {
  bool slow = true;
  owners_.on_call = [&](const std::string& call) {
    if (call == "CheckSessions" && slow) {
      slow = false;
      clock_.Advance(2500);
    }
  };
  Tick();
  EXPECT_EQ(owners_.Count("DialerLog(2): TrovaneEngine took 2500 milliseconds to process OnTimer"), 1);
  clock_.Advance(500);
  Tick();
  EXPECT_EQ(engine_.TickCount, 1);
  // Exactly 2000 ms is not slow.
  owners_.on_call = [&](const std::string& call) {
    if (call == "CheckSessions") clock_.Advance(2000);
  };
  clock_.Advance(500);
  Tick();
  EXPECT_EQ(engine_.TickCount, 2);
  EXPECT_EQ(owners_.Calls().size(), 5u);  // no second log line
}

TEST_F(EngineTick, FailingTickEndsThatTickOnlyAndCountsNothing) {
  int failures = 1;
  owners_.on_call = [&](const std::string& call) {
    if (call == "CheckSessions" && failures-- > 0) throw std::runtime_error("machine table");
    if (call == "SaveUserAccounting") throw std::runtime_error("registry full");
  };
  Tick();
  EXPECT_EQ(engine_.TickCount, 0);
  EXPECT_EQ(engine_.LastTickEnd, 0u);
  EXPECT_EQ(owners_.Count("ExpireLeases"), 0);
  Tick();
  EXPECT_EQ(engine_.TickCount, 1);
  EXPECT_EQ(owners_.Count("ExpireLeases"), 1);
  // A failing accounting save does not end its tick.
  engine_.TickCount = 59;
  clock_.Advance(2000);
  Tick();
  EXPECT_EQ(engine_.TickCount, 60);
  EXPECT_EQ(engine_.LastTickEnd, GetTickCount());
}

// The message loop alone, without the start-up.
class LoopOnlyEngine : public CTrovaneEngine {
 public:
  using CTrovaneEngine::CTrovaneEngine;
  BOOL InitInstance() override { return TRUE; }
};

class EngineLoop : public ::testing::Test {
 protected:
  void TearDown() override {
    SetClockForTesting(nullptr);
    if (!engine_.WaitForThreadEnd(0)) {
      engine_.Quitting = TRUE;
      PostThreadMessage(engine_.m_nThreadID, WM_QUIT, 0, 0);
      engine_.WaitForThreadEnd(10000);
    }
  }

  bool WaitFor(const std::string& call, int count = 1) {
    return trovane::test_support::WaitFor([&] { return owners_.Count(call) >= count; });
  }

  RecordingOwners owners_;
  std::unique_ptr<CLogManager> log_holder_ = std::make_unique<CLogManager>();
  std::unique_ptr<CDhcpLeaseTable> leases_ = std::make_unique<CDhcpLeaseTable>();
  std::unique_ptr<LoopOnlyEngine> engine_holder_ =
      std::make_unique<LoopOnlyEngine>(owners_, *log_holder_, *leases_);
  CLogManager& log_ = *log_holder_;
  LoopOnlyEngine& engine_ = *engine_holder_;
};

TEST_F(EngineLoop, WmQuitEndsTheLoopOnlyAfterShutdownAskedForIt) {
  engine_.TimerId = 5;
  ASSERT_TRUE(engine_.CreateThread());
  const std::string ignored =
      "DialerLog(2): Received Quit Message in Main thread but did not post - ignoring";
  PostThreadMessage(engine_.m_nThreadID, WM_QUIT, 0, 0);
  ASSERT_TRUE(WaitFor(ignored));
  EXPECT_FALSE(engine_.WaitForThreadEnd(100));
  // The loop still delivers: a tick of its timer comes through.
  PostThreadMessage(engine_.m_nThreadID, WM_TIMER, 5, 0);
  EXPECT_TRUE(WaitFor("CheckSessions"));

  engine_.Quitting = TRUE;
  PostThreadMessage(engine_.m_nThreadID, WM_QUIT, 0, 0);
  ASSERT_TRUE(engine_.WaitForThreadEnd(10000));
  EXPECT_EQ(owners_.Calls().back(), "FreeIcmp");
  EXPECT_EQ(owners_.Count(ignored), 1);
  DWORD code = STILL_ACTIVE;
  GetExitCodeThread(engine_.m_hThread, &code);
  EXPECT_EQ(code, 0u);
}

TEST_F(EngineLoop, LoopEndedByAnExceptionLeavesTheEngineObjectAlive) {
  owners_.on_call = [](const std::string& call) {
    if (call.rfind("DialerLog", 0) == 0) throw std::runtime_error("dialer log gone");
  };
  ASSERT_TRUE(engine_.CreateThread());
  PostThreadMessage(engine_.m_nThreadID, WM_QUIT, 0, 0);
  ASSERT_TRUE(engine_.WaitForThreadEnd(10000));
  DWORD code = 0;
  GetExitCodeThread(engine_.m_hThread, &code);
  EXPECT_EQ(code, static_cast<DWORD>(-1));
  // The engine is not its thread's to delete (the sanitizer build sees it).
  EXPECT_EQ(engine_.TickCount, 0);
  EXPECT_FALSE(engine_.m_bAutoDelete);
}

TEST_F(EngineLoop, RestartMessageStopsTheDialerPausesThreeSecondsAndStartsItAgain) {
  FakeClock clock(50000);
  SetClockForTesting(&clock);
  // The test thread plays the log writer, to see the system event.
  log_.Queue.Init(0, WM_USER + 8);
  ASSERT_TRUE(engine_.CreateThread());
  PostThreadMessage(engine_.m_nThreadID, WM_RESTART_DIALER, 0, 0);
  ASSERT_TRUE(WaitFor("StopDialer"));
  DWORD advanced = 0;
  while (owners_.Count("StartDialer") == 0 && advanced < 10000) {
    clock.Advance(100);
    advanced += 100;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(owners_.Count("StartDialer"), 1);
  EXPECT_GE(advanced, 3000u);

  CMessage* message = nullptr;
  trovane::test_support::WaitFor([&] {
    message = log_.Queue.Fetch();
    return message != nullptr;
  });
  ASSERT_NE(message, nullptr);
  auto* event = dynamic_cast<CSysLogMessage*>(message);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->Category, 1);
  EXPECT_EQ(event->Code, 6);
  EXPECT_EQ(event->Source, "Dialer");
  EXPECT_EQ(event->Text, "Restarting main dialer thread - too many critical errors");
  EXPECT_EQ(event->User, "SYSTEM");
  delete event;
}

}  // namespace
