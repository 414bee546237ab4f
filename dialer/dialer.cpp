// The dialer thread: Remote Access loading, the thread's life cycle and
// message loop, the idle pass, dial and hang-up commands, the profile map
// and the connection table.
#include "dialer/dialer.h"

#include "dialer/dialer_monitor.h"

#include <chrono>
#include <cstdarg>
#include <cstring>

#include "foundation/ipv4_address.h"
#include "foundation/local_time.h"
#include "foundation/system_event_sink.h"
#include "platform/classlib/text.h"
#include "platform/os/clock.h"
#include "platform/os/directory.h"
#include "platform/os/handles.h"
#include "platform/os/sync.h"
#include "platform/os/threads.h"
#include "platform/os/timers.h"

IMPLEMENT_SERIAL(CDialer, CWinThread, 1)

namespace {

std::atomic<CDialer*> g_current{nullptr};

// A pass that takes longer than this is logged.
constexpr DWORD kSlowPassMs = 500;
constexpr DWORD kThreadEndWaitMs = 5000;

}  // namespace

CDialer::CDialer() : CDialer(DefaultDialerHost()) {}

CDialer::CDialer(CDialerHost& host) : host_(host) {
  // The one process-wide object is never deleted by its thread.
  m_bAutoDelete = FALSE;
  CDialer* none = nullptr;
  g_current.compare_exchange_strong(none, this);
}

CDialer::~CDialer() noexcept {
  try {
    ShutdownMonitor();
    if (m_nThreadID != 0) ::PostThreadMessage(m_nThreadID, WM_QUIT, 0, 0);
    if (m_hThread != nullptr) WaitForSingleObject(m_hThread, 5000);
    WaitForWorkers(5000);
  } catch (...) {
  }
  {
    std::lock_guard lock(map_mu_);
    profile_map_.clear();
    kept_settings_.clear();
  }
  CDialer* self = this;
  g_current.compare_exchange_strong(self, nullptr);
}

CDialer* CDialer::Current() { return g_current.load(); }

// ---- Remote Access ----

BOOL CDialer::LoadRas() {
  std::lock_guard lock(ras_mu_);
  if (RasLoaded) return TRUE;
  ras_library_ = trovane::platform::LoadRasModule();
  if (ras_library_ == nullptr) {
    Log(dialer_log::kOrdinary, "could not load library RASAPI32 - RAS is not installed");
    return FALSE;
  }
  trovane::platform::RasEntryPoints entries;
  const bool all = trovane::platform::LookUpRasEntryPoints(ras_library_, &entries);
  if (!all) {
    Log(dialer_log::kOrdinary,
        "Error getting process addresses in RASAPI32 - check the version of this DLL");
    return FALSE;
  }
  ras_dial_ = entries.RasDialA;
  ras_enum_connections_ = entries.RasEnumConnectionsA;
  ras_enum_entries_ = entries.RasEnumEntriesA;
  ras_get_connect_status_ = entries.RasGetConnectStatusA;
  ras_get_error_string_ = entries.RasGetErrorStringA;
  ras_hang_up_ = entries.RasHangUpA;
  ras_get_projection_info_ = entries.RasGetProjectionInfoA;
  RasLoaded = 1;
  // The dialer that has Remote Access is the one the notifier reports to.
  g_current.store(this);
  return TRUE;
}

void CDialer::UnloadRas() {
  std::lock_guard lock(ras_mu_);
  RasLoaded = 0;
  ras_dial_ = nullptr;
  ras_enum_connections_ = nullptr;
  ras_enum_entries_ = nullptr;
  ras_get_connect_status_ = nullptr;
  ras_get_error_string_ = nullptr;
  ras_hang_up_ = nullptr;
  ras_get_projection_info_ = nullptr;
  trovane::platform::FreeRasModule(ras_library_);
  ras_library_ = nullptr;
}

