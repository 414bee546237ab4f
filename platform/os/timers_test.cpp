#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/os/clock.h"
#include "platform/os/errors.h"
#include "platform/os/handles.h"
#include "platform/os/sync.h"
#include "platform/os/threads.h"
#include "platform/os/timers.h"
#include "test_support/fake_clock.h"
#include "test_support/wait_for.h"

namespace {

using trovane::platform::SetClockForTesting;
using trovane::test_support::FakeClock;
using trovane::platform::TickElapsed;
using trovane::platform::TickReached;

// Every test here runs on a clock that moves only when the test moves it.
class ManualClock : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockForTesting(&clock_);
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
  void TearDown() override { SetClockForTesting(nullptr); }

  int CountTimerMessages(UINT_PTR id) {
    int n = 0;
    MSG msg;
    while (PeekMessage(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE))
      if (msg.wParam == id) ++n;
    return n;
  }

  FakeClock clock_{5000};
};

TEST_F(ManualClock, TimerPostsOneWmTimerWithItsIdEachInterval) {
  UINT_PTR id = SetTimer(nullptr, 0, 100, nullptr);
  ASSERT_NE(id, 0u);
  clock_.Advance(99);
  EXPECT_EQ(CountTimerMessages(id), 0);
  clock_.Advance(1);
  EXPECT_EQ(CountTimerMessages(id), 1);
  EXPECT_EQ(CountTimerMessages(id), 0);
  clock_.Advance(100);
  EXPECT_EQ(CountTimerMessages(id), 1);
  EXPECT_TRUE(KillTimer(nullptr, id));
}

TEST_F(ManualClock, AnOverdueTimerCoalescesIntoOneMessage) {
  UINT_PTR id = SetTimer(nullptr, 0, 100, nullptr);
  clock_.Advance(1000);  // ten intervals pass while the thread is busy
  EXPECT_EQ(CountTimerMessages(id), 1);
  clock_.Advance(99);
  EXPECT_EQ(CountTimerMessages(id), 0);
  clock_.Advance(1);
  EXPECT_EQ(CountTimerMessages(id), 1);
  KillTimer(nullptr, id);
}

