#include "platform/os/ras_simulator.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

namespace trovane::platform {

namespace {

// Process-wide, so that no two connections of the process ever share a
// value, even across lines installed one after another.
std::atomic<DWORD> g_next_handle{0x00010000};

HRASCONN NewHandle() {
  for (;;) {
    const DWORD h = g_next_handle.fetch_add(1);
    if (h != 0) return h;
  }
}

}  // namespace

std::vector<RASCONNSTATE> RasSimulator::DefaultStates() {
  return {RASCS_OpenPort,          RASCS_PortOpened,   RASCS_ConnectDevice, RASCS_DeviceConnected,
          RASCS_AllDevicesConnected, RASCS_Authenticate, RASCS_AuthProject,   RASCS_Authenticated};
}

RasSimulator::~RasSimulator() {
  std::vector<std::thread> walkers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    walkers.swap(walkers_);
  }
  changed_.notify_all();
  for (std::thread& t : walkers) t.join();
}

void RasSimulator::AddEntry(const std::string& name, const std::string& device_type,
                            const std::string& device_name) {
  std::lock_guard lock(mu_);
  for (Entry& e : phonebook_) {
    if (e.name == name) {
      e.device_type = device_type;
      e.device_name = device_name;
      return;
    }
  }
  phonebook_.push_back({name, device_type, device_name});
}

bool RasSimulator::RenameEntry(const std::string& old_name, const std::string& new_name) {
  std::lock_guard lock(mu_);
  auto named = [](const std::string& n) { return [&n](const Entry& e) { return e.name == n; }; };
  if (std::any_of(phonebook_.begin(), phonebook_.end(), named(new_name))) return false;
  auto it = std::find_if(phonebook_.begin(), phonebook_.end(), named(old_name));
  if (it == phonebook_.end()) return false;
  it->name = new_name;
  return true;
}

bool RasSimulator::RemoveEntry(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(phonebook_.begin(), phonebook_.end(), [&](const Entry& e) { return e.name == name; });
  if (it == phonebook_.end()) return false;
  phonebook_.erase(it);
  return true;
}

std::vector<std::string> RasSimulator::Entries() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> names;
  for (const Entry& e : phonebook_) names.push_back(e.name);
  return names;
}

void RasSimulator::SetDialScript(const std::string& entry, const DialScript& script) {
  std::lock_guard lock(mu_);
  scripts_[entry] = script;
}

void RasSimulator::QueueDialScript(const std::string& entry, const DialScript& script) {
  std::lock_guard lock(mu_);
  queued_[entry].push_back(script);
}

HRASCONN RasSimulator::ConnectFromOutside(const std::string& entry, const std::string& ppp_address) {
  auto c = std::make_shared<Connection>();
  c->handle = NewHandle();
  c->entry = entry;
  c->device_type = "modem";
  c->device_name = "Simulated Modem";
  c->state = RASCS_Connected;
  c->ppp_address = ppp_address;
  c->server_address = "10.64.0.1";
  std::lock_guard lock(mu_);
  for (const Entry& e : phonebook_) {
    if (e.name == entry) {
      c->device_type = e.device_type;
      c->device_name = e.device_name;
    }
  }
  connections_[c->handle] = c;
  return c->handle;
}

bool RasSimulator::DropLine(HRASCONN connection, DWORD error) {
  {
    std::lock_guard lock(mu_);
    auto c = FindLocked(connection);
    if (!c) return false;
    c->state = RASCS_Disconnected;
    c->error = error;
  }
  changed_.notify_all();
  return true;
}

void RasSimulator::SetHangUpDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  hang_up_delay_ = delay;
}

void RasSimulator::HideEntryPoint(const std::string& name) {
  std::lock_guard lock(mu_);
  hidden_.insert(name);
}

bool RasSimulator::IsEntryPointHidden(const std::string& name) const {
  std::lock_guard lock(mu_);
  return hidden_.count(name) != 0;
}

std::vector<RasSimulator::DialRecord> RasSimulator::Dials() const {
  std::lock_guard lock(mu_);
  return dials_;
}

std::size_t RasSimulator::LiveConnections() const {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(), [&](const auto& kv) {
    return !kv.second->hung_up || now < kv.second->gone_at;
  }));
}

int RasSimulator::HangUps() const {
  std::lock_guard lock(mu_);
  return hang_ups_;
}

std::shared_ptr<RasSimulator::Connection> RasSimulator::FindLocked(HRASCONN handle) {
  ReapLocked();
  auto it = connections_.find(handle);
  return it == connections_.end() ? nullptr : it->second;
}