DWORD CDialer::CallRasDial(RASDIALEXTENSIONS* extensions, RASDIALPARAMS* params,
                           BOOL with_notifier, HRASCONN* connection) {
  PFN_RasDialA dial = ras_dial_.load();
  if (dial == nullptr) return ERROR_RASMAN_CANNOT_INITIALIZE;
  if (with_notifier) {
    return dial(extensions, nullptr, params, 1,
                reinterpret_cast<void*>(static_cast<RASDIALFUNC1>(&RasDialCallback)), connection);
  }
  return dial(extensions, nullptr, params, 0, nullptr, connection);
}

DWORD CDialer::CallRasGetConnectStatus(HRASCONN connection, RASCONNSTATUS* status) {
  PFN_RasGetConnectStatusA get = ras_get_connect_status_.load();
  if (get == nullptr) return ERROR_RASMAN_CANNOT_INITIALIZE;
  return get(connection, status);
}

DWORD CDialer::CallRasHangUp(HRASCONN connection) {
  PFN_RasHangUpA hang_up = ras_hang_up_.load();
  if (hang_up == nullptr) return ERROR_RASMAN_CANNOT_INITIALIZE;
  return hang_up(connection);
}

std::string CDialer::RasErrorText(DWORD code, DWORD size) {
  std::vector<char> buffer(size + 1, '\0');
  PFN_RasGetErrorStringA get = ras_get_error_string_.load();
  if (get != nullptr && get(code, buffer.data(), size) == 0) return std::string(buffer.data());
  return cstr::Format("Remote Access error %u.", static_cast<unsigned>(code));
}

// ---- the dialer monitor ----

void CDialer::StartMonitor() {
  std::lock_guard<std::mutex> lock(monitor_mu_);
  if (monitor_ != nullptr) return;
  auto* monitor = new CDialerMonitor(*this);
  monitor->EnsureBindings();
  monitor->ValidateBindings();
  monitor->Startup();
  monitor_ = monitor;
}

void CDialer::ShutdownMonitor() {
  CDialerMonitor* monitor = nullptr;
  {
    std::lock_guard<std::mutex> lock(monitor_mu_);
    monitor = monitor_;
    monitor_ = nullptr;
  }
  // Shutdown hands the object to its thread, which deletes it.
  if (monitor != nullptr) monitor->Shutdown();
}

void CDialer::RequestMonitorRescan() {
  std::lock_guard<std::mutex> lock(monitor_mu_);
  if (monitor_ != nullptr) monitor_->RequestRescan();
}

void CDialer::NotifyMonitor(DWORD state, DWORD error, const std::string& entry) {
  try {
    std::lock_guard<std::mutex> lock(monitor_mu_);
    if (monitor_ != nullptr) monitor_->PostState(state, error, entry);
  } catch (...) {
  }
}

// ---- life cycle ----

BOOL CDialer::StartDialer() {
  stopping_ = FALSE;
  {
    std::lock_guard lock(workers_mu_);
    workers_closed_ = false;
  }
  try {
    if (LoadRas()) {
      // A restart gives the profiles their stored settings back before the
      // phonebook decides which of them still exist.
      {
        std::lock_guard lock(map_mu_);
        for (auto& [key, kept] : kept_settings_) {
          if (profile_map_.count(key) != 0) continue;
          auto profile = std::make_shared<CDialerProfile>(kept->ProfileName, this);
          profile->CopySettingsFrom(*kept);
          profile_map_[key] = profile;
        }
        kept_settings_.clear();
      }
      RefreshPhonebookEntries();
    }
  } catch (...) {
  }
  if (m_hThread != nullptr) {
    // The previous thread was told to quit by the stop; one that has not
    // ended by now is stuck, and a second loop must not run beside it.
    if (WaitForSingleObject(m_hThread, kThreadEndWaitMs) != WAIT_OBJECT_0) {
      Log(dialer_log::kOrdinary, "Previous dialer thread has not ended - not started again");
      return FALSE;
    }
    CloseHandle(m_hThread);
    m_hThread = nullptr;
  }
  return CreateThread();
}