TEST_F(ManualClock, PostedMessagesComeBeforeADueTimer) {
  UINT_PTR id = SetTimer(nullptr, 0, 50, nullptr);
  clock_.Advance(50);
  PostThreadMessage(GetCurrentThreadId(), WM_USER + 1, 0, 0);
  MSG msg;
  ASSERT_TRUE(GetMessage(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.message, WM_USER + 1);
  ASSERT_TRUE(GetMessage(&msg, nullptr, 0, 0));
  EXPECT_EQ(msg.message, WM_TIMER);
  EXPECT_EQ(msg.wParam, id);
  KillTimer(nullptr, id);
}

TEST_F(ManualClock, SettingAnExistingIdRestartsThatTimer) {
  UINT_PTR id = SetTimer(nullptr, 0, 100, nullptr);
  clock_.Advance(80);
  EXPECT_EQ(SetTimer(nullptr, id, 100, nullptr), id);
  clock_.Advance(80);
  EXPECT_EQ(CountTimerMessages(id), 0);
  clock_.Advance(20);
  EXPECT_EQ(CountTimerMessages(id), 1);
  KillTimer(nullptr, id);
}

TEST_F(ManualClock, KillTimerFromAnotherThreadStopsADueTimer) {
  struct Shared {
    HANDLE armed, killed;
    UINT_PTR id = 0;
    bool saw_timer = true;
  } s{CreateEvent(nullptr, TRUE, FALSE, nullptr), CreateEvent(nullptr, TRUE, FALSE, nullptr)};
  auto body = [](void* p) -> DWORD {
    auto* shared = static_cast<Shared*>(p);
    shared->id = SetTimer(nullptr, 0, 100, nullptr);
    SetEvent(shared->armed);
    WaitForSingleObject(shared->killed, INFINITE);
    MSG msg;
    shared->saw_timer = PeekMessage(&msg, nullptr, WM_TIMER, WM_TIMER, PM_REMOVE);
    return 0;
  };
  HANDLE h = CreateThread(nullptr, 0, body, &s, 0, nullptr);
  ASSERT_EQ(WaitForSingleObject(s.armed, INFINITE), WAIT_OBJECT_0);
  clock_.Advance(500);  // due, not yet taken
  EXPECT_TRUE(KillTimer(nullptr, s.id));
  SetEvent(s.killed);
  // The waits above are on a manual clock; this one too.
  while (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) std::this_thread::yield();
  EXPECT_FALSE(s.saw_timer);
  EXPECT_FALSE(KillTimer(nullptr, s.id));  // already gone
  for (HANDLE x : {h, s.armed, s.killed}) CloseHandle(x);
}

TEST_F(ManualClock, AWaitingGetMessageWakesWhenTheClockReachesATimer) {
  struct Shared {
    HANDLE armed;
    UINT_PTR got = 0;
  } s{CreateEvent(nullptr, TRUE, FALSE, nullptr)};
  auto body = [](void* p) -> DWORD {
    auto* shared = static_cast<Shared*>(p);
    UINT_PTR id = SetTimer(nullptr, 0, 1000, nullptr);
    SetEvent(shared->armed);
    MSG msg;
    GetMessage(&msg, nullptr, 0, 0);
    if (msg.message == WM_TIMER && msg.wParam == id) shared->got = id;
    KillTimer(nullptr, id);
    return 0;
  };
  HANDLE h = CreateThread(nullptr, 0, body, &s, 0, nullptr);
  WaitForSingleObject(s.armed, INFINITE);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(WaitForSingleObject(h, 0), WAIT_TIMEOUT);  // still waiting
  clock_.Advance(1000);
  while (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) std::this_thread::yield();
  EXPECT_NE(s.got, 0u);
  CloseHandle(h);
  CloseHandle(s.armed);
}

TEST_F(ManualClock, SleepReturnsOnceTheClockHasMovedFarEnough) {
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    Sleep(2000);
    woke = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  clock_.Advance(1999);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(woke);
  clock_.Advance(1);
  sleeper.join();
  EXPECT_TRUE(woke);
}

TEST_F(ManualClock, TickCountWrapsAt32Bits) {
  clock_.Set(0xFFFFFFF0ull);
  DWORD before = GetTickCount();
  clock_.Advance(0x20);
  DWORD after = GetTickCount();
  EXPECT_LT(after, before);
  EXPECT_EQ(TickElapsed(before, after), 0x20u);
  EXPECT_TRUE(TickReached(after, before + 0x10));
}

// A clock that only counts how often it is read.
class CountingClock : public trovane::platform::Clock {
 public:
  std::uint64_t NowMs() const override {
    ++reads;
    return 5000;
  }
  bool IsManual() const override { return true; }
  mutable std::atomic<int> reads{0};
};

// A test takes its clock away and destroys it while other threads (a
// socket window's message loop, say) still wait: none of them may read it
// after that.
TEST(ClockSwap, AWaitStopsReadingATestClockOnceItIsTakenAway) {
  auto clock = std::make_unique<CountingClock>();
  SetClockForTesting(clock.get());
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mu);
    trovane::platform::WaitUntil(lock, cv, UINT64_MAX, [&] { return done; });
  });
  auto wait_for = [](const std::function<bool()>& condition) {
    return trovane::test_support::WaitFor(condition, std::chrono::seconds(3));
  };
  EXPECT_TRUE(wait_for([&] { return clock->reads.load() > 0; })) << "the wait polls the clock";

  SetClockForTesting(nullptr);
  // Read no more: the count stands still for a while (many polls' worth).
  int last = clock->reads.load();
  auto still_since = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_for([&] {
    const int now = clock->reads.load();
    if (now != last) {
      last = now;
      still_since = std::chrono::steady_clock::now();
    }
    return std::chrono::steady_clock::now() - still_since > std::chrono::milliseconds(100);
  })) << "the wait still reads the clock that was taken away";

  {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
  }
  cv.notify_all();
  waiter.join();
}

TEST(TickComparison, IsWrapSafe) {
  struct Case {
    DWORD now, deadline;
    bool reached;
  } cases[] = {
      {100, 100, true},
      {101, 100, true},
      {99, 100, false},
      {5, 0xFFFFFFF0u, true},    // the deadline was just before the wrap
      {0xFFFFFFF0u, 5, false},   // the deadline lies just after the wrap
      {0x7FFFFFFFu, 0, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TickReached(c.now, c.deadline), c.reached) << c.now << " vs " << c.deadline;
}

TEST(RealClock, ATimerFiresOnTheRealClock) {
  UINT_PTR id = SetTimer(nullptr, 0, 20, nullptr);
  DWORD start = GetTickCount();
  MSG msg;
  ASSERT_TRUE(GetMessage(&msg, nullptr, WM_TIMER, WM_TIMER));
  EXPECT_EQ(msg.wParam, id);
  EXPECT_GE(TickElapsed(start, GetTickCount()), 15u);
  KillTimer(nullptr, id);
}

TEST(Timers, WindowTimersAndUnknownIdsAreRefused) {
  EXPECT_EQ(SetTimer(reinterpret_cast<HWND>(0x10), 1, 10, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(KillTimer(nullptr, 0xFFFFFFF));
}

}  // namespace
