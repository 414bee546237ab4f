// CTrovaneEngine: the one engine object of the process, a thread that owns
// every long-lived table of the gateway, runs its start-up in full order,
// delivers every socket notification through its message loop, ticks the
// housekeeping every two seconds and shuts the gateway down in order.
//
// The tables held here are guarded each by its own lock (the lockable
// containers); the engine thread owns the timer and the tick counters.
// Start runs on the service shell's thread, InitInstance, Run, OnTimer,
// OnRestartDialer and ExitInstance on the engine thread, Shutdown on the
// thread that stops the gateway.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/engine_owners.h"
#include "engine/log_manager.h"
#include "foundation/language_dll.h"
#include "foundation/lockable_containers.h"
#include "foundation/thread_base.h"
#include "platform/win_types.h"

// The thread message with which the dialer asks the engine to restart it.
inline constexpr UINT WM_RESTART_DIALER = WM_USER + 11;

class CTrovaneEngine : public CThreadBase {
  DECLARE_SERIAL(CTrovaneEngine)

 public:
  // How long a shutdown waits for each thread it ends (sessions, scheduler,
  // dialer, log writer) and a stop for a start-up still under way.
  static constexpr DWORD kShutdownWaitMs = 5000;
  static constexpr DWORD kStartupWaitMs = 60000;
  static constexpr UINT kTimerMs = 2000;
  // A tick that comes sooner than this after the end of the previous one is
  // skipped.
  static constexpr DWORD kMinTickSpacingMs = 1000;

  // The process's owners and log writer.
  CTrovaneEngine();
  // Both must outlive the engine's thread.
  CTrovaneEngine(CEngineOwners& owners, CLogManager& log);
  ~CTrovaneEngine() override;

  // Chooses the language (LanguageDLL) and starts the engine thread, which
  // runs the start-up. Returns what the thread creation returned; FALSE
  // once a shutdown has begun. Called once, by the service shell.
  BOOL Start();

  // The start-up, on the engine thread. Always TRUE, so that the message
  // loop runs and a shutdown can end it even after a failed start-up.
  BOOL InitInstance() override;
  // The message loop: ends only on a WM_QUIT that Shutdown asked for.
  int Run() override;
  int ExitInstance() override;
  BOOL OnThreadMessage(const MSG& msg) override;

  // Shuts the gateway down (see the .cpp for the order) and, with
  // exitProcess, ends the process. Any thread; a second call returns once
  // the first one is done, without repeating it.
  void Shutdown(BOOL exitProcess);

  // The housekeeping tick (WM_TIMER with TimerId) and the dialer restart
  // (WM_RESTART_DIALER); engine thread.
  void OnTimer(WPARAM timer_id, LPARAM);
  void OnRestartDialer(WPARAM, LPARAM);
  // The users' accounting values; exceptions are swallowed.
  void SaveUserDatabase();

  // Reads the whole configuration; writes it unless the save lock is held
  // by another thread (a shutdown has begun), without a lock before the
  // lock exists (during start-up). Any thread.
  void LoadConfiguration();
  void SaveConfiguration();
  BOOL IsAutoSaveEnabled() const { return AutoSaveChanges; }

  // TRUE once start-up has ended in an exception. The service shell then
  // stops the service with a failure status.
  BOOL StartupFailed() const { return startup_failed_.load(); }
  // Waits until start-up has ended (done or failed); TRUE when it has.
  BOOL WaitForStartup(DWORD timeout_ms);
  // Waits until the engine thread has ended; TRUE when it has (or never ran).
  BOOL WaitForThreadEnd(DWORD timeout_ms);
  // What Shutdown(TRUE) does to end the process: the service shell lets
  // the service report itself stopped first. Without one the process
  // exits at once with code 0.
  void SetExitProcessHandler(std::function<void()> handler);

  CEngineOwners& Owners() { return owners_; }
  CLogManager& LogManager() { return log_; }

  // ---- the tables and values of the engine ----
  // Administration sessions registered for notifications; not owned.
  CLockableList Monitors;
  // Client NetBIOS name to assumed user name.
  CLockableStringMap DHCPAssumptions;
  // The DHCP lease table: owned by address, indexed by upper-cased name and
  // hardware address.
  CLockableDWORDMap LeasesByAddress;
  CLockableMap LeasesByName;
  CLockableMap LeasesByHardwareId;
  UINT_PTR TimerId = 0;
  BOOL HasMultipleInterfaces = FALSE;
  std::atomic<BOOL> Quitting{FALSE};
  std::unique_ptr<CLanguageDLL> LanguageDLL;
  int DownstreamSOCKSConnectTimeout = 0;
  BOOL AutoSaveChanges = FALSE;
  // "TrovaneEngineStarted": the configuration save lock.
  HANDLE EngineStartedMutex = nullptr;
  int RedirectPrivateIP = 0;

  // Ticks processed, and the tick count at the end of the last processed
  // one (0 before the first). Engine thread only.
  int TickCount = 0;
  DWORD LastTickEnd = 0;

 private:
  // The start-up steps in order; an exception ends them and is reported.
  void RunStartup();
  void ReportStartupFailure(const std::string& text);
  void EndProcess();

  CEngineOwners& owners_;
  CLogManager& log_;
  std::atomic<BOOL> startup_failed_{FALSE};
  HANDLE startup_done_;   // manual-reset, set while no start-up runs
  HANDLE shutdown_done_;  // manual-reset: the first shutdown has ended
  std::mutex start_mu_;   // orders Start against the first Shutdown
  DWORD shutdown_thread_ = 0;  // guarded by start_mu_
  std::mutex exit_mu_;
  std::function<void()> exit_handler_;
};

// The process's one engine; lives as long as the process, so that no
// thread still ending can reach a destroyed engine.
CTrovaneEngine& GetEngine();
