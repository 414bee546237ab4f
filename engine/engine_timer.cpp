// The engine thread after start-up: its message loop, the housekeeping
// tick and the dialer restart.
#include "engine/trovane_engine.h"
#include "platform/os/clock.h"
#include "platform/os/memory.h"
#include "platform/classlib/text.h"
#include "platform/os/threads.h"

namespace {

constexpr UINT kSourceDialer = 32201;
constexpr UINT kTextDialerRestarted = 32244;
constexpr int kEventDialerRestarted = 6;
constexpr DWORD kDialerRestartPauseMs = 3000;
// A tick slower than this is written to the dialer log: everything the
// engine thread does delays every TCP service's accept callbacks.
constexpr DWORD kSlowTickMs = 2000;
// Every this many ticks (ten seconds) the heap's free pages go back to the
// system, so that the memory of a burst of sessions does not stay with the
// process once the burst is over.
constexpr int kTrimEveryTicks = 5;

}  // namespace

int CTrovaneEngine::Run() {
  try {
    for (;;) {
      BOOL more;
      try {
        more = PumpMessage();
      } catch (...) {
        more = TRUE;  // one failed message, not a dead engine thread
      }
      if (more) continue;
      // Only the engine's own shutdown may end this loop: every socket
      // notification of the process is delivered through it.
      if (Quitting) return ExitInstance();
      owners_.DialerLog(2, "Received Quit Message in Main thread but did not post - ignoring");
    }
  } catch (...) {
    return -1;
  }
}

BOOL CTrovaneEngine::OnThreadMessage(const MSG& msg) {
  switch (msg.message) {
    case WM_TIMER:
      OnTimer(msg.wParam, msg.lParam);
      return TRUE;
    case WM_RESTART_DIALER:
      OnRestartDialer(msg.wParam, msg.lParam);
      return TRUE;
    default:
      return FALSE;
  }
}

void CTrovaneEngine::OnTimer(WPARAM timer_id, LPARAM) {
  if (timer_id != TimerId) return;
  try {
    DWORD start = GetTickCount();
    // Ticks queued behind a slow one collapse into one.
    if (LastTickEnd != 0 && start - LastTickEnd < kMinTickSpacingMs) return;

    owners_.CheckSessions();

    int previous = TickCount;
    TickCount = previous + 1;
    if (previous % 30 == 0) {
      owners_.ExpireLeases();
      owners_.StartNameCachePurge();
    }
    if (TickCount % 60 == 0) SaveUserDatabase();
    if (TickCount % kTrimEveryTicks == 0) trovane::platform::ReturnFreeMemory();
    owners_.FollowInterfaceChanges();

    DWORD end = GetTickCount();
    LastTickEnd = end;
    if (end - start > kSlowTickMs) {
      owners_.DialerLog(
          2, cstr::Format("TrovaneEngine took %u milliseconds to process OnTimer", end - start));
    }
  } catch (...) {
    // The tick ends here; the next one runs as usual.
  }
}

void CTrovaneEngine::OnRestartDialer(WPARAM, LPARAM) {
  try {
    owners_.StopDialer(kShutdownWaitMs);
    Sleep(kDialerRestartPauseMs);
    owners_.StartDialer();
    log_.PostSystemEventRes(1, kEventDialerRestarted, kSourceDialer, kTextDialerRestarted,
                            "SYSTEM");
  } catch (...) {
  }
}

void CTrovaneEngine::SaveUserDatabase() {
  try {
    owners_.SaveUserAccounting();
  } catch (...) {
  }
}
