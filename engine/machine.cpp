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

void CMachine::AddSession(std::shared_ptr<CSession> session) {
  CScopedLock lock(Mutex);
  Sessions[session->SessionId] = std::move(session);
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
  CScopedLock lock(Mutex);
  try {
    // A session that ends in its check leaves the map; the references keep
    // it alive to the end of the walk.
    for (const std::shared_ptr<CSession>& session : GetSessions()) {
      try {
        session->CheckTimeouts();
      } catch (...) {
        Sessions.erase(session->SessionId);
      }
    }
  } catch (...) {
  }
}

void CMachine::TerminateSession(DWORD id, DWORD code) {
  // The table may drop this machine while it ends its session.
  std::shared_ptr<CMachine> self = weak_from_this().lock();
  CTrovaneEngine& engine = GetEngine();
  // Whether this session left others behind: then one of them ends last and
  // releases the machine, and this one need not queue for the table's lock
  // and the machine's again (all sessions of a busy client share them).
  bool others_left = false;
  Mutex.Lock();
  try {
    auto it = Sessions.find(id);
    if (it != Sessions.end()) {
      std::shared_ptr<CSession> session = it->second;
      try {
        CScopedLock users(engine.UserDatabase);
        if (auto* user = dynamic_cast<CUser*>(engine.UserDatabase.FindUser(UserName, FALSE))) {
          AddTraffic(*user, *session);
        }
      } catch (...) {
      }
      Sessions.erase(id);
      others_left = !Sessions.empty();
      engine.NotifySessionEnded(Address, id, TrafficText(*session));
      session->OnTerminate(code);
    }
  } catch (...) {
  }
  Mutex.Unlock();
  if (others_left) return;

  // Two sessions ending at once release the machine once: only the thread
  // that still finds this very machine in the table and no session left in
  // it does.
  CMachineTable& table = engine.Machines();
  CScopedLock lock(table);
  if (table.Find(Address).get() != this) return;
  Mutex.Lock();
  const bool empty = Sessions.empty();
  Mutex.Unlock();
  if (empty) engine.ReleaseMachine(Address);
}

void CMachine::TerminateAllSessions(DWORD code) {
  CTrovaneEngine& engine = GetEngine();
  CScopedLock lock(Mutex);
  CScopedLock users(engine.UserDatabase);
  try {
    auto* user = dynamic_cast<CUser*>(engine.UserDatabase.FindUser(UserName, FALSE));
    for (const std::shared_ptr<CSession>& session : GetSessions()) {
      // Ended here, so its own Terminate never ends it a second time.
      session->MarkTerminated();
      if (user != nullptr) AddTraffic(*user, *session);
      engine.NotifySessionEnded(Address, session->SessionId, TrafficText(*session));
      session->OnTerminate(code);
    }
  } catch (...) {
  }
  Sessions.clear();
}

void CMachine::Delete() {
  std::shared_ptr<CMachine> self = weak_from_this().lock();
  TerminateAllSessions(exit_code::kMachineDeleted);
  CTrovaneEngine& engine = GetEngine();
  int seconds = 0;
  try {
    CScopedLock users(engine.UserDatabase);
    if (auto* user = dynamic_cast<CUser*>(engine.UserDatabase.FindUser(UserName, FALSE))) {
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
  CScopedLock lock(*this);
  std::vector<std::shared_ptr<CMachine>> machines = GetMachines();
  machines_.clear();
  for (const std::shared_ptr<CMachine>& machine : machines) {
    try {
      machine->Delete();
    } catch (...) {
    }
  }
}
