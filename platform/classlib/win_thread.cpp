#include "platform/classlib/win_thread.h"

#include "platform/os/errors.h"
#include "platform/os/handles.h"
#include "platform/os/threads.h"

IMPLEMENT_DYNAMIC(CWinThread, CObject)

namespace {
thread_local CWinThread* t_thread = nullptr;
}

CWinThread::CWinThread() = default;

CWinThread::CWinThread(ThreadProc proc, void* parameter) : proc_(proc), parameter_(parameter) {}

CWinThread::~CWinThread() {
  if (m_hThread != nullptr) ::CloseHandle(m_hThread);
  if (t_thread == this) t_thread = nullptr;
}

BOOL CWinThread::CreateThread(DWORD flags, std::size_t stack_size) {
  DWORD id = 0;
  // Suspended until the fields below are set, so the new thread never sees
  // a half-initialised object.
  HANDLE h = ::CreateThread(nullptr, stack_size, &CWinThread::Entry, this, CREATE_SUSPENDED, &id);
  if (h == nullptr) return FALSE;
  m_hThread = h;
  m_nThreadID = id;
  if ((flags & CREATE_SUSPENDED) == 0) ::ResumeThread(h);
  return TRUE;
}

DWORD CWinThread::ResumeThread() { return ::ResumeThread(m_hThread); }

BOOL CWinThread::PostThreadMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  return ::PostThreadMessage(m_nThreadID, message, wParam, lParam);
}

BOOL CWinThread::InitInstance() { return FALSE; }

int CWinThread::Run() {
  LONG idle = 0;
  for (;;) {
    MSG peek;
    while (!::PeekMessage(&peek, nullptr, 0, 0, PM_NOREMOVE)) {
      if (!OnIdle(idle++)) break;
    }
    if (!PumpMessage()) return ExitInstance();
    idle = 0;
  }
}

int CWinThread::ExitInstance() { return static_cast<int>(m_msgCur.wParam); }

BOOL CWinThread::PumpMessage() {
  if (!::GetMessage(&m_msgCur, nullptr, 0, 0)) return FALSE;
  if (!PreTranslateMessage(&m_msgCur)) ::DispatchMessage(&m_msgCur);
  return TRUE;
}

BOOL CWinThread::OnIdle(LONG /*count*/) { return FALSE; }

BOOL CWinThread::PreTranslateMessage(MSG* msg) {
  if (msg->hwnd == nullptr) {
    OnThreadMessage(*msg);
    return TRUE;
  }
  return FALSE;
}

BOOL CWinThread::OnThreadMessage(const MSG& /*msg*/) { return FALSE; }

void CWinThread::Delete() {
  if (m_bAutoDelete) delete this;
}

DWORD CWinThread::Entry(void* self) {
  auto* thread = static_cast<CWinThread*>(self);
  t_thread = thread;
  int result;
  try {
    if (thread->proc_ != nullptr) {
      result = static_cast<int>(thread->proc_(thread->parameter_));
    } else if (!thread->InitInstance()) {
      result = thread->ExitInstance();
    } else {
      result = thread->Run();
    }
  } catch (...) {
    // The thread layer reports it and ends the thread; the object still goes.
    t_thread = nullptr;
    thread->Delete();
    throw;
  }
  t_thread = nullptr;
  thread->Delete();
  return static_cast<DWORD>(result);
}

CWinThread* AfxBeginThread(CWinThread::ThreadProc proc, void* parameter, int /*priority*/,
                           std::size_t stack_size, DWORD flags) {
  auto* thread = new CWinThread(proc, parameter);
  if (!thread->CreateThread(flags, stack_size)) {
    delete thread;
    return nullptr;
  }
  return thread;
}

CWinThread* AfxGetThread() { return t_thread; }
