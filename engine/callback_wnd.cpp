#include "engine/callback_wnd.h"

CCallbackWnd::~CCallbackWnd() {
  if (m_hWnd != nullptr) DestroyWindow(m_hWnd);
}

BOOL CCallbackWnd::Create(const char* title) {
  m_hWnd = CreateMessageWindow(title, &CCallbackWnd::WindowProc, this);
  return m_hWnd != nullptr;
}

LRESULT CCallbackWnd::WindowProc(HWND, UINT, WPARAM, LPARAM) { return 0; }
