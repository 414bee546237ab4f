// The engine's client machines: allocation when a session starts, user
// assignment, release, the tick's time-out walk, and the user operations
// that work on machines and users together.
#include "engine/engine_machines.h"

#include <vector>

#include "engine/dhcp_lease_table.h"
#include "engine/machine.h"
#include "engine/name_resolution.h"
#include "engine/notifications.h"
#include "engine/service.h"
#include "engine/session.h"
#include "engine/sys_info.h"
#include "engine/tcp_session.h"
#include "foundation/dns_cache.h"
#include "foundation/ipv4_address.h"
#include "policy/filter_component.h"
#include "policy/group.h"
#include "policy/group_member_database.h"
#include "policy/location.h"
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

BOOL CClientMachines::AllocateMachine(CSession& session) {
  const DWORD address = session.ClientAddress;
  CScopedLock lock(Machines);
  std::shared_ptr<CMachine> created;
  try {
    std::shared_ptr<CMachine> machine = Machines.Find(address);
    if (machine) {
      session.AttachMachine(machine);
      return TRUE;
    }
    machine = std::make_shared<CMachine>(address);
    created = machine;
    session.AttachMachine(machine);
    Machines.Add(machine);
    AssignUserToMachine(*machine, address);
    MachineAllocationHook hook;
    {
      std::lock_guard<std::mutex> hook_lock(hook_mu_);
      hook = machine_allocation_hook_;
    }
    if (hook) hook(*machine);
    std::string host;
    if (CDNSCache::LookupByAddress(address, host)) {
      CScopedLock machine_lock(machine->Mutex);
      machine->HostName = host;
    } else if (auto* tcp = dynamic_cast<CTCPSession*>(&session)) {
      // A miss starts a reverse look-up; the session hears of it later.
      if (tcp->ClientSocket.GetPeerHostName(address, host)) {
        CScopedLock machine_lock(machine->Mutex);
        machine->HostName = host;
      }
    }
    // Again, so that the session takes the user and level just assigned.
    session.AttachMachine(machine);
    notifier_.NotifyMachineAdded(*machine);
    return TRUE;
  } catch (...) {
    // A machine made here leaves the table again, and lets go of the
    // session it holds: nothing else would ever release either. It was
    // never announced (notification 71 is the last step), so nothing is
    // said of its end.
    if (created) {
      try {
        Machines.Remove(*created);
        created->RemoveSession(session.SessionId);
      } catch (...) {
      }
    }
    session.WriteSessionLog(log_level::kDebug, "%s",
                            "Caught exception in AllocateMachine - terminating session");
    // Ended here, not through Terminate: a later Terminate must not end it
    // again.
    session.MarkTerminated();
    try {
      session.OnTerminate(exit_code::kNoMachine);
    } catch (...) {
    }
    return FALSE;
  }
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
      CScopedLock lock(machine.Mutex);
      machine.IsDHCPClient = TRUE;
      machine.NetBIOSName = lease->ComputerName;
      machine.MACAddress = lease->MACAddress;
    }
  }
  if (network_.IsOwnAddress(address)) {
    CScopedLock lock(machine.Mutex);
    machine.NetBIOSName = SysInfo.ComputerName;
  }
  std::string netbios;
  {
    CScopedLock lock(machine.Mutex);
    netbios = machine.NetBIOSName;
  }
  std::string user;
  if (!netbios.empty()) {
    CScopedLock lock(DHCPAssumptions);
    std::string assumed;
    if (DHCPAssumptions.Lookup(netbios, assumed)) user = assumed;
  }
  if (user.empty()) user = Locations.UserForAddress(address);
  {
    CScopedLock lock(machine.Mutex);
    machine.UserName = user.empty() ? CUser::kGuest : user;
  }
  machine.SetLevel(user.empty() || user == CUser::kGuest ? 0 : 1, FALSE);
}

void CClientMachines::ReleaseMachine(DWORD address) {
  try {
    CScopedLock lock(Machines);
    std::shared_ptr<CMachine> machine = Machines.Find(address);
    if (!machine) return;
    Machines.Remove(*machine);
    machine->Delete();
  } catch (...) {
  }
}

CFilterComponent* CClientMachines::FindUser(const std::string& name, BOOL want_group) {
  CScopedLock lock(UserDatabase);
  return UserDatabase.FindUser(name, want_group);
}

void CClientMachines::DeleteUserMachines(const std::string& name) {
  {
    CScopedLock lock(UserDatabase);
    if (UserDatabase.FindUser(name, FALSE) == nullptr) return;
    UserDatabase.DeleteMember(name);
  }
  CScopedLock lock(Machines);
  for (const std::shared_ptr<CMachine>& machine : Machines.GetMachines()) {
    std::string user;
    {
      CScopedLock machine_lock(machine->Mutex);
      user = machine->UserName;
    }
    if (user != name) continue;
    Machines.Remove(*machine);
    machine->Delete();
    return;
  }
}

BOOL CClientMachines::DeleteUserEverywhere(const std::string& name) {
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
  return UserDatabase.DeleteMember(name);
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
      {
        CScopedLock lock(machine->Mutex);
        if (!challenge_mode) raise = machine->AuthLevel == 0;
        if (raise) machine->UserName = user_name;
      }
      if (raise) {
        machine->SetLevel(level, TRUE);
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
  CScopedLock lock(Machines);
  try {
    for (const std::shared_ptr<CMachine>& machine : Machines.GetMachines()) {
      try {
        machine->CheckSessions();
      } catch (...) {
        try {
          Machines.Remove(*machine);
          machine->Delete();
        } catch (...) {
        }
      }
    }
  } catch (...) {
  }
}

void CClientMachines::DeleteAllMachines() { Machines.RemoveAll(); }