void CDialer::StopDialer(DWORD timeout_ms) {
  stopping_ = TRUE;
  {
    // From here the dialer thread starts no worker: one that came after the
    // wait below would outlive the stop, unjoined.
    std::lock_guard lock(workers_mu_);
    workers_closed_ = true;
  }
  const UINT_PTR timer = timer_id_.exchange(0);
  if (timer != 0) KillTimer(nullptr, timer);
  if (RasLoaded) {
    // Dials still running (workers, dials on demand) end first: no further
    // attempt, and their line is hung up by the Reset below.
    {
      std::lock_guard lock(DialRequestMutex);
      for (auto& weak : dialing_) {
        if (auto profile = weak.lock()) profile->AbortDial();
      }
    }
    if (!WaitForWorkers(timeout_ms)) {
      LogF(dialer_log::kOrdinary,
           "Dial workers did not end within %u ms - not waiting any longer",
           static_cast<unsigned>(timeout_ms));
    }
    std::lock_guard lock(map_mu_);
    kept_settings_.clear();
    for (auto& [key, profile] : profile_map_) {
      try {
        if (profile->IsOnLine()) {
          LogF(dialer_log::kOrdinary, "Hanging up profile %s\n", profile->Name.c_str());
          profile->HangUpIfDialed();
        }
        auto kept = std::make_shared<CDialerProfile>(profile->ProfileName, this);
        kept->CopySettingsFrom(*profile);
        kept_settings_[key] = kept;
      } catch (...) {
      }
    }
    profile_map_.clear();
    UnloadRas();
  }
  RasLoaded = 0;
  // Also a thread that has not reached its loop yet: the message waits.
  if (m_nThreadID != 0) ::PostThreadMessage(m_nThreadID, WM_QUIT, 0, 0);
  if (m_hThread != nullptr && WaitForSingleObject(m_hThread, timeout_ms) != WAIT_OBJECT_0) {
    LogF(dialer_log::kOrdinary, "Dialer thread did not end within %u ms - not waiting any longer",
         static_cast<unsigned>(timeout_ms));
  }
}

BOOL CDialer::InitInstance() {
  if (RasLoaded != 1) return FALSE;
  try {
    if (TimerInterval == 0) TimerInterval = 2;
    timer_id_ = SetTimer(nullptr, 0, kTimerMs, nullptr);
    thread_running_ = TRUE;
    TickCounter = 0;
    LastPassEnd = 0;
    OpenLogFile();
    Log(dialer_log::kOrdinary, "Dialer thread started");
    return TRUE;
  } catch (...) {
    Log(dialer_log::kOrdinary,
        "Caught unknown exception in CDialer::InitInstance - dialing will be disabled");
    return FALSE;
  }
}

int CDialer::ExitInstance() {
  Log(dialer_log::kOrdinary, "Dialer thread stopping");
  thread_running_ = FALSE;
  m_bAutoDelete = FALSE;
  return 0;
}

int CDialer::Run() {
  try {
    for (;;) {
      BOOL more = TRUE;
      try {
        more = PumpMessage();
      } catch (...) {
        const unsigned count = exceptions_this_second_.fetch_add(1);
        LogF(dialer_log::kOrdinary,
             "Caught unknown exception in CDialer main thread loop (%u this second)", count);
        if (count + 1 > kMaxExceptionsPerSecond) {
          Log(dialer_log::kOrdinary,
              "********* Too many exceptions in CDialer::Run - restarting thread *******");
          exceptions_this_second_ = 0;
          host_.RequestRestart();
        }
      }
      if (!more) return ExitInstance();
    }
  } catch (...) {
    return -1;
  }
}

void CDialer::SetMessageHookForTesting(std::function<void(const MSG&)> hook) {
  std::lock_guard lock(hook_mu_);
  message_hook_ = std::move(hook);
}

