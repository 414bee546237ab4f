// The class-library thread: an object that runs a thread of its own, either
// a worker function or a message loop with InitInstance, Run and
// ExitInstance, and deletes itself when the thread ends unless told not to.
#pragma once

#include <cstddef>

#include "platform/classlib/runtime_class.h"
#include "platform/os/win_types.h"

class CWinThread : public CObject {
  DECLARE_DYNAMIC(CWinThread)

 public:
  using ThreadProc = UINT (*)(void* parameter);

  CWinThread();
  // A worker thread that runs `proc(parameter)` instead of a message loop.
  CWinThread(ThreadProc proc, void* parameter);
  CWinThread(const CWinThread&) = delete;
  CWinThread& operator=(const CWinThread&) = delete;
  ~CWinThread() override;

  // Starts the thread. Returns once the thread exists and its message queue
  // can take posts; InitInstance runs on the new thread after that. FALSE
  // when the thread cannot be made (the object is not deleted then).
  BOOL CreateThread(DWORD flags = 0, std::size_t stack_size = 0);
  DWORD ResumeThread();
  BOOL PostThreadMessage(UINT message, WPARAM wParam, LPARAM lParam);

  // Runs on the new thread before Run. FALSE ends the thread at once (after
  // ExitInstance). The base returns FALSE: a message-loop thread overrides it.
  virtual BOOL InitInstance();

  // The message loop: pumps until WM_QUIT, then returns ExitInstance().
  virtual int Run();

  // Runs last on the thread; its result is the thread's exit code. The base
  // returns the WM_QUIT exit code.
  virtual int ExitInstance();

  // Takes one message and hands it on: thread messages to OnThreadMessage
  // (through PreTranslateMessage), window messages to their window. FALSE on
  // WM_QUIT.
  virtual BOOL PumpMessage();

  // Called by Run when the queue is empty; TRUE asks for another call.
  virtual BOOL OnIdle(LONG count);

  // TRUE when the message was handled and must not be dispatched. The base
  // passes thread messages (hwnd NULL) to OnThreadMessage.
  virtual BOOL PreTranslateMessage(MSG* msg);

  // The thread's message map: TRUE when the message was handled.
  virtual BOOL OnThreadMessage(const MSG& msg);

  // Called when the thread ends; deletes the object when m_bAutoDelete.
  virtual void Delete();

  // The message being handled, as the thread's handlers see it.
  const MSG& GetCurrentMessage() const { return m_msgCur; }

  HANDLE m_hThread = nullptr;
  DWORD m_nThreadID = 0;
  BOOL m_bAutoDelete = TRUE;

 protected:
  MSG m_msgCur{};

 private:
  static DWORD Entry(void* self);
  ThreadProc proc_ = nullptr;
  void* parameter_ = nullptr;
};

// Starts a worker thread running `proc(parameter)`; the returned object
// deletes itself when the thread ends. nullptr on failure.
CWinThread* AfxBeginThread(CWinThread::ThreadProc proc, void* parameter, int priority = 0,
                           std::size_t stack_size = 0, DWORD flags = 0);

// The CWinThread whose thread is calling, or nullptr on another thread.
CWinThread* AfxGetThread();
