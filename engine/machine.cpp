#include "engine/machine.h"

#include <utility>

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

CMachine::CMachine(DWORD address) : Address(address), LoginTime(CTime::GetCurrentTime()) {
  CScopedLock lock(Mutex);
  Publish(std::make_shared<Details>());
}

CMachine::~CMachine() = default;

CMachine::AllStripes::AllStripes(CMachine& machine) : machine_(machine) {
  for (Stripe& stripe : machine_.stripes_) stripe.mu.lock();
}

CMachine::AllStripes::~AllStripes() {
  for (auto it = machine_.stripes_.rbegin(); it != machine_.stripes_.rend(); ++it) {
    it->mu.unlock();
  }
}

BOOL CMachine::AddSession(std::shared_ptr<CSession> session) {
  const DWORD id = session->SessionId;
  Stripe& stripe = StripeOf(id);
  std::lock_guard<std::mutex> lock(stripe.mu);
  auto it = stripe.sessions.find(id);
  // Joining again (to take details that changed) keeps a session that is
  // here: the machine's end, if it has begun, ends it with the rest.
  if (it != stripe.sessions.end() && it->second == session) return TRUE;
  // A session that has begun its end is not taken back: its Terminate
  // looks it up under this lock, so it either finds it here or never does.
  if (deleted_.load() || session->IsTerminated()) return FALSE;
  if (stripe.sessions.insert_or_assign(id, std::move(session)).second) session_count_.fetch_add(1);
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
  // The store that ended the set-up came after its last change of the
  // machine, so a session that sees it may copy the details at once.
  if (!setting_up_.load(std::memory_order_acquire)) return;
  std::unique_lock<std::mutex> lock(setup_mu_);
  setup_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return !setting_up_.load(); });
}

void CMachine::MarkDeleted() {
  AllStripes all(*this);
  deleted_ = true;
}

BOOL CMachine::IsDeleted() { return deleted_.load() ? TRUE : FALSE; }

void CMachine::RemoveSession(DWORD id) {
  Stripe& stripe = StripeOf(id);
  std::lock_guard<std::mutex> lock(stripe.mu);
  if (stripe.sessions.erase(id) != 0) session_count_.fetch_sub(1);
}

std::shared_ptr<CSession> CMachine::FindSession(DWORD id) {
  Stripe& stripe = StripeOf(id);
  std::lock_guard<std::mutex> lock(stripe.mu);
  auto it = stripe.sessions.find(id);
  return it != stripe.sessions.end() ? it->second : nullptr;
}

std::vector<std::shared_ptr<CSession>> CMachine::GetSessions() {
  std::map<DWORD, std::shared_ptr<CSession>> by_id;
  {
    AllStripes all(*this);
    for (Stripe& stripe : stripes_) by_id.insert(stripe.sessions.begin(), stripe.sessions.end());
  }
  std::vector<std::shared_ptr<CSession>> out;
  out.reserve(by_id.size());
  for (auto& [id, session] : by_id) out.push_back(std::move(session));
  return out;
}

INT_PTR CMachine::SessionCount() { return static_cast<INT_PTR>(session_count_.load()); }

std::shared_ptr<const CMachine::Details> CMachine::GetDetails() const {
  std::shared_lock<std::shared_mutex> lock(details_mu_);
  return details_;
}

void CMachine::Publish(std::shared_ptr<Details> next) {
  if (!next->NetBIOSName.empty()) {
    next->DisplayName = next->NetBIOSName;
  } else if (!next->HostName.empty()) {
    next->DisplayName = next->HostName;
  } else {
    next->DisplayName = FormatDottedQuad(Address);
  }
  std::shared_ptr<const Details> old;
  std::unique_lock<std::shared_mutex> lock(details_mu_);
  // The old copy dies after the lock, with its last reader.
  old = std::exchange(details_, std::move(next));
}

void CMachine::SetLevel(int level, BOOL notify) {
  ChangeDetails([level](Details& details) { details.AuthLevel = level; });
  if (notify) GetEngine().NotifyMachineLevelChanged(*this);
}

void CMachine::SetUser(const std::string& user, int level, BOOL notify) {
  ChangeDetails([&](Details& details) {
    details.UserName = user;
    details.AuthLevel = level;
  });
  if (notify) GetEngine().NotifyMachineLevelChanged(*this);
}

int CMachine::SecondsOnline() {
  return static_cast<int>((CTime::GetCurrentTime() - LoginTime).GetTotalSeconds());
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
  bool last = false;
  {
    Stripe& stripe = StripeOf(id);
    std::lock_guard<std::mutex> lock(stripe.mu);
    // A session that is no longer here (dropped by a failed check) is not
    // ended again, but may still be the last one to leave.
    auto it = stripe.sessions.find(id);
    std::size_t left = session_count_.load();
    if (it != stripe.sessions.end()) {
      session = std::move(it->second);
      stripe.sessions.erase(it);
      left = session_count_.fetch_sub(1) - 1;
    }
    // Only a hint: the release below decides again with every stripe held.
    last = left == 0 && !deleted_.load();
  }
  if (session) {
    try {
      const std::string user_name = GetDetails()->UserName;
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
  // joining meanwhile keeps it: under the table's lock and then every
  // stripe, only the thread that still finds this very machine in the
  // table with no session in it marks it deleted (no session joins after
  // that) and takes it out. Its end then runs with neither lock held.
  CMachineTable& table = engine.Machines();
  {
    CScopedLock lock(table);
    if (table.Find(Address).get() != this) return;
    AllStripes all(*this);
    if (session_count_.load() != 0 || deleted_.load()) return;
    deleted_ = true;
    table.Remove(*this);
  }
  Delete();
}

void CMachine::TerminateAllSessions(DWORD code) {
  CTrovaneEngine& engine = GetEngine();
  std::map<DWORD, std::shared_ptr<CSession>> sessions;
  {
    AllStripes all(*this);
    deleted_ = true;
    for (Stripe& stripe : stripes_) {
      sessions.merge(stripe.sessions);
      stripe.sessions.clear();
    }
    session_count_ = 0;
    // Marked here, under the lock that TerminateSession looks them up
    // under, so their own Terminate never ends them a second time.
    for (auto& [id, session] : sessions) session->MarkTerminated();
  }
  try {
    const std::string user_name = GetDetails()->UserName;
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
  const std::string user_name = GetDetails()->UserName;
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
    std::shared_ptr<const Details> d = GetDetails();
    ar << static_cast<UINT>(Address) << d->UserName << d->WindowsUserName << d->AuthLevel
       << LoginTime << d->IsDHCPClient << d->NetBIOSName << d->MACAddress << d->HostName;
  } else {
    UINT address = 0;
    auto d = std::make_shared<Details>();
    ar >> address >> d->UserName >> d->WindowsUserName >> d->AuthLevel >> LoginTime >>
        d->IsDHCPClient >> d->NetBIOSName >> d->MACAddress >> d->HostName;
    CScopedLock lock(Mutex);
    Address = address;
    Publish(std::move(d));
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