void CDialer::RunMessageHook(const MSG& msg) {
  std::function<void(const MSG&)> hook;
  {
    std::lock_guard lock(hook_mu_);
    hook = message_hook_;
  }
  if (hook) hook(msg);
}

BOOL CDialer::OnThreadMessage(const MSG& msg) {
  RunMessageHook(msg);
  switch (msg.message) {
    case WM_TIMER:
      OnTimer(msg.wParam, msg.lParam);
      return TRUE;
    case WM_DIALER_COMMAND:
      DialerCommand(msg.wParam, msg.lParam);
      return TRUE;
    default:
      return FALSE;
  }
}

void CDialer::OnTimer(WPARAM, LPARAM) {
  if (!RasLoaded) return;
  exceptions_this_second_ = 0;
  const unsigned tick = TickCounter++;
  const unsigned interval = static_cast<unsigned>(EffectiveTimerInterval());
  if (tick % interval != 0) return;
  const DWORD start = GetTickCount();
  if (LastPassEnd != 0 && start - LastPassEnd < interval * 500u) return;
  try {
    std::lock_guard lock(map_mu_);
    for (auto& [key, profile] : profile_map_) profile->IdleCheck();
  } catch (...) {
    Log(dialer_log::kOrdinary, "Caught unknown exception in CDialer::OnTimer part 2 - ignoring");
  }
  const DWORD end = GetTickCount();
  LastPassEnd = end == 0 ? 1 : end;
  if (end - start > kSlowPassMs) {
    LogF(dialer_log::kDebug, "Dialer took %u milliseconds to process OnTimer", end - start);
  }
}

int CDialer::EffectiveTimerInterval() const {
  const int interval = TimerInterval.load();
  return interval <= 0 ? 2 : interval;
}

// ---- commands ----

BOOL CDialer::PostDialerCommand(const std::string& profile, BOOL dial) {
  if (!thread_running_) return FALSE;
  LPARAM id;
  {
    // The name waits here, not in the message: a message the thread never
    // takes (it quits first) leaves nothing behind.
    std::lock_guard lock(commands_mu_);
    id = ++last_command_;
    pending_commands_[id] = profile;
  }
  if (!::PostThreadMessage(m_nThreadID, WM_DIALER_COMMAND, dial ? 1 : 0, id)) {
    std::lock_guard lock(commands_mu_);
    pending_commands_.erase(id);
    return FALSE;
  }
  return TRUE;
}

void CDialer::DialerCommand(WPARAM wParam, LPARAM lParam) {
  std::string name;
  {
    std::lock_guard lock(commands_mu_);
    auto it = pending_commands_.find(lParam);
    if (it == pending_commands_.end()) return;
    name = std::move(it->second);
    pending_commands_.erase(it);
  }
  if (wParam != 0 && wParam != 1) return;
  // The command names its profile: a profile deleted since it was posted
  // is simply not found, never used after it was freed.
  ProfilePtr profile = FindProfile(name);
  if (!profile) {
    LogF(dialer_log::kDebug, "No profile %s to %s", name.c_str(), wParam == 1 ? "dial" : "hang up");
    return;
  }
  StartWorker(std::move(profile), wParam == 1 ? TRUE : FALSE);
}

void CDialer::StartWorker(ProfilePtr profile, BOOL dial) {
  std::lock_guard lock(workers_mu_);
  if (workers_closed_) return;
  // Workers that have ended are joined here, so the list stays short.
  JoinEndedWorkers();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  ++running_workers_;
  std::thread thread([this, profile, dial, ended] {
    try {
      if (dial) {
        profile->Dial();
      } else {
        profile->Reset();
      }
    } catch (...) {
    }
    std::lock_guard done(workers_mu_);
    ended->store(true);
    --running_workers_;
    workers_ended_.notify_all();
  });
  workers_.push_back(Worker{std::move(thread), std::move(ended)});
}

