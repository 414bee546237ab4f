// Thread timers: a timer belongs to the thread that set it and reaches that
// thread as WM_TIMER through its message queue (see threads.h: GetMessage
// hands out a due timer only when no posted message is waiting). Any thread
// may kill a timer; a timer dies with its thread.
#pragma once

#include "platform/os/win_types.h"

using TIMERPROC = void (*)(HWND, UINT, UINT_PTR, DWORD);

// Starts a thread timer when `hwnd` is NULL: WM_TIMER (wParam the timer id)
// reaches the calling thread every `elapse_ms`. At most one WM_TIMER of a
// timer is ever waiting in the queue; a late thread gets one, not a burst.
// `id` that names a timer of this thread resets it, else a new id is made.
// Window timers and timer procedures are not supported (0,
// ERROR_INVALID_PARAMETER). Returns the id, never 0 on success.
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapse_ms, TIMERPROC proc);

// Stops a timer from any thread; a WM_TIMER of it not yet taken is not
// delivered. FALSE for an unknown id.
BOOL KillTimer(HWND hwnd, UINT_PTR id);
