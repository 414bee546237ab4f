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
#include <vector>

#include "engine/consumer_adv_opt.h"
#include "engine/engine_owners.h"
#include "engine/log_manager.h"
#include "engine/machine.h"
#include "engine/service_manager.h"
#include "engine/sys_info.h"
#include "foundation/language_dll.h"
#include "foundation/lockable_containers.h"
#include "foundation/thread_base.h"
#include "platform/os/file.h"
#include "platform/os/icmp.h"
#include "platform/os/win_types.h"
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
  // Copies the committed configuration from the registry store's
  // write-ahead log into registry.db, so that registry.db alone holds it
  // (for a backup, and against a lost log): after every whole save and at
  // a clean stop. Any thread outside a registry transaction.
  void CheckpointConfiguration();

  // ---- the configuration tree (configuration.cpp) ----

  // One of the twelve rights the configuration holds, with its section,
  // type and the string-table text it gets when it has no description.
  struct ConfiguredRight {
    CRight* right;
    const char* section;
    int type;
    UINT text_id;
  };
  // The twelve, in their load and save order (the reserved right of type
  // 11 is not one of them: nothing loads, saves or consults it).
  std::vector<ConfiguredRight> ConfiguredRights();

  // Reads every section of the tree in its fixed order: the installation
  // choice of "Setup", then history, dialer, scheduler (the owners'
  // hooks), users and groups, cache, locations, DHCP assumptions, the
  // rights, the values of "Settings", the services (with the default
  // services when "InstallProxies" was set), the leases,
  // "RedirectPrivateIP" and the consumer options. A step that throws ends
  // the load; what was loaded before it stays. Tables are not emptied
  // first: each owner's load decides how it merges. The thread that loads.
  void LoadConfigurationSections();
  // Writes every section in the save order (history, dialer, scheduler,
  // locations, DHCP assumptions, users and groups, cache, services, the
  // rights, "Settings", the leases, the consumer options). Throws what a
  // step threw; SaveConfiguration handles it.
  void SaveConfigurationSections();
  // Gives each of the twelve rights that has no description its type, its
  // text and its first recipient ("Everyone" for the default access right,
  // the group "Administrators" for the others). Start-up, engine thread.
  void EnsureDefaultRights();
  // Creates the services that "Setup" asks for, each by its class name,
  // and adds them to the service manager. A class this program does not
  // have is skipped, as is a service whose name is taken already. Called by
  // the load when "InstallProxies" was set.
  void InstallDefaultServices();
  // Closes "Debug.log" and, while EnableDebugLogging is set, opens it again
  // at its end (in the current directory, the home folder); a file that
  // cannot be opened turns EnableDebugLogging off. Administration threads.
  void OpenDebugLog();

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
  // FALSE: without a dialer no profile is on line.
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
  // Runs in AllocateMachine on every new machine once it is in the table
  // and has its user, before notification 71; a test's hook throws to make
  // the allocation fail there. An empty function (the default): nothing.
  using MachineAllocationHook = std::function<void(CMachine& machine)>;
  void SetMachineAllocationHookForTesting(MachineAllocationHook hook);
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
  // Blocking calls of session and service threads; the engine thread makes
  // them only during start-up (discovery). None throws except
  // ResolveHostOrThrow and EnsureConnection.

  // The address of a name or dotted address (the name cache first, then the
  // system's resolver, whose answer is cached), or X1SocketException 10022
  // with the text "HostnameLookupFailed" of "ErrorStrings\SocketErrors",
  // its "%s" filled with the name. May make a dial-up line dial.
  DWORD ResolveHostOrThrow(const std::string& host);
  // The same, or 255.255.255.255 instead of the exception; never makes the
  // dial-up line dial: without a cached answer it asks the resolver only
  // while CanResolveWithoutDialing.
  DWORD ResolveHost(const std::string& host);
  // TRUE while a look-up cannot make a dial-up line dial (always, without a
  // dialer).
  BOOL CanResolveWithoutDialing();
  // Opens the ICMP echo behind Ping; one that cannot be opened leaves ping
  // unavailable and posts system event 7. Engine thread, at start-up.
  void LoadIcmp();
  // Drops the ICMP echo; Ping answers FALSE from then on.
  void FreeIcmp();
  // Whether `address` answers one ICMP echo (time-to-live 6, 2000 ms);
  // FALSE while ICMP is not loaded.
  BOOL Ping(DWORD address);
  // Installs the ICMP echo behind Ping (nullptr: none). Tests install a fake.
  void SetIcmp(std::shared_ptr<trovane::platform::IcmpEcho> icmp);
  // What LoadIcmp opens: the system's echo unless a test installs another
  // opener (an empty function restores the system's).
  using IcmpOpener = std::function<std::unique_ptr<trovane::platform::IcmpEcho>()>;
  void SetIcmpOpener(IcmpOpener opener);
  using Pinger = std::function<BOOL(DWORD address)>;
  // Installs a function as the ICMP echo behind Ping (an empty function:
  // none). Tests.
  void SetPinger(Pinger pinger);
  // Whether `address` is this computer's name or one of its non-dial-up
  // interfaces.
  BOOL IsOwnAddress(DWORD address);
  // Whether `local` can reach `remote` (same classful network, or a TCP
  // connect from local to remote:port that gets an answer or a time-out
  // within `wait_seconds`). A connect that fails at once for any other
  // reason (no route, an unreachable or prohibited route) finds no path.
  BOOL TestRoute(DWORD local, DWORD remote, DWORD wait_seconds, UINT port);
  // The local address to use towards `destination`: with a port, the one
  // the system's routing picks (learnt from a connected UDP socket, which
  // sends nothing); else an available interface of a type in `mask` (a set
  // of CInterface types) in the destination's classful network, the only
  // candidate of the destination's privateness, or the first candidate
  // whose route probe answers. FALSE when none fits.
  BOOL GetLocalAddressFor(DWORD destination, UINT port, DWORD& out, int mask);
  // The same for a dotted address or a name (ResolveHost; FALSE when it
  // does not resolve).
  BOOL GetLocalAddressForHost(const std::string& host, UINT port, DWORD& out, int mask);
  // Dial on demand for a session about to connect out: DialPending is set
  // while the dialer brings the line up, then the session's idle time
  // restarts. The dialer's X1SocketException reaches the caller with the
  // same code and text; anything else it throws is swallowed.
  void EnsureConnection(CSession& session);
  // What EnsureConnection asks of the dialer (an empty function: the line
  // is always up). Installed by the dialer and by tests.
  using DialOnDemand = std::function<void(CSession& session)>;
  void SetDialOnDemand(DialOnDemand dial);

  // ---- interface discovery (interface_discovery.cpp) ----

  // Rebuilds the interface map: 127.0.0.1, the addresses of
  // "Settings\Interfaces", every IPv4 address of an up non-loopback
  // interface, less the addresses connected dial-up lines hold, then the
  // phonebook entries; marks adapters and external addresses (see the
  // .cpp). Swallows every failure: what was added before it stays. Engine
  // thread, at start-up.
  void DiscoverInterfaces();
  // Appends the dotted addresses of the machine's network cards.
  void GetAdapterAddresses(std::vector<std::string>& list);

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
  // The system rights, which answer the administrative commands.
  CRight UserAddRights;
  CRight ServiceAddRights;
  CRight ActivityMonitorRights;
  CRight ActivityControlRights;
  CRight PolicyEditRights;
  CRight DialerEditRights;
  CRight CacheManagementRights;
  CRight ShutdownRights;
  // Type 11: held only so that the rights travel to the administration
  // program as thirteen images in type order.
  CRight ReservedRights;
  CRight SchedulerRights;
  CConsumerAdvOpt ConsumerOptions;
  // "Debug.log" while it is open (OpenDebugLog); nothing is written into
  // it.
  std::unique_ptr<CFile> DebugLogFile;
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
  // Discovery's external flags of the map's public entries.
  void MarkExternalInterfaces();
  // The start-up steps in order; an exception ends them and is reported.
  void RunStartup();
  // Carries the previous generation's tree ("Trovane 2") into the current
  // one and loads and saves it there.
  void MigratePreviousGeneration();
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
  // Guards the seams: icmp_, icmp_opener_, dial_on_demand_ and
  // machine_allocation_hook_.
  std::mutex icmp_mu_;
  std::shared_ptr<trovane::platform::IcmpEcho> icmp_;
  IcmpOpener icmp_opener_;
  DialOnDemand dial_on_demand_;
  MachineAllocationHook machine_allocation_hook_;
};

// The process's one engine; lives as long as the process, so that no
// thread still ending can reach a destroyed engine. It is the policy's
// engine and the log writer's way to the administrators from its first
// use on. The service framework (services, sessions, machines) always
// works on this one.
CTrovaneEngine& GetEngine();
