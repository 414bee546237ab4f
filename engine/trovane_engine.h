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
#include "engine/machine.h"
#include "engine/service_manager.h"
#include "engine/sys_info.h"
#include "foundation/language_dll.h"
#include "foundation/lockable_containers.h"
#include "foundation/thread_base.h"
#include "platform/win_types.h"
#include "policy/group_member_database.h"
#include "policy/location.h"
#include "policy/policy_engine.h"
#include "policy/right.h"

class CFilterComponent;
class CHistoryDatabase;
class CRemoteMessage;
class CSession;

// The thread message with which the dialer asks the engine to restart it.
inline constexpr UINT WM_RESTART_DIALER = WM_USER + 11;

class CTrovaneEngine : public CThreadBase, public CPolicyEngine {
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
  // The process's one history table (its settings are the "HistoryDB"
  // section of the configuration).
  CHistoryDatabase& HistoryDatabase();

  // ---- CPolicyEngine ----
  CGroupMemberDatabase& GetUserDatabase() override { return UserDatabase; }
  // The default access, start/stop and edit rights (types 0 to 2).
  CRight* GetDefaultRight(int right_type) override;
  // No dialer yet: no profile is ever on line.
  BOOL IsProfileOnLine(const std::string& profile) override;

  // ---- client machines (engine_machines.cpp) ----

  // Joins a starting session to the machine of its client address, making
  // the machine (with its user assigned and notification 71) when there is
  // none; the session gets its id here. FALSE when that failed: the session
  // has then been ended with exit code 3. The session's thread.
  BOOL AllocateMachine(CSession& session);
  // Removes the machine of that address from the table and deletes it
  // (its sessions end with exit code -1). Any thread.
  void ReleaseMachine(DWORD address);
  // A new machine's client details and user: from an unexpired DHCP lease,
  // this computer's own name for its own addresses, then the assumption for
  // its NetBIOS name or the first matching location, else "Guest".
  void AssignUserToMachine(CMachine& machine, DWORD address);
  // The user (want_group FALSE) or group (TRUE) of that name, or nullptr.
  // Valid only while the caller holds the user database lock.
  CFilterComponent* FindUser(const std::string& name, BOOL want_group);
  // Deletes the user, then logs off the first machine it is logged on at.
  void DeleteUserMachines(const std::string& name);
  // Removes the user from the assumptions, the locations and the database;
  // what the database's deletion returned.
  BOOL DeleteUserEverywhere(const std::string& name);
  // The Winsock redirector's client login, in clear text (level 1 at most,
  // only for a machine still at level 0) or by challenge and response
  // (level 2). Notification 72 on success.
  BOOL AuthenticateClientUser(CSession& session, const std::string& user_name,
                              const std::string& credential, const char* challenge,
                              BOOL challenge_mode);
  // The tick's walk: every machine checks its sessions, under the table's
  // lock; a machine whose check throws is removed and deleted. Engine
  // thread.
  void CheckMachineSessions();
  // The shutdown's step: every machine removed and deleted, under the
  // table's lock.
  void DeleteAllMachines();

  // ---- notifications to administrators (notifications.cpp) ----

  // Registers an administration session for notifications (once; anything
  // that is not one is ignored), or drops it.
  void AddMonitor(CSession* session);
  void RemoveMonitor(CSession* session);
  // To every monitor; one that throws is dropped and the others still get
  // it. Any thread; see engine/notifications.h for the locks.
  void BroadcastNotification(CRemoteMessage& message);
  // To the monitors running on the client machine `address`.
  void NotifyClientMonitors(DWORD address, CRemoteMessage& message);
  // To the monitors whose user belongs to "Administrators"; TRUE when one
  // took it.
  BOOL NotifyAdministrators(CRemoteMessage& message);
  void NotifyDialerStatus(const std::string& profile, DWORD line_state, const std::string& text);
  void NotifyMachineAdded(CMachine& machine);
  void NotifyMachineLevelChanged(CMachine& machine);
  void NotifyMachineRemoved(DWORD address, DWORD seconds);
  void NotifySessionAdded(CSession& session);
  void NotifySessionChanged(CSession& session);
  void NotifySessionEnded(DWORD address, DWORD session_id, const std::string& traffic);
  void NotifyAlert(const std::string& caption, const std::string& text);

  // ---- names and addresses (name_resolution.cpp) ----

  // The address of a name or dotted address, or X1SocketException 10022
  // with the text "HostnameLookupFailed" of "ErrorStrings\SocketErrors".
  DWORD ResolveHostOrThrow(const std::string& host);
  // The same, or 255.255.255.255 instead of the exception; never makes the
  // dial-up line dial.
  DWORD ResolveHost(const std::string& host);
  // TRUE while a look-up cannot make a dial-up line dial (no dialer yet).
  BOOL CanResolveWithoutDialing();
  // Whether `address` answers one ICMP echo (time-to-live 6, 2000 ms);
  // FALSE while no pinger is installed (ICMP not loaded).
  BOOL Ping(DWORD address);
  using Pinger = std::function<BOOL(DWORD address)>;
  // Installs the ICMP echo behind Ping (an empty function: none). Tests
  // install a fake one.
  void SetPinger(Pinger pinger);
  // Whether `address` is this computer's name or one of its non-dial-up
  // interfaces.
  BOOL IsOwnAddress(DWORD address);
  // Whether `local` can reach `remote` (same classful network, or a TCP
  // connect from local to remote:port that gets an answer or a time-out
  // within `wait_seconds`).
  BOOL TestRoute(DWORD local, DWORD remote, DWORD wait_seconds, UINT port);

  // ---- the tables and values of the engine ----
  CMachineTable Machines;
  // Administration sessions registered for notifications (CSession objects
  // that are CNotificationMonitors); not owned: a session leaves the list
  // before it is freed.
  CLockableList Monitors;
  CGroupMemberDatabase UserDatabase;
  CLocationArray Locations;
  // Client NetBIOS name to assumed user name.
  CLockableStringMap DHCPAssumptions;
  // The DHCP lease table: owned by address, indexed by upper-cased name and
  // hardware address.
  CLockableDWORDMap LeasesByAddress;
  CLockableMap LeasesByName;
  CLockableMap LeasesByHardwareId;
  CServiceManager ServiceManager;
  CSysInfo SysInfo;
  // The default rights that a service's right combines with.
  CRight DefaultAccessRights;
  CRight DefaultStartStopRights;
  CRight DefaultEditRights;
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
  std::mutex pinger_mu_;
  Pinger pinger_;
};

// The process's one engine; lives as long as the process, so that no
// thread still ending can reach a destroyed engine. It is the policy's
// engine and the log writer's way to the administrators from its first
// use on. The service framework (services, sessions, machines) always
// works on this one.
CTrovaneEngine& GetEngine();
