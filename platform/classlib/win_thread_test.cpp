#include "platform/classlib/win_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "platform/os/errors.h"
#include "platform/os/handles.h"
#include "platform/os/threads.h"

namespace {

constexpr UINT kPing = WM_USER + 3;

DWORD Join(HANDLE h) {
  EXPECT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(h, &code));
  CloseHandle(h);
  return code;
}

// ---- the class-library thread ----

struct LoopThread : CWinThread {
  explicit LoopThread(std::atomic<int>* counter) : destroyed(counter) {}
  ~LoopThread() override { destroyed->fetch_add(1); }
  BOOL InitInstance() override { return TRUE; }
  BOOL OnThreadMessage(const MSG& msg) override {
    if (msg.message == kPing) sum += static_cast<int>(msg.wParam);
    if (msg.message == WM_USER + 9) PostQuitMessage(sum);
    return TRUE;
  }
  std::atomic<int>* destroyed;
  int sum = 0;
};

TEST(WinThread, MessageLoopHandlesThreadMessagesQuitsWithItsCodeAndDeletesItself) {
  std::atomic<int> destroyed{0};
  auto* t = new LoopThread(&destroyed);
  ASSERT_TRUE(t->CreateThread());
  // Keep a handle of our own: the object deletes itself with its handle.
  HANDLE h = trovane::platform::DuplicateLocalHandle(t->m_hThread);
  t->PostThreadMessage(kPing, 5, 0);
  t->PostThreadMessage(kPing, 6, 0);
  t->PostThreadMessage(WM_USER + 9, 0, 0);
  EXPECT_EQ(Join(h), 11u);
  EXPECT_EQ(destroyed.load(), 1);
}

struct RefusingThread : CWinThread {
  BOOL InitInstance() override { return FALSE; }
  int ExitInstance() override { return 3; }
};

TEST(WinThread, FailedInitInstanceEndsTheThreadThroughExitInstance) {
  RefusingThread t;
  t.m_bAutoDelete = FALSE;
  ASSERT_TRUE(t.CreateThread());
  EXPECT_EQ(WaitForSingleObject(t.m_hThread, 10000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeThread(t.m_hThread, &code);
  EXPECT_EQ(code, 3u);
}

TEST(WinThread, AnExceptionEscapingAThreadEndsOnlyThatThread) {
  auto thrower = [](void*) -> UINT { throw std::runtime_error("boom"); };
  // Suspended, so the object cannot delete itself before we hold a handle.
  CWinThread* t = AfxBeginThread(thrower, nullptr, 0, 0, CREATE_SUSPENDED);
  ASSERT_NE(t, nullptr);
  HANDLE h = trovane::platform::DuplicateLocalHandle(t->m_hThread);
  ResumeThread(h);
  EXPECT_EQ(Join(h), static_cast<DWORD>(-1));
}

}  // namespace
