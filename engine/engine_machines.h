// CClientMachines: the engine's machine table (one CMachine per client
// address) and what works on machines and users together: allocation when
// a session starts, user assignment, release, the tick's time-out walk,
// the client login and the deletion of a user.
//
// Threads: sessions' threads allocate, release and log in; the engine
// thread walks the table every tick and empties it at shutdown;
// administration threads delete users. Locks: the table's own
// (Machines), taken before a machine's (CMachine::Mutex) and never while
// the user database's is held by the same thread in the other order
// (DeleteUserMachines lets go of the database's before it takes the
// table's, and takes neither before the deletion's transaction); hook_mu_
// guards the test hook.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/machine.h"
#include "foundation/lockable_containers.h"
#include "platform/os/win_types.h"
#include "policy/group_member_database.h"

class CDhcpLeaseTable;
class CFilterComponent;
class CLocationArray;
class CNetworkQuestions;
class CNotifier;
class CSession;
class CSysInfo;

class CClientMachines {
 public:
  // Every one must outlive the object: the tables a machine's user is
  // chosen from, the computer's name, the own-address question, the
  // notifier that announces a new machine and the DHCP leases that tell
  // who a client is.
  CClientMachines(CGroupMemberDatabase& users, CLocationArray& locations,
                  CLockableStringMap& assumptions, CSysInfo& sys_info,
                  CNetworkQuestions& network, CNotifier& notifier, CDhcpLeaseTable& leases);
  CClientMachines(const CClientMachines&) = delete;
  CClientMachines& operator=(const CClientMachines&) = delete;

  // Joins a starting session to the machine of its client address, making
  // the machine (with its user assigned and notification 71) when there is
  // none; the session gets its id here. FALSE when that failed: the session
  // has then been ended with exit code 3. A session of one of the
  // gateway's own relays joins the machine of the relay's first client
  // (StandingOfClient) and stands for it (CSession::SetFirstClient); one
  // whose first client is not known gets a Guest machine of its own,
  // outside the table. The session's thread.
  BOOL AllocateMachine(CSession& session);
  // Removes the machine of that address from the table and deletes it
  // (its sessions end with exit code -1). Any thread.
  void ReleaseMachine(DWORD address);
  // Runs in AllocateMachine on every new machine once it is in the table
  // and has its user, before notification 71; a test's hook throws to make
  // the allocation fail there. An empty function (the default): nothing.
  using MachineAllocationHook = std::function<void(CMachine& machine)>;
  void SetMachineAllocationHookForTesting(MachineAllocationHook hook);
  // A new machine's client details and user: from a bound DHCP lease
  // (under the lease table's address lock, taken after the machine table's),
  // this computer's own name for its own addresses, then the assumption for
  // its NetBIOS name or the first matching location, else "Guest".
  void AssignUserToMachine(CMachine& machine, DWORD address);
  // The user (want_group FALSE) or group (TRUE) of that name, or nullptr.
  // Valid only while the caller holds the user database lock.
  CFilterComponent* FindUser(const std::string& name, BOOL want_group);
  // Deletes the user, then logs off the first machine it is logged on at;
  // FALSE (nothing changed) when the store refused the deletion, TRUE
  // also when there is no such user.
  BOOL DeleteUserMachines(const std::string& name);
  // Logs off the first machine logged on as `name`.
  void LogOffUserMachine(const std::string& name);
  // Removes the user from the database, then from the assumptions and the
  // locations; TRUE when the database deleted it.
  BOOL DeleteUserEverywhere(const std::string& name);
  // The same for a member of class `kind` (any when nullptr); nothing else
  // changes when the store refused the member's deletion.
  CGroupMemberDatabase::MemberDeletion DeleteMemberEverywhere(const std::string& name,
                                                              const CRuntimeClass* kind);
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
  // table's lock, and the sessions of the machines of their own ended.
  void DeleteAllMachines();
  // Forgets which addresses were looked up lately (tests that need a new
  // machine to look its client up).
  void ForgetNameLookupsForTesting();

  CMachineTable Machines;  // lock: before a machine's, then the user database's

  // How long the outcome of a client's reverse look-up holds for its next
  // machines: about the time a negative answer is kept by resolvers.
  static constexpr ULONGLONG kReverseLookupKeepMs = 300000;

 private:
  CGroupMemberDatabase& UserDatabase;
  CLocationArray& Locations;
  // Client NetBIOS name to assumed user name.
  CLockableStringMap& DHCPAssumptions;
  CSysInfo& SysInfo;
  CNetworkQuestions& network_;
  CNotifier& notifier_;
  CDhcpLeaseTable& leases_;
  BOOL AllocateMachineOfItsOwn(CSession& session);
  // The machines of their own (AllocateMachineOfItsOwn), each held by its
  // one session; guarded by own_machines_mu_, taken with no other lock.
  std::mutex own_machines_mu_;
  std::vector<std::weak_ptr<CMachine>> own_machines_;
  std::size_t own_machines_prune_at_ = 64;  // guarded by own_machines_mu_
  std::mutex hook_mu_;
  MachineAllocationHook machine_allocation_hook_;  // guarded by hook_mu_

  // Whether a new machine of `address` may start a reverse look-up: not
  // when one was started for the address within kReverseLookupKeepMs. A
  // client's sessions come and go, and its machine with them; what a
  // look-up found (a name, which the name cache keeps, or none) holds for
  // a while, and asking again for every new machine sent the resolver a
  // query for nearly every connection. Any thread.
  bool MayLookUpName(DWORD address);
  // Enough for every client of a large private network; past it the
  // oldest entries go first.
  static constexpr std::size_t kMaxRememberedLookups = 16384;
  std::mutex lookups_mu_;
  // Address to the tick (GetTickCount64) its look-up started; guarded by
  // lookups_mu_, which is taken with no other lock held.
  std::unordered_map<DWORD, ULONGLONG> looked_up_;
};
