// CDialer: the gateway's Remote Access dialer. One object for the process,
// made by the composition root by its class name and installed as the
// engine's dialer link; it is a thread with a message loop and a 1000 ms
// thread timer that runs the idle hang-up pass every TimerInterval seconds
// and carries out dial and hang-up commands (WM_DIALER_COMMAND), each on a
// short-lived worker.
//
// It keeps one dial-up profile (CDialerProfile) per entry of the RAS
// phonebook, the dial-on-demand settings, the local sites that never cause
// a dial, the connections that are up and its own log ("Dialer.<date>.log"
// in the log folder, level mask LogOptions). Remote Access is loaded at run
// time (platform/os/ras.h); without it every operation does nothing.
//
// Ownership and locks: the profile map holds shared_ptr profiles, so that
// a dial worker or a dial on demand that still holds one never uses a freed
// profile after the map let it go. Locks, all re-entrant for their holder,
// outer first: the profile map (map_mu_, held by every walk, by a dial on
// demand for its whole dial and by the stop while it deletes the
// profiles), then the phonebook (phonebook_mu_), the dial-request lock
// (dial_mu_, every profile's Dialing mark), the connections
// (connections_mu_), the handle map (handles_mu_) and the workers
// (workers_mu_). The numeric settings are atomics: profiles read them on
// any thread while a configuration load writes them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dialer/dialer_host.h"
#include "dialer/dialer_profile.h"
#include "engine/dialer_link.h"
#include "engine/interface_discovery.h"
#include "foundation/thread_base.h"
#include "platform/os/append_file.h"
#include "platform/os/ras.h"

class CArchive;
class CSession;

// Dial (wParam 1) or hang up (wParam 0) a profile; lParam names the
// profile through the dialer's table of posted commands (see
// CDialer::PostDialerCommand).
inline constexpr UINT WM_DIALER_COMMAND = WM_USER + 63;

namespace dialer_log {
inline constexpr int kOrdinary = 1;
inline constexpr int kDebug = 2;
}  // namespace dialer_log

class CDialerMonitor;

class CDialer : public CThreadBase, public CDialerLink, public CDialUpLines {
  DECLARE_SERIAL(CDialer)

 public:
  using ProfilePtr = std::shared_ptr<CDialerProfile>;
  using ProfileMap = std::map<std::string, ProfilePtr>;

  // More exceptions than this within one second of the message loop make
  // the dialer ask the engine for a restart.
  static constexpr unsigned kMaxExceptionsPerSecond = 20;
  static constexpr UINT kTimerMs = 1000;

  // The engine's host (DefaultDialerHost()).
  CDialer();
  // `host` must outlive the dialer.
  explicit CDialer(CDialerHost& host);
  // Stops what still runs (thread, workers) and deletes the profiles; does
  // not unload Remote Access (StopDialer does).
  ~CDialer() noexcept override;

  // The process's dialer: the one that loaded Remote Access last (or the
  // first one made) and is not yet destroyed, or null. The RAS notifier
  // finds its profiles through it.
  static CDialer* Current();

  // ---- life cycle ----
  BOOL StartDialer() override;
  void StopDialer(DWORD timeout_ms) override;
  BOOL LoadRas();
  BOOL IsRemoteAccessPresent() override { return RasLoaded.load(); }
  // The RAS entry points while Remote Access is loaded; each answers
  // ERROR_RASMAN_CANNOT_INITIALIZE once it is not (a stop under way).
  DWORD CallRasDial(RASDIALEXTENSIONS* extensions, RASDIALPARAMS* params, BOOL with_notifier,
                    HRASCONN* connection);
  DWORD CallRasGetConnectStatus(HRASCONN connection, RASCONNSTATUS* status);
  DWORD CallRasHangUp(HRASCONN connection);

