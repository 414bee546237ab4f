// CCallbackWnd: a hidden window of the main thread that answers the one
// message it handles, WM_SETTINGCHANGE, with 0 (and every other with 0 as
// well). The program entry makes it after the dispatcher has returned.
#pragma once

#include "platform/os/threads.h"
#include "platform/os/win_types.h"

class CCallbackWnd {
 public:
  CCallbackWnd() = default;
  CCallbackWnd(const CCallbackWnd&) = delete;
  CCallbackWnd& operator=(const CCallbackWnd&) = delete;
  // Destroys the window when it was made.
  ~CCallbackWnd();

  // Makes the window on the calling thread; FALSE with the last error.
  BOOL Create(const char* title);

  HWND m_hWnd = nullptr;

 private:
  static LRESULT WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
};
