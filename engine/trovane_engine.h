// CTrovaneEngine: the one engine object of the process, a thread that owns
// every long-lived table of the gateway, runs its start-up in full order,
// delivers every socket notification through its message loop, ticks the
// housekeeping every two seconds and shuts the gateway down in order.
//
// It is the composition of named parts, each with its own header, threads
// and locks: the machine table (CClientMachines, engine_machines.h), the
// notifier and its monitor list (CNotifier, notifications.h), the network
// questions (CNetworkQuestions, name_resolution.h), the interface map
// (CInterfaceMap, interface_discovery.h) and the configuration tree
// (CConfigurationTree, configuration.h). The methods the rest of the
// gateway calls on the engine forward to them. The DHCP lease table and
// the owners still to come are objects of their own, made and wired by
// the composition root (engine_service.cpp).
//
// The tables held here are guarded each by its own lock (the lockable
// containers); the engine thread owns the timer and the tick counters.
//
// Lock order of the whole engine, outer first: a thread that holds one
// takes only those below it.
//   the whole save's named mutex "TrovaneEngineStarted" (a save waits its
//     turn behind another for a bounded time and is skipped once the
//     shutdown has begun; the shutdown takes it for good)
//   the service map's ChangeLock (a start, stop, load or removal of what
//     runs; its waits for service threads have deadlines)
//   a console's dialer upload (one at a time: stored from a fresh copy,
//     then taken by the dialer)
//   the dialer's profile map, then its phonebook, dial-request or
//     connections mutex
//   the registry's write transaction (RegistryTransaction): begun before
//     every lock below and never while one is held; a whole save writes
//     each owner's sections under its lock into a private copy in memory and begins
//     it with no lock held (WriteRegistryStaged)
//   the service map, then a service's bindings, interfaces and log file
//   the schedule (CScheduler::EventMap), then an event's actions: held only
//     to copy or change the events, never across an action or a wait
//   a right's recipient list; or a port-mapping target list; or the machine
//     table, then a machine
//   the user database, then a group's mutex
// Chains of their own, never nested with the above: the DHCP scopes, then
// the reservations, then the engine's lease table; the cache map, then its
// index file; the log writer's pending system events, then the monitor
// list, then one administration session's queue. A socket's lock (the
// socket layer's) is the innermost of all.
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