  BOOL InitInstance() override;
  int Run() override;
  int ExitInstance() override;
  BOOL OnThreadMessage(const MSG& msg) override;
  void OnTimer(WPARAM, LPARAM);
  // wParam 1 dial, 0 hang up; lParam the number PostDialerCommand gave the
  // profile's name. Any other wParam, or an unknown number, does nothing.
  void DialerCommand(WPARAM wParam, LPARAM lParam);
  BOOL PostDialerCommand(const std::string& profile, BOOL dial) override;
  // Waits up to `timeout_ms` until every dial and hang-up worker has ended.
  BOOL WaitForWorkers(DWORD timeout_ms);

  // ---- profiles ----
  void AddProfile(ProfilePtr profile);
  void DeleteProfile(const std::string& key);
  ProfilePtr FindProfile(const std::string& key);
  // The profile whose ProfileName is `entry` (case ignored), or null.
  ProfilePtr FindProfileByEntry(const std::string& entry);
  std::vector<ProfilePtr> Profiles();
  std::recursive_mutex& ProfileMapLock() { return map_mu_; }

  void RegisterConnectionHandle(HRASCONN handle, const ProfilePtr& profile);
  void UnregisterConnectionHandle(HRASCONN handle);
  ProfilePtr FindProfileByHandle(HRASCONN handle);

  // ---- connections ----
  int EnumConnectionsCount();
  std::vector<RASCONN> EnumConnections() override;
  BOOL FindConnection(const std::string& entry, RASCONN& out) override;
  BOOL GetPPPAddress(HRASCONN handle, DWORD& address);
  BOOL GetInterfaceAddress(const std::string& entry, DWORD& address) override;
  BOOL IsProfileOnLine(const std::string& entry) override;
  // The readable text of a RAS result.
  std::string RasErrorText(DWORD code, DWORD size);

  // ---- dial on demand and the phonebook ----
  void CheckDialFirst(CSession& session) override;
  BOOL CanResolveWithoutDialing() override;
  void RefreshPhonebookEntries() override;
  void SyncProfilesWithPhonebook();
  std::vector<std::string> PhonebookEntries() override;
  int GetEnableAutodial() override;
  void SetEnableAutodial(int value) override;
  BOOL GetEnableRemoteDisconnect() override { return EnableRemoteDisconnect.load(); }
  // ---- the dialer monitor ----
  void StartMonitor() override;
  void ShutdownMonitor() override;
  void RequestMonitorRescan() override;
  // A state of a dial, handed to the monitor for its broadcast (posted to
  // its thread). Any thread; nothing without a running monitor.
  void NotifyMonitor(DWORD state, DWORD error, const std::string& entry);
  // The monitor while it runs, else null; for tests.
  CDialerMonitor* MonitorForTesting() { return monitor_; }

  // ---- discovery (CDialUpLines) ----
  std::vector<DWORD> ConnectedLineAddresses() override;

  // ---- settings ----
  BOOL SaveToRegistry(const std::string& section) override;
  void LoadFromRegistry(const std::string& section) override;
  void Serialize(CArchive& ar) override;
  BOOL SerializeSettings(CArchive& ar) override {
    Serialize(ar);
    return TRUE;
  }
  std::vector<std::string> LocalSitesCopy();
  void SetLocalSites(std::vector<std::string> sites);
  void SetPrimary(const std::string& name);
  void SetSecondary(const std::string& name);
  // TimerInterval, never 0 (a 0 from any source counts as 2).
  int EffectiveTimerInterval() const;