void CDialer::JoinEndedWorkers() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->ended->load()) {
      // Its last step is to let go of workers_mu_, so the join is short.
      if (it->thread.joinable()) it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

BOOL CDialer::WaitForWorkers(DWORD timeout_ms) {
  std::unique_lock lock(workers_mu_);
  const bool all = workers_ended_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                           [this] { return running_workers_.load() == 0; });
  // The ones that ended are joined even when others still run.
  JoinEndedWorkers();
  return all ? TRUE : FALSE;
}

// ---- profiles ----

void CDialer::AddProfile(ProfilePtr profile) {
  if (!profile) return;
  std::lock_guard lock(map_mu_);
  profile_map_[profile->Name] = std::move(profile);
}

void CDialer::DeleteProfile(const std::string& key) {
  try {
    std::lock_guard lock(map_mu_);
    profile_map_.erase(key);
  } catch (...) {
  }
}

CDialer::ProfilePtr CDialer::FindProfile(const std::string& key) {
  std::lock_guard lock(map_mu_);
  auto it = profile_map_.find(key);
  return it == profile_map_.end() ? nullptr : it->second;
}

CDialer::ProfilePtr CDialer::FindProfileByEntry(const std::string& entry) {
  std::lock_guard lock(map_mu_);
  for (auto& [key, profile] : profile_map_) {
    if (cstr::EqualsNoCase(profile->ProfileName, entry)) return profile;
  }
  return nullptr;
}

std::vector<CDialer::ProfilePtr> CDialer::Profiles() {
  std::lock_guard lock(map_mu_);
  std::vector<ProfilePtr> list;
  for (auto& [key, profile] : profile_map_) list.push_back(profile);
  return list;
}

void CDialer::RegisterConnectionHandle(HRASCONN handle, const ProfilePtr& profile) {
  std::lock_guard lock(handles_mu_);
  handles_[handle] = profile;
}

void CDialer::UnregisterConnectionHandle(HRASCONN handle) {
  std::lock_guard lock(handles_mu_);
  handles_.erase(handle);
}

CDialer::ProfilePtr CDialer::FindProfileByHandle(HRASCONN handle) {
  std::lock_guard lock(handles_mu_);
  auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : it->second.lock();
}

// ---- connections ----

int CDialer::EnumConnectionsCount() {
  std::lock_guard lock(connections_mu_);
  connections_.clear();
  if (!RasLoaded) return 0;
  try {
    PFN_RasEnumConnectionsA enumerate = ras_enum_connections_.load();
    if (enumerate == nullptr) return 0;
    std::vector<RASCONN> records(1);
    std::memset(records.data(), 0, sizeof(RASCONN));
    records[0].dwSize = sizeof(RASCONN);
    DWORD bytes = sizeof(RASCONN);
    DWORD count = 0;
    DWORD result = enumerate(records.data(), &bytes, &count);
    if (result == ERROR_BUFFER_TOO_SMALL) {
      records.assign(bytes / sizeof(RASCONN), RASCONN{});
      if (records.empty()) return 0;
      records[0].dwSize = sizeof(RASCONN);
      result = enumerate(records.data(), &bytes, &count);
      if (result != 0) {
        LogF(dialer_log::kOrdinary,
             "RasEnumConnections returned error %u in CDialer::EnumConnections() - returning 0",
             static_cast<unsigned>(result));
        return 0;
      }
    } else if (result == ERROR_NOT_ENOUGH_MEMORY) {
      Log(dialer_log::kOrdinary, "Not enough memory to enum connections in CDialer::EnumConnections()");
      return 0;
    } else if (result != 0) {
      LogF(dialer_log::kOrdinary, "Error in RasEnumConnections (code %u) returning 0",
           static_cast<unsigned>(result));
      return 0;
    }
    count = std::min<DWORD>(count, static_cast<DWORD>(records.size()));
    connections_.assign(records.begin(), records.begin() + count);
    return static_cast<int>(count);
  } catch (...) {
    Log(dialer_log::kOrdinary, "Caught unknown exception in CDialer::EnumConnections");
    return 0;
  }
}

