// The engine's client machines: allocation when a session starts, user
// assignment, release, the tick's time-out walk, and the user operations
// that work on machines and users together.
#include "engine/engine_machines.h"

#include <algorithm>
#include <stdexcept>
#include <vector>

#include "engine/dhcp_lease_table.h"
#include "engine/machine.h"
#include "engine/name_resolution.h"
#include "engine/notifications.h"
#include "engine/outgoing_connect.h"
#include "engine/service.h"
#include "engine/session.h"
#include "engine/sys_info.h"
#include "engine/tcp_session.h"
#include "engine/trovane_engine.h"
#include "foundation/dns_cache.h"
#include "foundation/ipv4_address.h"
#include "policy/filter_component.h"
#include "policy/group.h"
#include "policy/group_member_database.h"
#include "policy/location.h"
#include "platform/os/clock.h"
#include "platform/os/descriptor_budget.h"
#include "policy/user.h"

CClientMachines::CClientMachines(CGroupMemberDatabase& users, CLocationArray& locations,
                                 CLockableStringMap& assumptions, CSysInfo& sys_info,
                                 CNetworkQuestions& network, CNotifier& notifier,
                                 CDhcpLeaseTable& leases)
    : UserDatabase(users),
      Locations(locations),
      DHCPAssumptions(assumptions),
      SysInfo(sys_info),
      network_(network),
      notifier_(notifier),
      leases_(leases) {}

namespace {

// How long a session waits for another session of its client to finish
// making their machine (the user's assignment is quick; a hook or a slow
// user table should not hold a session for ever).
constexpr DWORD kMachineSetUpWaitMs = 5000;
// A session that finds its machine deleted under it, again and again, gives
// up rather than loop.
constexpr int kAttachAttempts = 4;

}  // namespace

BOOL CClientMachines::AllocateMachine(CSession& session) {
  // A session whose client is one of the gateway's own relays is the first
  // client's: it joins that client's machine, with its user and login, and
  // meets every rule as that client would. Keyed by the relay's own address
  // it would take whatever login the gateway's address (or a program of the
  // gateway's at 127.0.0.1) holds, for everyone who came through a relay.
  DWORD address = session.ClientAddress;
  if (StandingOfClient(session, &address) == ClientStanding::kOwnRelay && address == 0) {
    return AllocateMachineOfItsOwn(session);
  }
  session.SetFirstClient(address);
  std::shared_ptr<CMachine> created;
  try {
    // The table's lock covers only the look-up and the insertion: the new
    // machine's set-up and the session's attachment run without it, so the
    // starts of other clients' sessions never queue behind this one.
    for (int attempt = 0; attempt < kAttachAttempts; ++attempt) {
      std::shared_ptr<CMachine> machine;
      {
        CScopedLock lock(Machines);
        machine = Machines.Find(address);
        if (!machine) {
          created = std::make_shared<CMachine>(address);
          created->BeginSetUp();
          Machines.Add(created);
        }
      }
      if (created) break;
      machine->WaitForSetUp(kMachineSetUpWaitMs);
      // A machine deleted between the look-up and here takes no session; the
      // next look-up finds its successor or makes one.
      if (session.AttachMachine(machine)) return TRUE;
    }
    if (!created) throw std::runtime_error("the client's machine keeps being deleted");
    CMachine& machine = *created;
    if (!session.AttachMachine(created)) throw std::runtime_error("the new machine was deleted");
    AssignUserToMachine(machine, address);
    MachineAllocationHook hook;
    {
      std::lock_guard<std::mutex> hook_lock(hook_mu_);
      hook = machine_allocation_hook_;
    }
    if (hook) hook(machine);
    std::string host;
    bool named = CDNSCache::LookupByAddress(address, host);
    if (!named) {
      // A miss starts a reverse look-up; the session hears of it later.
      auto* tcp = dynamic_cast<CTCPSession*>(&session);
      if (tcp != nullptr && MayLookUpName(address)) {
        // The machine's client asks it, not the relay a relayed session
        // came through (its thread works for the relay's address until the
        // session has joined this machine).
        trovane::platform::ClientDescriptorScope for_client(address, &session);
        named = tcp->ClientSocket.GetPeerHostName(address, host);
      }
    }
    if (named) machine.ChangeDetails([&](CMachine::Details& d) { d.HostName = host; });
    // Again, so that the session takes the user and level just assigned.
    // That fails only when the session has ended meanwhile (the engine's
    // check found it idle) or the machine was deleted; either way the
    // session's end has run already.
    session.AttachMachine(created);
    created->FinishSetUp();
    if (!created->IsDeleted()) notifier_.NotifyMachineAdded(machine);
    return TRUE;
  } catch (...) {
    // A machine made here leaves the table again, and lets go of the
    // session it holds: nothing else would ever release either. It was
    // never announced (notification 71 is the last step), so nothing is
    // said of its end; sessions that waited for it find it deleted and
    // look again.
    if (created) {
      try {
        Machines.Remove(*created);
        created->MarkDeleted();
        created->RemoveSession(session.SessionId);
      } catch (...) {
      }
      created->FinishSetUp();
    }
    session.WriteSessionLog(log_level::kDebug, "%s",
                            "Caught exception in AllocateMachine - terminating session");
    // Ended here, not through Terminate: a later Terminate must not end it
    // again. A machine deleted while it was being made has ended its
    // sessions already.
    if (!session.MarkTerminated()) {
      try {
        session.OnTerminate(exit_code::kNoMachine);
      } catch (...) {
      }
    }
    return FALSE;
  }
}