void RasSimulator::ReapLocked() {
  const auto now = Clock::now();
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->second->hung_up && now >= it->second->gone_at) {
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

DWORD RasSimulator::Dial(RASDIALEXTENSIONS* extensions, const char* phonebook, RASDIALPARAMS* params,
                         DWORD notifier_type, void* notifier, HRASCONN* connection) {
  if (params == nullptr || connection == nullptr) return ERROR_INVALID_PARAMETER;
  if (params->dwSize != sizeof(RASDIALPARAMS)) return ERROR_INVALID_SIZE;
  if (extensions != nullptr && extensions->dwSize != sizeof(RASDIALEXTENSIONS)) return ERROR_INVALID_SIZE;
  if (notifier != nullptr && notifier_type != 1) return ERROR_INVALID_PARAMETER;
  // Only the default phonebook exists on this line.
  if (phonebook != nullptr) return ERROR_CANNOT_OPEN_PHONEBOOK;

  DialRecord record;
  record.entry = RasText(params->szEntryName);
  record.phone_number = RasText(params->szPhoneNumber);
  record.callback_number = RasText(params->szCallbackNumber);
  record.user_name = RasText(params->szUserName);
  record.password = RasText(params->szPassword);
  record.domain = RasText(params->szDomain);
  record.options = extensions ? extensions->dwfOptions : 0;
  record.asynchronous = notifier != nullptr;

  auto c = std::make_shared<Connection>();
  DialScript script;
  {
    std::lock_guard lock(mu_);
    auto entry = std::find_if(phonebook_.begin(), phonebook_.end(),
                              [&](const Entry& e) { return e.name == record.entry; });
    if (entry == phonebook_.end()) {
      dials_.push_back(record);
      return ERROR_CANNOT_FIND_PHONEBOOK_ENTRY;
    }
    auto q = queued_.find(record.entry);
    if (q != queued_.end() && !q->second.empty()) {
      script = q->second.front();
      q->second.erase(q->second.begin());
    } else if (auto s = scripts_.find(record.entry); s != scripts_.end()) {
      script = s->second;
    }
    c->entry = record.entry;
    c->device_type = entry->device_type;
    c->device_name = entry->device_name;
    c->ppp_address = script.ppp_address;
    c->server_address = script.server_address;
    if (script.immediate_error != 0) {
      if (script.handle_on_immediate_error) {
        c->handle = NewHandle();
        c->error = script.immediate_error;
        connections_[c->handle] = c;
        *connection = c->handle;
      }
      record.connection = c->handle;
      dials_.push_back(record);
      return script.immediate_error;
    }
    c->handle = NewHandle();
    connections_[c->handle] = c;
    *connection = c->handle;
    record.connection = c->handle;
    dials_.push_back(record);
    if (notifier != nullptr) {
      walkers_.emplace_back([this, c, script, notifier] { Walk(c, script, reinterpret_cast<RASDIALFUNC1>(notifier)); });
      return 0;
    }
  }
  return Walk(c, script, nullptr);
}

DWORD RasSimulator::Walk(const std::shared_ptr<Connection>& c, const DialScript& script, RASDIALFUNC1 notifier) {
  // Waits one step; false when the dial was hung up (or the line goes away)
  // meanwhile.
  auto step = [&](std::unique_lock<std::mutex>& lock) {
    changed_.wait_for(lock, script.step_delay, [&] { return c->hung_up || stopping_; });
    return !c->hung_up && !stopping_;
  };
  // Sets the state and tells the notifier, without the lock.
  auto report = [&](std::unique_lock<std::mutex>& lock, RASCONNSTATE state, DWORD error) {
    c->state = state;
    c->error = error;
    if (notifier == nullptr) return;
    lock.unlock();
    notifier(c->handle, WM_RASDIALEVENT, state, error, 0);
    lock.lock();
  };

  std::unique_lock lock(mu_);
  for (RASCONNSTATE state : script.states) {
    if (!step(lock)) return ERROR_USER_DISCONNECTION;
    report(lock, state, 0);
  }
  if (c->hung_up || stopping_) return ERROR_USER_DISCONNECTION;
  switch (script.outcome) {
    case Outcome::kConnect:
      if (!step(lock)) return ERROR_USER_DISCONNECTION;
      report(lock, RASCS_Connected, 0);
      return 0;
    case Outcome::kFail: {
      if (!step(lock)) return ERROR_USER_DISCONNECTION;
      const RASCONNSTATE at = script.states.empty() ? RASCS_OpenPort : script.states.back();
      report(lock, at, script.error);
      return script.error;
    }
    case Outcome::kHang:
      changed_.wait(lock, [&] { return c->hung_up || stopping_; });
      return ERROR_USER_DISCONNECTION;
  }
  return 0;
}

DWORD RasSimulator::EnumConnections(RASCONN* connections, DWORD* bytes, DWORD* count) {
  if (connections == nullptr || bytes == nullptr || count == nullptr) return ERROR_INVALID_PARAMETER;
  if (connections->dwSize != sizeof(RASCONN)) return ERROR_INVALID_SIZE;
  std::lock_guard lock(mu_);
  ReapLocked();
  const DWORD needed = static_cast<DWORD>(connections_.size() * sizeof(RASCONN));
  if (*bytes < needed) {
    *bytes = needed;
    *count = static_cast<DWORD>(connections_.size());
    return ERROR_BUFFER_TOO_SMALL;
  }
  DWORD i = 0;
  for (const auto& [handle, c] : connections_) {
    RASCONN& r = connections[i++];
    std::memset(&r, 0, sizeof r);
    r.dwSize = sizeof(RASCONN);
    r.hrasconn = handle;
    RasCopyText(r.szEntryName, c->entry);
    RasCopyText(r.szDeviceType, c->device_type);
    RasCopyText(r.szDeviceName, c->device_name);
  }
  *count = i;
  return 0;
}

DWORD RasSimulator::EnumEntries(const char* reserved, const char* phonebook, RASENTRYNAME* entries, DWORD* bytes,
                                DWORD* count) {
  if (reserved != nullptr || entries == nullptr || bytes == nullptr || count == nullptr) {
    return ERROR_INVALID_PARAMETER;
  }
  if (phonebook != nullptr) return ERROR_CANNOT_OPEN_PHONEBOOK;
  if (entries->dwSize != sizeof(RASENTRYNAME)) return ERROR_INVALID_SIZE;
  std::lock_guard lock(mu_);
  const DWORD needed = static_cast<DWORD>(phonebook_.size() * sizeof(RASENTRYNAME));
  if (*bytes < needed) {
    *bytes = needed;
    *count = static_cast<DWORD>(phonebook_.size());
    return ERROR_BUFFER_TOO_SMALL;
  }
  DWORD i = 0;
  for (const Entry& e : phonebook_) {
    RASENTRYNAME& r = entries[i++];
    std::memset(&r, 0, sizeof r);
    r.dwSize = sizeof(RASENTRYNAME);
    RasCopyText(r.szEntryName, e.name);
  }
  *count = i;
  return 0;
}

DWORD RasSimulator::GetConnectStatus(HRASCONN connection, RASCONNSTATUS* status) {
  if (status == nullptr) return ERROR_INVALID_PARAMETER;
  if (status->dwSize != sizeof(RASCONNSTATUS)) return ERROR_INVALID_SIZE;
  std::lock_guard lock(mu_);
  auto c = FindLocked(connection);
  if (!c) return ERROR_INVALID_HANDLE;
  status->rasconnstate = c->state;
  status->dwError = c->error;
  RasCopyText(status->szDeviceType, c->device_type);
  RasCopyText(status->szDeviceName, c->device_name);
  return 0;
}

DWORD RasSimulator::HangUp(HRASCONN connection) {
  {
    std::lock_guard lock(mu_);
    auto c = FindLocked(connection);
    if (!c) return ERROR_INVALID_HANDLE;
    if (c->hung_up) return 0;  // still going away: the hang-up is under way
    c->hung_up = true;
    c->gone_at = Clock::now() + hang_up_delay_;
    ++hang_ups_;
    ReapLocked();
  }
  changed_.notify_all();
  return 0;
}

DWORD RasSimulator::GetProjectionInfo(HRASCONN connection, DWORD projection, void* info, DWORD* bytes) {
  if (info == nullptr || bytes == nullptr || projection != RASP_PppIp) return ERROR_INVALID_PARAMETER;
  auto* ip = static_cast<RASPPPIP*>(info);
  if (*bytes < sizeof(RASPPPIP)) {
    *bytes = sizeof(RASPPPIP);
    return ERROR_BUFFER_TOO_SMALL;
  }
  if (ip->dwSize != sizeof(RASPPPIP)) return ERROR_INVALID_SIZE;
  std::lock_guard lock(mu_);
  auto c = FindLocked(connection);
  if (!c) return ERROR_INVALID_HANDLE;
  if (c->state != RASCS_Connected || c->error != 0) return ERROR_PROJECTION_NOT_COMPLETE;
  ip->dwError = 0;
  RasCopyText(ip->szIpAddress, c->ppp_address);
  RasCopyText(ip->szServerIpAddress, c->server_address);
  return 0;
}

}  // namespace trovane::platform
