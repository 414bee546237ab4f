// Threads with message queues, posted thread and window messages.
//
// Every thread has a queue: one made by CreateThread has it before the
// creator regains control, so a post to a new thread never fails; any other
// thread (main, or one started by a library) gets its queue on its first
// call into this layer. Thread ids are never reused within the process, so a
// post to an ended thread fails with ERROR_INVALID_THREAD_ID instead of
// reaching a newer thread.
#pragma once

#include <cstddef>

#include "platform/os/win_types.h"

using LPTHREAD_START_ROUTINE = DWORD (*)(void* parameter);
inline constexpr DWORD CREATE_SUSPENDED = 0x00000004;

// Starts `start(parameter)` on a new thread with a stack of `stack_size`
// bytes (0: the default). Returns a handle to wait on (signalled when the
// thread ends) and stores the thread id in *thread_id when given. With
// CREATE_SUSPENDED the thread waits for ResumeThread. NULL and the last
// error on failure.
HANDLE CreateThread(void* security, std::size_t stack_size, LPTHREAD_START_ROUTINE start,
                    void* parameter, DWORD flags, DWORD* thread_id);

// Lets a thread made with CREATE_SUSPENDED run. Returns the previous suspend
// count (1 or 0), or (DWORD)-1 for a handle that is not a thread.
DWORD ResumeThread(HANDLE thread);

// STILL_ACTIVE while the thread runs, then its exit code.
BOOL GetExitCodeThread(HANDLE thread, DWORD* exit_code);

DWORD GetCurrentThreadId();
DWORD GetThreadId(HANDLE thread);

// Appends a message to the queue of thread `thread_id`; safe from any
// thread. FALSE with ERROR_INVALID_THREAD_ID when no such thread runs.
BOOL PostThreadMessage(DWORD thread_id, UINT message, WPARAM wParam, LPARAM lParam);

// Takes the next message of the calling thread's queue, waiting for one.
// A thread that receives socket events straight (see reactor.h) collects
// the readiness of its sockets here and in PeekMessage.
// `hwnd` selects: nullptr every message, HWND(-1) thread messages only, or
// one window's messages; `min`/`max` a range of message numbers (0, 0 for
// all). Posted messages come first in order, then WM_QUIT, then due
// timers. Returns FALSE for WM_QUIT (its wParam is the exit code), TRUE
// otherwise.
BOOL GetMessage(MSG* msg, HWND hwnd, UINT min, UINT max);

// Like GetMessage without waiting: FALSE when nothing matches. PM_REMOVE
// takes the message, PM_NOREMOVE leaves it.
BOOL PeekMessage(MSG* msg, HWND hwnd, UINT min, UINT max, UINT remove);

// Asks the calling thread's message loop to end: GetMessage returns WM_QUIT
// with `exit_code` once the posted messages before it are taken.
void PostQuitMessage(int exit_code);

namespace trovane::platform {
// OS threads parked for reuse after their platform thread ended (see
// CreateThread); for tests and leak checks.
std::size_t ParkedThreadCount();
}  // namespace trovane::platform

// ---- message windows ----
// A window is a message target owned by the thread that created it; its
// messages travel through that thread's queue and reach its procedure by
// DispatchMessage. Only hidden message windows exist here.

using WNDPROC = LRESULT (*)(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Creates a window owned by the calling thread. `user_data` is returned by
// GetWindowUserData. NULL with the last error on failure.
HWND CreateMessageWindow(const char* title, WNDPROC proc, void* user_data);

// Destroys a window; messages still queued for it are dropped. Any thread.
BOOL DestroyWindow(HWND hwnd);
BOOL IsWindow(HWND hwnd);
void* GetWindowUserData(HWND hwnd);

// The id of the thread that owns the window, 0 for an unknown window.
DWORD GetWindowThreadProcessId(HWND hwnd, DWORD* process_id);

// Queues a message for a window; safe from any thread. FALSE with
// ERROR_INVALID_WINDOW_HANDLE for a destroyed window.
BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Calls the procedure of msg->hwnd; 0 for thread messages or a destroyed
// window.
LRESULT DispatchMessage(const MSG* msg);

#define HWND_THREAD_ONLY (reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1)))
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
