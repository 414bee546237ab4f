#include "engine/machine.h"

#include "engine/session.h"
#include "engine/trovane_engine.h"
#include "foundation/ipv4_address.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/text.h"
#include "policy/group_member_database.h"
#include "policy/user.h"

IMPLEMENT_DYNAMIC(CMachine, CLockableObject)

namespace {

// The traffic of one ending session goes to its user's account (unsigned
// 32-bit sums, which wrap as the stored counters always have).
void AddTraffic(CUser& user, CSession& session) {
  user.ClientSendTraffic += session.GetClientBytesSent();
  user.ClientRecvTraffic += session.GetClientBytesReceived();
  user.NonClientSendTraffic += session.GetServerBytesSent();
  user.NonClientRecvTraffic += session.GetServerBytesReceived();
}

std::string TrafficText(CSession& session) {
  return cstr::Format("%u %u %u %u", session.GetClientBytesSent(), session.GetClientBytesReceived(),
                      session.GetServerBytesSent(), session.GetServerBytesReceived());
}

}  // namespace

CMachine::CMachine(DWORD address) : Address(address), LoginTime(CTime::GetCurrentTime()) {}

CMachine::~CMachine() = default;

BOOL CMachine::AddSession(std::shared_ptr<CSession> session) {
  CScopedLock lock(Mutex);
  auto it = Sessions.find(session->SessionId);
  // Joining again (to take details that changed) keeps a session that is
  // here: the machine's end, if it has begun, ends it with the rest.
  if (it != Sessions.end() && it->second == session) return TRUE;
  // A session that has begun its end is not taken back: its Terminate
  // looks it up under this lock, so it either finds it here or never does.
  if (deleted_ || session->IsTerminated()) return FALSE;
  Sessions[session->SessionId] = std::move(session);
  return TRUE;
}

void CMachine::BeginSetUp() {
  std::lock_guard<std::mutex> lock(setup_mu_);
  setting_up_ = true;
}

void CMachine::FinishSetUp() {
  {
    std::lock_guard<std::mutex> lock(setup_mu_);
    setting_up_ = false;
  }
  setup_cv_.notify_all();
}

void CMachine::WaitForSetUp(DWORD timeout_ms) {
  std::unique_lock<std::mutex> lock(setup_mu_);
  setup_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !setting_up_; });
}

void CMachine::MarkDeleted() {
  CScopedLock lock(Mutex);
  deleted_ = true;
}

BOOL CMachine::IsDeleted() {
  CScopedLock lock(Mutex);
  return deleted_ ? TRUE : FALSE;
}

void CMachine::RemoveSession(DWORD id) {
  CScopedLock lock(Mutex);
  Sessions.erase(id);
}

std::shared_ptr<CSession> CMachine::FindSession(DWORD id) {
  CScopedLock lock(Mutex);
  auto it = Sessions.find(id);
  return it != Sessions.end() ? it->second : nullptr;
}

std::vector<std::shared_ptr<CSession>> CMachine::GetSessions() {
  CScopedLock lock(Mutex);
  std::vector<std::shared_ptr<CSession>> out;
  out.reserve(Sessions.size());
  for (auto& [id, session] : Sessions) out.push_back(session);
  return out;
}

INT_PTR CMachine::SessionCount() {
  CScopedLock lock(Mutex);
  return static_cast<INT_PTR>(Sessions.size());
}

CMachine::Details CMachine::GetDetails() {
  CScopedLock lock(Mutex);
  return Details{UserName, WindowsUserName, AuthLevel, IsDHCPClient, NetBIOSName, MACAddress};
}

void CMachine::SetLevel(int level, BOOL notify) {
  {
    CScopedLock lock(Mutex);
    AuthLevel = level;
  }
  if (notify) GetEngine().NotifyMachineLevelChanged(*this);
}

int CMachine::SecondsOnline() {
  return static_cast<int>((CTime::GetCurrentTime() - LoginTime).GetTotalSeconds());
}

std::string CMachine::DisplayName() {
  CScopedLock lock(Mutex);
  if (!NetBIOSName.empty()) return NetBIOSName;
  if (!HostName.empty()) return HostName;
  AddressText = FormatDottedQuad(Address);
  return AddressText;
}

void CMachine::CheckSessions() {
  try {
    // A session that ends in its check leaves the map; the references keep
    // it alive to the end of the walk.
    for (const std::shared_ptr<CSession>& session : GetSessions()) {
      try {
        session->CheckTimeouts();
      } catch (...) {
        RemoveSession(session->SessionId);
      }
    }
  } catch (...) {
  }
}

