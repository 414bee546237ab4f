#include "platform/os/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <vector>

#include "platform/os/clock.h"
#include "platform/os/errors.h"
#include "platform/os/handles.h"
#include "test_support/wait_for.h"

namespace {

constexpr UINT kPing = WM_USER + 3;

DWORD ReturnFirstMessageParam(void*) {
  MSG msg;
  if (!GetMessage(&msg, nullptr, 0, 0)) return 0;
  return static_cast<DWORD>(msg.wParam);
}

DWORD ReturnImmediately(void*) { return 0; }

DWORD Join(HANDLE h) {
  EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  CloseHandle(h);
  return code;
}

TEST(ThreadMessages, PostToANewThreadSucceedsBeforeItRuns) {
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, 0, ReturnFirstMessageParam, nullptr, CREATE_SUSPENDED, &id);
  ASSERT_NE(h, nullptr);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(h, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_TRUE(PostThreadMessage(id, kPing, 42, 0));
  EXPECT_EQ(ResumeThread(h), 1u);
  EXPECT_EQ(Join(h), 42u);
}

TEST(ThreadMessages, PostToAnEndedThreadFailsWithInvalidThreadId) {
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, 0, ReturnImmediately, nullptr, 0, &id);
  ASSERT_NE(h, nullptr);
  Join(h);
  SetLastError(0);
  EXPECT_FALSE(PostThreadMessage(id, kPing, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  EXPECT_FALSE(PostThreadMessage(0, kPing, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST(ThreadMessages, ThreadIdsAreNeverReused) {
  std::set<DWORD> ids{GetCurrentThreadId()};
  for (int i = 0; i < 64; ++i) {
    DWORD id = 0;
    HANDLE h = CreateThread(nullptr, 64 * 1024, ReturnImmediately, nullptr, 0, &id);
    ASSERT_NE(h, nullptr);
    Join(h);
    EXPECT_TRUE(ids.insert(id).second) << "id " << id << " came back";
  }
}

struct Trace {
  pthread_t os_thread;
  DWORD id;
  DWORD last_error_at_start;
  BOOL had_message;
};

DWORD LeaveStateBehind(void* p) {
  auto* t = static_cast<Trace*>(p);
  *t = Trace{pthread_self(), GetCurrentThreadId(), GetLastError(), FALSE};
  MSG msg;
  t->had_message = PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE);
  SetLastError(ERROR_ACCESS_DENIED);
  PostThreadMessage(GetCurrentThreadId(), kPing, 1, 0);  // never read
  return 0;
}

// Runs a thread of a stack size no other test (and no earlier repetition)
// uses, so that it gets a fresh OS thread, and waits until that OS thread
// has parked: the next thread of `stack` gets it.
Trace RunAndPark(std::size_t stack) {
  Trace trace{};
  std::size_t parked = trovane::platform::ParkedThreadCount();
  Join(CreateThread(nullptr, stack, LeaveStateBehind, &trace, 0, nullptr));
  // The OS thread parks just after the platform thread's handle is signalled.
  // However long a loaded machine takes to get there.
  EXPECT_TRUE(trovane::test_support::WaitFor(
      [&] { return trovane::platform::ParkedThreadCount() > parked; }, std::chrono::seconds(30)))
      << "the OS thread never parked";
  return trace;
}

TEST(ThreadPool, AReusedOsThreadStartsEachThreadAfresh) {
  static std::size_t repetition = 0;
  const std::size_t kStack = 200 * 1024 + 4096 * repetition++;
  Trace first = RunAndPark(kStack), second{};
  Join(CreateThread(nullptr, kStack, LeaveStateBehind, &second, 0, nullptr));
  EXPECT_TRUE(pthread_equal(first.os_thread, second.os_thread)) << "expected the OS thread to be reused";
  EXPECT_NE(first.id, second.id);
  EXPECT_EQ(second.last_error_at_start, ERROR_SUCCESS);
  EXPECT_FALSE(second.had_message);
  EXPECT_FALSE(PostThreadMessage(first.id, kPing, 0, 0));
}

// A thread made suspended may be given a parked OS thread at once; it still
// runs nothing until it is resumed, and runs there once it is.
TEST(ThreadPool, ASuspendedThreadOnAParkedOsThreadRunsOnlyWhenResumed) {
  static std::size_t repetition = 0;
  const std::size_t kStack = 300 * 1024 + 4096 * repetition++;
  Trace first = RunAndPark(kStack), second{};
  DWORD id = 0;
  HANDLE h = CreateThread(nullptr, kStack, LeaveStateBehind, &second, CREATE_SUSPENDED, &id);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(WaitForSingleObject(h, 100), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(second.id, 0u) << "ran before it was resumed";
  EXPECT_TRUE(PostThreadMessage(id, kPing, 0, 0));
  EXPECT_EQ(ResumeThread(h), 1u);
  EXPECT_EQ(ResumeThread(h), 0u);
  Join(h);
  EXPECT_TRUE(pthread_equal(first.os_thread, second.os_thread)) << "expected the parked OS thread";
  EXPECT_EQ(second.id, id);
  EXPECT_TRUE(second.had_message);
}

// A parked OS thread watches for its next start for a moment, then sleeps:
// a gateway with nothing to do costs no processor time.
TEST(ThreadPool, ParkedThreadsSleepAfterTheirWatch) {
  static std::size_t repetition = 0;
  const std::size_t kStack = 400 * 1024 + 4096 * repetition++;
  for (int i = 0; i < 4; ++i) RunAndPark(kStack + 64 * 1024 * i);
  timespec before{}, after{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
  Sleep(300);
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
  const long cpu_us =
      (after.tv_sec - before.tv_sec) * 1000000L + (after.tv_nsec - before.tv_nsec) / 1000;
  // Four threads that never stopped watching would take most of 1.2 s.
  EXPECT_LT(cpu_us, 30000) << "parked threads kept watching instead of sleeping";
}

TEST(ThreadMessages, PostedMessagesArriveInOrderAndQuitComesLast) {
  auto body = [](void*) -> DWORD {
    DWORD self = GetCurrentThreadId();
    PostThreadMessage(self, kPing, 1, 0);
    PostThreadMessage(self, kPing, 2, 0);
    PostQuitMessage(7);
    PostThreadMessage(self, kPing, 3, 0);
    DWORD order = 0;
    MSG msg;
    while (GetMessage(&msg, nullptr, 0, 0)) order = order * 10 + static_cast<DWORD>(msg.wParam);
    return order * 100 + static_cast<DWORD>(msg.wParam);  // the quit code last
  };
  HANDLE h = CreateThread(nullptr, 0, body, nullptr, 0, nullptr);
  EXPECT_EQ(Join(h), 12307u);
}

TEST(ThreadMessages, PeekLeavesOrTakesAndFiltersByRange) {
  DWORD self = GetCurrentThreadId();
  MSG msg;
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
  PostThreadMessage(self, WM_USER + 1, 10, 0);
  PostThreadMessage(self, WM_USER + 5, 50, 0);

  ASSERT_TRUE(PeekMessage(&msg, nullptr, WM_USER + 5, WM_USER + 5, PM_NOREMOVE));
  EXPECT_EQ(msg.wParam, 50u);
  ASSERT_TRUE(PeekMessage(&msg, nullptr, WM_USER + 5, WM_USER + 5, PM_REMOVE));
  EXPECT_FALSE(PeekMessage(&msg, nullptr, WM_USER + 5, WM_USER + 5, PM_REMOVE));
  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER + 1);
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
}

// ---- windows ----

struct WindowLog {
  std::vector<std::pair<UINT, WPARAM>> calls;
};

LRESULT RecordingProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM) {
  static_cast<WindowLog*>(GetWindowUserData(hwnd))->calls.emplace_back(message, wParam);
  return 99;
}

TEST(MessageWindows, WindowAndThreadMessagesAreSeparateTargets) {
  WindowLog log;
  HWND w = CreateMessageWindow("test", RecordingProc, &log);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(GetWindowThreadProcessId(w, nullptr), GetCurrentThreadId());

  // The same number, once for the window and once for the thread.
  ASSERT_TRUE(PostMessage(w, WM_USER + 1, 1, 0));
  ASSERT_TRUE(PostThreadMessage(GetCurrentThreadId(), WM_USER + 1, 2, 0));

  MSG msg;
  ASSERT_TRUE(PeekMessage(&msg, HWND_THREAD_ONLY, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, nullptr);
  EXPECT_EQ(msg.wParam, 2u);
  EXPECT_EQ(DispatchMessage(&msg), 0);  // a thread message has no window
  EXPECT_TRUE(log.calls.empty());

  ASSERT_TRUE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.hwnd, w);
  EXPECT_EQ(DispatchMessage(&msg), 99);
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0], std::make_pair(WM_USER + 1, WPARAM{1}));
  DestroyWindow(w);
}

TEST(MessageWindows, WindowMessagesFromOtherThreadsReachTheOwnerThread) {
  WindowLog log;
  HWND w = CreateMessageWindow("test", RecordingProc, &log);
  auto poster = [](void* hwnd) -> DWORD {
    return PostMessage(static_cast<HWND>(hwnd), WM_USER + 2, 5, 0) ? 1 : 0;
  };
  HANDLE h = CreateThread(nullptr, 0, poster, w, 0, nullptr);
  EXPECT_EQ(Join(h), 1u);
  MSG msg;
  ASSERT_TRUE(GetMessage(&msg, w, 0, 0));
  DispatchMessage(&msg);
  ASSERT_EQ(log.calls.size(), 1u);
  EXPECT_EQ(log.calls[0].second, 5u);
  DestroyWindow(w);
}

TEST(MessageWindows, DestroyedWindowRefusesPostsAndDropsQueuedMessages) {
  WindowLog log;
  HWND w = CreateMessageWindow("test", RecordingProc, &log);
  PostMessage(w, WM_USER + 1, 1, 0);
  ASSERT_TRUE(DestroyWindow(w));
  EXPECT_FALSE(IsWindow(w));
  EXPECT_FALSE(PostMessage(w, WM_USER + 1, 2, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  MSG msg;
  EXPECT_FALSE(PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_TRUE(log.calls.empty());
}

}  // namespace