BOOL CClientMachines::AllocateMachineOfItsOwn(CSession& session) {
  // Nobody knows who stands behind it (a forged source, a socket that named
  // no client): a Guest machine of its own, outside the table, that no other
  // session ever joins and so holds no one else's login. Its sessions' time
  // limits are checked with the table's (CheckMachineSessions).
  session.SetFirstClient(0);
  auto machine = std::make_shared<CMachine>(session.ClientAddress);
  machine->SetUser(CUser::kGuest, 0, FALSE);
  if (!session.AttachMachine(machine)) {
    if (!session.MarkTerminated()) {
      try {
        session.OnTerminate(exit_code::kNoMachine);
      } catch (...) {
      }
    }
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(own_machines_mu_);
  // Pruned when the list has doubled, so that a flood of such sessions
  // costs each one a constant share of the walk.
  if (own_machines_.size() >= own_machines_prune_at_) {
    std::erase_if(own_machines_, [](const std::weak_ptr<CMachine>& m) { return m.expired(); });
    own_machines_prune_at_ = std::max<std::size_t>(64, 2 * own_machines_.size());
  }
  own_machines_.push_back(machine);
  return TRUE;
}

bool CClientMachines::MayLookUpName(DWORD address) {
  const ULONGLONG now = GetTickCount64();
  std::lock_guard<std::mutex> lock(lookups_mu_);
  auto it = looked_up_.find(address);
  if (it != looked_up_.end() && now - it->second < kReverseLookupKeepMs) return false;
  if (it == looked_up_.end() && looked_up_.size() >= kMaxRememberedLookups) {
    std::erase_if(looked_up_, [&](const auto& entry) { return now - entry.second >= kReverseLookupKeepMs; });
    if (looked_up_.size() >= kMaxRememberedLookups) {
      auto oldest = std::min_element(looked_up_.begin(), looked_up_.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
      looked_up_.erase(oldest);
    }
  }
  looked_up_[address] = now;
  return true;
}

void CClientMachines::ForgetNameLookupsForTesting() {
  std::lock_guard<std::mutex> lock(lookups_mu_);
  looked_up_.clear();
}

void CClientMachines::SetMachineAllocationHookForTesting(MachineAllocationHook hook) {
  std::lock_guard<std::mutex> lock(hook_mu_);
  machine_allocation_hook_ = std::move(hook);
}

void CClientMachines::AssignUserToMachine(CMachine& machine, DWORD address) {
  // A client with a bound lease of ours is known by it: its name picks the
  // assumed user below, and rights may ask for its hardware address.
  {
    CScopedLock by_address(leases_.LeasesByAddress);
    CDHCPLease* lease = leases_.FindLeaseByIP(address);
    if (lease != nullptr && lease->NamesHost()) {
      machine.ChangeDetails([&](CMachine::Details& d) {
        d.IsDHCPClient = TRUE;
        d.NetBIOSName = lease->ComputerName;
        d.MACAddress = lease->MACAddress;
      });
    }
  }
  if (network_.IsOwnAddress(address)) {
    machine.ChangeDetails([&](CMachine::Details& d) { d.NetBIOSName = SysInfo.ComputerName; });
  }
  const std::string netbios = machine.GetDetails()->NetBIOSName;
  std::string user;
  if (!netbios.empty()) {
    CScopedLock lock(DHCPAssumptions);
    std::string assumed;
    if (DHCPAssumptions.Lookup(netbios, assumed)) user = assumed;
  }
  if (user.empty()) user = Locations.UserForAddress(address);
  machine.SetUser(user.empty() ? CUser::kGuest : user,
                  user.empty() || user == CUser::kGuest ? 0 : 1, FALSE);
}

void CClientMachines::ReleaseMachine(DWORD address) {
  try {
    std::shared_ptr<CMachine> machine;
    {
      CScopedLock lock(Machines);
      machine = Machines.Find(address);
      if (!machine) return;
      Machines.Remove(*machine);
      machine->MarkDeleted();
    }
    // Its sessions end, and the administrators hear of it, with the table
    // free for everyone else's sessions.
    machine->Delete();
  } catch (...) {
  }
}

CFilterComponent* CClientMachines::FindUser(const std::string& name, BOOL want_group) {
  CScopedLock lock(UserDatabase);
  return UserDatabase.FindUser(name, want_group);
}

BOOL CClientMachines::DeleteUserMachines(const std::string& name) {
  // Without the database's lock: the deletion begins its transaction
  // before it takes that lock.
  switch (UserDatabase.DeleteStoredMember(name, RUNTIME_CLASS(CUser))) {
    case CGroupMemberDatabase::MemberDeletion::kMissing:
      return TRUE;
    case CGroupMemberDatabase::MemberDeletion::kNotStored:
      return FALSE;
    case CGroupMemberDatabase::MemberDeletion::kDeleted:
      break;
  }
  LogOffUserMachine(name);
  return TRUE;
}

void CClientMachines::LogOffUserMachine(const std::string& name) {
  std::shared_ptr<CMachine> doomed;
  {
    CScopedLock lock(Machines);
    for (const std::shared_ptr<CMachine>& machine : Machines.GetMachines()) {
      if (machine->GetDetails()->UserName != name) continue;
      Machines.Remove(*machine);
      machine->MarkDeleted();
      doomed = machine;
      break;
    }
  }
  if (doomed) doomed->Delete();
}

BOOL CClientMachines::DeleteUserEverywhere(const std::string& name) {
  return DeleteMemberEverywhere(name, nullptr) == CGroupMemberDatabase::MemberDeletion::kDeleted
             ? TRUE
             : FALSE;
}

CGroupMemberDatabase::MemberDeletion CClientMachines::DeleteMemberEverywhere(
    const std::string& name, const CRuntimeClass* kind) {
  // The member first: a store that refuses leaves the assumptions and
  // locations naming it as they were.
  const CGroupMemberDatabase::MemberDeletion deleted = UserDatabase.DeleteStoredMember(name, kind);
  if (deleted == CGroupMemberDatabase::MemberDeletion::kNotStored) return deleted;
  try {
    CScopedLock lock(DHCPAssumptions);
    std::vector<std::string> keys;
    for (auto& [computer, user] : DHCPAssumptions) {
      if (user == name) keys.push_back(computer);
    }
    for (const std::string& key : keys) DHCPAssumptions.RemoveKey(key);
  } catch (...) {
  }
  try {
    CScopedLock lock(Locations);
    // Collected first: removing while walking would skip the location
    // after each removed one.
    std::vector<CLocation*> doomed;
    for (CObject* object : Locations) {
      auto* location = dynamic_cast<CLocation*>(object);
      if (location != nullptr && location->Username == name) doomed.push_back(location);
    }
    for (CLocation* location : doomed) Locations.Remove(location);
  } catch (...) {
  }
  return deleted;
}

BOOL CClientMachines::AuthenticateClientUser(CSession& session, const std::string& user_name,
                                            const std::string& credential, const char* challenge,
                                            BOOL challenge_mode) {
  try {
    // A password sent in clear never proves a user beyond level 1.
    if (session.RequiredLevel > 1 && !challenge_mode) return FALSE;
    std::shared_ptr<CMachine> machine = session.GetMachine();
    BOOL ok = FALSE;
    {
      CScopedLock lock(UserDatabase);
      auto* user = dynamic_cast<CUser*>(UserDatabase.FindUser(user_name, FALSE));
      if (user == nullptr) return FALSE;
      if (!challenge_mode) {
        ok = user->CheckPassword(credential, LoginRoute::kNetwork);
      } else {
        if (challenge == nullptr) return FALSE;
        ok = user->CheckChallengeResponse(challenge, credential, LoginRoute::kNetwork);
      }
    }
    if (!ok) return FALSE;
    const int level = challenge_mode ? 2 : 1;
    if (machine) {
      bool raise = challenge_mode;
      machine->ChangeDetails([&](CMachine::Details& d) {
        if (!challenge_mode) raise = d.AuthLevel == 0;
        if (!raise) return;
        d.UserName = user_name;
        d.AuthLevel = level;
      });
      if (raise) {
        GetEngine().NotifyMachineLevelChanged(*machine);
        session.SetUserName(user_name);
        session.AuthLevel = level;
      }
    }
    return TRUE;
  } catch (...) {
    return FALSE;
  }
}

void CClientMachines::CheckMachineSessions() {
  try {
    std::vector<std::shared_ptr<CMachine>> own;
    {
      std::lock_guard<std::mutex> lock(own_machines_mu_);
      std::erase_if(own_machines_, [](const std::weak_ptr<CMachine>& m) { return m.expired(); });
      for (const std::weak_ptr<CMachine>& m : own_machines_) {
        if (auto held = m.lock()) own.push_back(std::move(held));
      }
    }
    for (const std::shared_ptr<CMachine>& machine : own) {
      try {
        machine->CheckSessions();
      } catch (...) {
      }
    }
    // On a copy of the table: sessions start and end while the walk runs.
    for (const std::shared_ptr<CMachine>& machine : Machines.GetMachines()) {
      try {
        machine->CheckSessions();
      } catch (...) {
        try {
          bool removed = false;
          {
            CScopedLock lock(Machines);
            removed = Machines.Remove(*machine) != FALSE;
            if (removed) machine->MarkDeleted();
          }
          if (removed) machine->Delete();
        } catch (...) {
        }
      }
    }
  } catch (...) {
  }
}

void CClientMachines::DeleteAllMachines() {
  Machines.RemoveAll();
  std::vector<std::shared_ptr<CMachine>> own;
  {
    std::lock_guard<std::mutex> lock(own_machines_mu_);
    for (const std::weak_ptr<CMachine>& m : own_machines_) {
      if (auto held = m.lock()) own.push_back(std::move(held));
    }
    own_machines_.clear();
  }
  for (const std::shared_ptr<CMachine>& machine : own) {
    try {
      machine->MarkDeleted();
      machine->TerminateAllSessions(exit_code::kMachineDeleted);
    } catch (...) {
    }
  }
}