#include "engine/configuration.h"
#include "engine/consumer_adv_opt.h"
#include "engine/dhcp_lease_table.h"
#include "engine/engine_machines.h"
#include "engine/engine_owners.h"
#include "engine/interface_discovery.h"
#include "engine/log_manager.h"
#include "engine/machine.h"
#include "engine/name_resolution.h"
#include "engine/notifications.h"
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
  // How long a second Shutdown waits for the first one to end.
  static constexpr DWORD kSecondStopWaitMs = 60000;
  static constexpr DWORD kStartupWaitMs = 60000;
  static constexpr UINT kTimerMs = 2000;
  // A tick that comes sooner than this after the end of the previous one is
  // skipped.
  static constexpr DWORD kMinTickSpacingMs = 1000;

  // The process's owners, log writer and lease table (the composition
  // root's).
  CTrovaneEngine();
  // Each must outlive the engine's thread.
  CTrovaneEngine(CEngineOwners& owners, CLogManager& log, CDhcpLeaseTable& leases);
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
  // Shutdown(TRUE) on a thread of its own, as a stop from the service shell
  // runs; returns at once. For a caller that is itself one of the threads
  // the shutdown waits for (an administration session).
  void ShutdownFromOwnThread();

  // The housekeeping tick (WM_TIMER with TimerId) and the dialer restart
  // (WM_RESTART_DIALER); engine thread.
  void OnTimer(WPARAM timer_id, LPARAM);
  void OnRestartDialer(WPARAM, LPARAM);
  // The users' accounting values; exceptions are swallowed.
  void SaveUserDatabase();

  // ---- the configuration tree (CConfigurationTree, configuration.h) ----
  void LoadConfiguration() { configuration_.LoadConfiguration(); }
  BOOL SaveConfiguration() { return configuration_.SaveConfiguration(); }
  BOOL IsAutoSaveEnabled() const { return AutoSaveChanges; }
  void CheckpointConfiguration() { configuration_.CheckpointConfiguration(); }
  using ConfiguredRight = CConfigurationTree::ConfiguredRight;
  std::vector<ConfiguredRight> ConfiguredRights() { return configuration_.ConfiguredRights(); }
  void LoadConfigurationSections() { configuration_.LoadConfigurationSections(); }
  void SaveConfigurationSections() { configuration_.SaveConfigurationSections(); }
  void EnsureDefaultRights() { configuration_.EnsureDefaultRights(); }
  void InstallDefaultServices() { configuration_.InstallDefaultServices(); }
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
  // The parts, and the lease table the composition root gave the engine.
  CClientMachines& ClientMachines() { return machines_; }
  CNotifier& Notifier() { return notifier_; }
  CNetworkQuestions& Network() { return network_; }
  CInterfaceMap& InterfaceMap() { return interfaces_; }
  CConfigurationTree& Configuration() { return configuration_; }
  CDhcpLeaseTable& Leases() { return leases_; }
  // The process's one history table (its settings are the "HistoryDB"
  // section of the configuration).
  CHistoryDatabase& HistoryDatabase();

  // ---- CPolicyEngine ----
  CGroupMemberDatabase& GetUserDatabase() override { return UserDatabase; }
  // The default access, start/stop and edit rights (types 0 to 2).
  CRight* GetDefaultRight(int right_type) override;
  // The dialer's answer (dialer_link.h); FALSE without a dialer.
  BOOL IsProfileOnLine(const std::string& profile) override;

  // ---- client machines (CClientMachines, engine_machines.h) ----
  BOOL AllocateMachine(CSession& session) { return machines_.AllocateMachine(session); }
  void ReleaseMachine(DWORD address) { machines_.ReleaseMachine(address); }
  using MachineAllocationHook = CClientMachines::MachineAllocationHook;
  void SetMachineAllocationHookForTesting(MachineAllocationHook hook) {
    machines_.SetMachineAllocationHookForTesting(std::move(hook));
  }
  void AssignUserToMachine(CMachine& machine, DWORD address) {
    machines_.AssignUserToMachine(machine, address);
  }
  CFilterComponent* FindUser(const std::string& name, BOOL want_group) {
    return machines_.FindUser(name, want_group);
  }
  BOOL DeleteUserMachines(const std::string& name) { return machines_.DeleteUserMachines(name); }
  void LogOffUserMachine(const std::string& name) { machines_.LogOffUserMachine(name); }
  CGroupMemberDatabase::MemberDeletion DeleteMemberEverywhere(const std::string& name,
                                                              const CRuntimeClass* kind) {
    return machines_.DeleteMemberEverywhere(name, kind);
  }
  BOOL DeleteUserEverywhere(const std::string& name) {
    return machines_.DeleteUserEverywhere(name);
  }
  BOOL AuthenticateClientUser(CSession& session, const std::string& user_name,
                              const std::string& credential, const char* challenge,
                              BOOL challenge_mode) {
    return machines_.AuthenticateClientUser(session, user_name, credential, challenge,
                                            challenge_mode);
  }
  void CheckMachineSessions() { machines_.CheckMachineSessions(); }
  void DeleteAllMachines() { machines_.DeleteAllMachines(); }
  CMachineTable& Machines() { return machines_.Machines; }

  // ---- notifications to administrators (CNotifier, notifications.h) ----
  void AddMonitor(CSession* session) { notifier_.AddMonitor(session); }
  void RemoveMonitor(CSession* session) { notifier_.RemoveMonitor(session); }
  void BroadcastNotification(CRemoteMessage& message) { notifier_.BroadcastNotification(message); }
  void NotifyClientMonitors(DWORD address, CRemoteMessage& message) {
    notifier_.NotifyClientMonitors(address, message);
  }
  BOOL NotifyAdministrators(CRemoteMessage& message) {
    return notifier_.NotifyAdministrators(message);
  }
  void NotifyDialerStatus(const std::string& profile, DWORD line_state, const std::string& text) {
    notifier_.NotifyDialerStatus(profile, line_state, text);
  }
  void NotifyMachineAdded(CMachine& machine) { notifier_.NotifyMachineAdded(machine); }
  void NotifyMachineLevelChanged(CMachine& machine) {
    notifier_.NotifyMachineLevelChanged(machine);
  }
  void NotifyMachineRemoved(DWORD address, DWORD seconds) {
    notifier_.NotifyMachineRemoved(address, seconds);
  }
  void NotifySessionAdded(CSession& session) { notifier_.NotifySessionAdded(session); }
  void NotifySessionChanged(CSession& session) { notifier_.NotifySessionChanged(session); }
  void NotifySessionEnded(DWORD address, DWORD session_id, const std::string& traffic) {
    notifier_.NotifySessionEnded(address, session_id, traffic);
  }
  BOOL HasMonitors() { return notifier_.HasMonitors(); }
  void NotifyAlert(const std::string& caption, const std::string& text) {
    notifier_.NotifyAlert(caption, text);
  }
  CLockableList& Monitors() { return notifier_.Monitors; }

  // ---- names and addresses (CNetworkQuestions, name_resolution.h) ----
  DWORD ResolveHostOrThrow(const std::string& host) { return network_.ResolveHostOrThrow(host); }
  DWORD ResolveHost(const std::string& host) { return network_.ResolveHost(host); }
  BOOL CanResolveWithoutDialing() { return network_.CanResolveWithoutDialing(); }
  void LoadIcmp() { network_.LoadIcmp(); }
  void FreeIcmp() { network_.FreeIcmp(); }
  BOOL Ping(DWORD address) { return network_.Ping(address); }
  void SetIcmpSource(trovane::platform::IcmpSource* source) { network_.SetIcmpSource(source); }
  BOOL IsOwnAddress(DWORD address) { return network_.IsOwnAddress(address); }
  BOOL TestRoute(DWORD local, DWORD remote, DWORD wait_seconds, UINT port) {
    return network_.TestRoute(local, remote, wait_seconds, port);
  }
  BOOL GetLocalAddressFor(DWORD destination, UINT port, DWORD& out, int mask) {
    return network_.GetLocalAddressFor(destination, port, out, mask);
  }
  BOOL GetLocalAddressForHost(const std::string& host, UINT port, DWORD& out, int mask) {
    return network_.GetLocalAddressForHost(host, port, out, mask);
  }
  void EnsureConnection(CSession& session) { network_.EnsureConnection(session); }
  using DialOnDemand = CNetworkQuestions::DialOnDemand;
  void SetDialOnDemand(DialOnDemand dial) { network_.SetDialOnDemand(std::move(dial)); }

  // ---- interface discovery (CInterfaceMap, interface_discovery.h) ----
  void DiscoverInterfaces() { interfaces_.DiscoverInterfaces(); }
  void GetAdapterAddresses(std::vector<std::string>& list) {
    interfaces_.GetAdapterAddresses(list);
  }
  BOOL HasMultipleInterfaces() const { return interfaces_.HasMultipleInterfaces(); }

  // ---- the tables and values of the engine ----
  CGroupMemberDatabase UserDatabase;  // lock: after the recipient lists and machines
  CLocationArray Locations;
  // Client NetBIOS name to assumed user name.
  CLockableStringMap DHCPAssumptions;
  CServiceManager ServiceManager;  // ChangeLock first of all; its map after the registry's
                                  // transaction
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
  // it. Two consoles may send their options at once: the file is closed
  // and opened again under DebugLogMutex.
  std::unique_ptr<CFile> DebugLogFile;
  std::mutex DebugLogMutex;
  UINT_PTR TimerId = 0;
  std::atomic<BOOL> Quitting{FALSE};
  std::unique_ptr<CLanguageDLL> LanguageDLL;
  // Read by session threads while a reload may write it.
  std::atomic<int> DownstreamSOCKSConnectTimeout{0};
  // Written by a reload while consoles read it.
  std::atomic<BOOL> AutoSaveChanges{FALSE};
  int RedirectPrivateIP = 0;

  // Ticks processed, and the tick count at the end of the last processed
  // one (0 before the first). Engine thread only.
  int TickCount = 0;
  DWORD LastTickEnd = 0;

 private:
  // The start-up steps in order; an exception ends them and is reported.
  void RunStartup();
  // Shares the process's descriptors out among the clients by the
  // "ClientDescriptorShare" setting and says so in the event log.
  void ApplyDescriptorShares();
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
  CDhcpLeaseTable& leases_;

  // The parts, made after the tables they reach and destroyed before them.
  CNotifier notifier_;
  CNetworkQuestions network_;
  CInterfaceMap interfaces_;
  CClientMachines machines_;
  CConfigurationTree configuration_;
};

// An entry of the engine service's own event source with one text. Any
// thread.
void LogEngineEvent(WORD type, const std::string& text);

// The process's one engine, made and wired by the composition root
// (engine_service.cpp); lives as long as the process, so that no
// thread still ending can reach a destroyed engine. It is the policy's
// engine and the log writer's way to the administrators from its first
// use on. The service framework (services, sessions, machines) always
// works on this one.
CTrovaneEngine& GetEngine();