std::vector<RASCONN> CDialer::EnumConnections() {
  std::lock_guard lock(connections_mu_);
  EnumConnectionsCount();
  return connections_;
}

BOOL CDialer::FindConnection(const std::string& entry, RASCONN& out) {
  if (!RasLoaded) return FALSE;
  std::lock_guard lock(connections_mu_);
  EnumConnectionsCount();
  for (const RASCONN& c : connections_) {
    if (cstr::EqualsNoCase(RasText(c.szEntryName), entry)) {
      out = c;
      return TRUE;
    }
  }
  return FALSE;
}

BOOL CDialer::GetPPPAddress(HRASCONN handle, DWORD& address) {
  PFN_RasGetProjectionInfoA get = ras_get_projection_info_.load();
  if (get == nullptr) return FALSE;
  RASPPPIP ip;
  std::memset(&ip, 0, sizeof ip);
  ip.dwSize = sizeof ip;
  DWORD bytes = sizeof ip;
  const DWORD result = get(handle, RASP_PppIp, &ip, &bytes);
  if (result != 0) {
    LogF(dialer_log::kOrdinary, "Could not get PPP projection info - result %u",
         static_cast<unsigned>(result));
    return FALSE;
  }
  address = ParseDottedQuad(RasText(ip.szIpAddress).c_str());
  return TRUE;
}

BOOL CDialer::GetInterfaceAddress(const std::string& entry, DWORD& address) {
  if (!RasLoaded) return FALSE;
  {
    std::lock_guard lock(map_mu_);
    for (auto& [key, profile] : profile_map_) {
      if (!cstr::EqualsNoCase(profile->ProfileName, entry)) continue;
      if (!profile->IsOnLine()) return FALSE;
      return profile->GetAddress(address);
    }
  }
  RASCONN connection;
  if (!FindConnection(entry, connection)) return FALSE;
  return GetPPPAddress(connection.hrasconn, address);
}

BOOL CDialer::IsProfileOnLine(const std::string& entry) {
  if (!RasLoaded) return FALSE;
  std::lock_guard lock(map_mu_);
  for (auto& [key, profile] : profile_map_) {
    if (cstr::EqualsNoCase(profile->ProfileName, entry)) return profile->IsOnLine();
  }
  return FALSE;
}

std::vector<DWORD> CDialer::ConnectedLineAddresses() {
  std::vector<DWORD> addresses;
  for (const RASCONN& c : EnumConnections()) {
    DWORD address = 0;
    if (GetPPPAddress(c.hrasconn, address)) addresses.push_back(address);
  }
  return addresses;
}

// ---- log ----

void CDialer::OpenLogFile() {
  std::shared_ptr<trovane::platform::AppendFile> file;
  try {
    if (LoggingEnabled) {
      const std::string dir = host_.LogDirectory();
      CreateDirectory(dir.c_str(), nullptr);  // usually there already
      const std::string path = dir + "/Dialer." + GetLocalNow().Format("%d%b%y") + ".log";
      file = trovane::platform::AppendFile::Open(path);
      if (!file) LoggingEnabled = 0;
    }
  } catch (...) {
    file.reset();
    LoggingEnabled = 0;
  }
  std::lock_guard lock(log_mu_);
  log_file_ = std::move(file);
}

void CDialer::Log(int level, const std::string& text) {
  std::shared_ptr<trovane::platform::AppendFile> file;
  {
    std::lock_guard lock(log_mu_);
    file = log_file_;
  }
  if (!file || (LogOptions.load() & level) == 0) return;
  if (level != dialer_log::kOrdinary && level != dialer_log::kDebug) return;
  host_.WriteLogLine(file, GetLocalNow().Format("%c"), level == dialer_log::kDebug, text);
}

void CDialer::LogF(int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = cstr::FormatV(format, args);
  va_end(args);
  Log(level, text);
}