  // ---- log ----
  void OpenLogFile() override;
  void Log(int level, const std::string& text) override;
  // printf-style, for the system's own formats.
  void LogF(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

  CDialerHost& Host() { return host_; }
  // TRUE while a stop is under way (or done): a dial must not begin.
  BOOL IsStopping() const { return stopping_.load(); }

  // A hook run first by every message the dialer thread handles, so that
  // tests can make a handler throw. Tests only.
  void SetMessageHookForTesting(std::function<void(const MSG&)> hook);

  // ---- settings (defaults of a new object) ----
  std::atomic<int> EnablePrimary{0};
  std::atomic<int> EnableSecondary{0};
  std::string Primary;    // guarded by map_mu_
  std::string Secondary;  // guarded by map_mu_
  std::atomic<int> EnableRemoteDisconnect{1};
  std::atomic<int> IdleTrafficLevel{60};
  std::atomic<int> CheckTCPConnectionsOnIdle{1};
  std::atomic<int> RasLoaded{0};
  std::atomic<int> UseSynchronousRasdial{0};
  std::atomic<int> TimerInterval{2};
  std::atomic<int> RasdialTimeout{180000};
  std::atomic<int> TimeBetweenRetries{1000};
  std::atomic<int> LoggingEnabled{1};
  std::atomic<int> LogOptions{1};

  // The tick counter of the idle pass and the end of the last pass (0 =
  // none yet); dialer thread only.
  unsigned TickCounter = 0;
  DWORD LastPassEnd = 0;

 private:
  void UnloadRas();
  void StartWorker(ProfilePtr profile, BOOL dial);
  void RunMessageHook(const MSG& msg);

  CDialerHost& host_;
  std::mutex monitor_mu_;
  CDialerMonitor* monitor_ = nullptr;  // guarded by monitor_mu_; the monitor's thread owns it
  std::recursive_mutex map_mu_;  // lock: after ChangeLock, before the registry's transaction
  ProfileMap profile_map_;
  // The stored settings of the profiles at the last stop, by key: a restart
  // gives them back to the profiles the phonebook makes again.
  std::map<std::string, ProfilePtr> kept_settings_;  // guarded by map_mu_
  std::vector<std::string> local_sites_;             // guarded by map_mu_

  std::recursive_mutex phonebook_mu_;
  std::vector<std::string> phonebook_entries_;  // guarded by phonebook_mu_

  std::recursive_mutex connections_mu_;
  std::vector<RASCONN> connections_;  // guarded by connections_mu_

  std::mutex handles_mu_;
  std::map<HRASCONN, std::weak_ptr<CDialerProfile>> handles_;

  // A dial or hang-up worker and whether its work has ended (then it only
  // waits to be joined).
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  // Joins the workers that have ended; workers_mu_ held.
  void JoinEndedWorkers();
  std::mutex workers_mu_;
  std::condition_variable workers_ended_;
  std::vector<Worker> workers_;  // guarded by workers_mu_
  // Set by the stop under workers_mu_: no worker starts after it.
  bool workers_closed_ = false;
  std::atomic<int> running_workers_{0};

  std::mutex log_mu_;
  std::shared_ptr<trovane::platform::AppendFile> log_file_;  // guarded by log_mu_

  std::mutex ras_mu_;
  trovane::platform::RasModule* ras_library_ = nullptr;  // guarded by ras_mu_
  std::atomic<PFN_RasDialA> ras_dial_{nullptr};
  std::atomic<PFN_RasEnumConnectionsA> ras_enum_connections_{nullptr};
  std::atomic<PFN_RasEnumEntriesA> ras_enum_entries_{nullptr};
  std::atomic<PFN_RasGetConnectStatusA> ras_get_connect_status_{nullptr};
  std::atomic<PFN_RasGetErrorStringA> ras_get_error_string_{nullptr};
  std::atomic<PFN_RasHangUpA> ras_hang_up_{nullptr};
  std::atomic<PFN_RasGetProjectionInfoA> ras_get_projection_info_{nullptr};

  std::atomic<unsigned> exceptions_this_second_{0};
  std::atomic<UINT_PTR> timer_id_{0};
  std::atomic<BOOL> thread_running_{FALSE};
  // Set by StopDialer until the next StartDialer: no new dial begins.
  std::atomic<BOOL> stopping_{FALSE};

  std::mutex commands_mu_;
  LPARAM last_command_ = 0;                         // guarded by commands_mu_
  std::map<LPARAM, std::string> pending_commands_;  // guarded by commands_mu_

  std::mutex hook_mu_;
  std::function<void(const MSG&)> message_hook_;  // guarded by hook_mu_

 public:
  // The dial-request lock: the test and setting of a profile's Dialing.
  std::recursive_mutex DialRequestMutex;
  // The profiles whose dial is running, for a stop that must end them.
  std::vector<std::weak_ptr<CDialerProfile>> dialing_;  // guarded by DialRequestMutex
};