void CMachine::TerminateSession(DWORD id, DWORD code) {
  // The table may drop this machine while it ends its session.
  std::shared_ptr<CMachine> self = weak_from_this().lock();
  CTrovaneEngine& engine = GetEngine();
  std::shared_ptr<CSession> session;
  std::string user_name;
  bool last = false;
  {
    CScopedLock lock(Mutex);
    // A session that is no longer here (dropped by a failed check) is not
    // ended again, but may still be the last one to leave.
    auto it = Sessions.find(id);
    if (it != Sessions.end()) {
      session = std::move(it->second);
      Sessions.erase(it);
    }
    user_name = UserName;
    last = Sessions.empty() && !deleted_;
  }
  if (session) {
    try {
      CScopedLock users(engine.UserDatabase);
      if (auto* user = dynamic_cast<CUser*>(engine.UserDatabase.FindUser(user_name, FALSE))) {
        AddTraffic(*user, *session);
      }
    } catch (...) {
    }
    try {
      if (engine.HasMonitors()) engine.NotifySessionEnded(Address, id, TrafficText(*session));
      session->OnTerminate(code);
    } catch (...) {
    }
  }
  if (!last) return;

  // Two sessions ending at once release the machine once, and a session
  // joining meanwhile keeps it: under the table's lock and then its own,
  // only the thread that still finds this very machine in the table with
  // no session in it marks it deleted (no session joins after that) and
  // takes it out. Its end then runs with neither lock held.
  CMachineTable& table = engine.Machines();
  {
    CScopedLock lock(table);
    if (table.Find(Address).get() != this) return;
    CScopedLock machine_lock(Mutex);
    if (!Sessions.empty() || deleted_) return;
    deleted_ = true;
    table.Remove(*this);
  }
  Delete();
}

void CMachine::TerminateAllSessions(DWORD code) {
  CTrovaneEngine& engine = GetEngine();
  std::map<DWORD, std::shared_ptr<CSession>> sessions;
  std::string user_name;
  {
    CScopedLock lock(Mutex);
    deleted_ = true;
    sessions.swap(Sessions);
    user_name = UserName;
    // Marked here, under the lock that TerminateSession looks them up
    // under, so their own Terminate never ends them a second time.
    for (auto& [id, session] : sessions) session->MarkTerminated();
  }
  try {
    CScopedLock users(engine.UserDatabase);
    if (auto* user = dynamic_cast<CUser*>(engine.UserDatabase.FindUser(user_name, FALSE))) {
      for (auto& [id, session] : sessions) AddTraffic(*user, *session);
    }
  } catch (...) {
  }
  for (auto& [id, session] : sessions) {
    try {
      engine.NotifySessionEnded(Address, id, TrafficText(*session));
      session->OnTerminate(code);
    } catch (...) {
    }
  }
}

void CMachine::Delete() {
  std::shared_ptr<CMachine> self = weak_from_this().lock();
  TerminateAllSessions(exit_code::kMachineDeleted);
  CTrovaneEngine& engine = GetEngine();
  std::string user_name;
  {
    CScopedLock lock(Mutex);
    user_name = UserName;
  }
  int seconds = 0;
  try {
    CScopedLock users(engine.UserDatabase);
    if (auto* user = dynamic_cast<CUser*>(engine.UserDatabase.FindUser(user_name, FALSE))) {
      seconds = SecondsOnline();
      user->TimeOnLine += static_cast<DWORD>(seconds);
    }
  } catch (...) {
    seconds = 0;
  }
  engine.NotifyMachineRemoved(Address, static_cast<DWORD>(seconds));
}

void CMachine::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    CScopedLock lock(Mutex);
    ar << static_cast<UINT>(Address) << UserName << WindowsUserName << AuthLevel << LoginTime
       << IsDHCPClient << NetBIOSName << MACAddress << HostName;
  } else {
    UINT address = 0;
    ar >> address >> UserName >> WindowsUserName >> AuthLevel >> LoginTime >> IsDHCPClient >>
        NetBIOSName >> MACAddress >> HostName;
    Address = address;
  }
}

// ---- the table ----

void CMachineTable::Add(std::shared_ptr<CMachine> machine) {
  CScopedLock lock(*this);
  const DWORD address = machine->Address;
  machines_[address] = std::move(machine);
}

BOOL CMachineTable::Remove(const CMachine& machine) {
  CScopedLock lock(*this);
  auto it = machines_.find(machine.Address);
  if (it == machines_.end() || it->second.get() != &machine) return FALSE;
  machines_.erase(it);
  return TRUE;
}

std::shared_ptr<CMachine> CMachineTable::Find(DWORD address) {
  CScopedLock lock(*this);
  auto it = machines_.find(address);
  return it != machines_.end() ? it->second : nullptr;
}

std::vector<std::shared_ptr<CMachine>> CMachineTable::GetMachines() {
  CScopedLock lock(*this);
  std::vector<std::shared_ptr<CMachine>> out;
  out.reserve(machines_.size());
  for (auto& [address, machine] : machines_) out.push_back(machine);
  return out;
}

INT_PTR CMachineTable::GetCount() {
  CScopedLock lock(*this);
  return static_cast<INT_PTR>(machines_.size());
}

void CMachineTable::RemoveAll() {
  std::vector<std::shared_ptr<CMachine>> machines;
  {
    CScopedLock lock(*this);
    machines = GetMachines();
    machines_.clear();
  }
  for (const std::shared_ptr<CMachine>& machine : machines) {
    try {
      machine->Delete();
    } catch (...) {
    }
  }
}
