// CMachine and CMachineTable: every client computer that has at least one
// session with the gateway, and the engine's table of them by address. A
// machine knows the user the gateway assumes or has verified for it, how
// well that user is proven, when it appeared and its names, and holds its
// sessions by id; it runs their time-out checks, ends them, adds their
// traffic to the user's account and tells the administrators.
//
// Ownership: machines are held by std::shared_ptr: by the table while they
// are in it, by each of their sessions, and by every walk over the table.
// A machine that leaves the table (Delete) ends all its sessions at once;
// its memory goes with the last reference, so no thread that still holds
// it ever uses a freed one.
//
// Locks, outer first: the machine table, then a machine, then the user
// database. A session's end runs under its machine's lock. Nothing that
// holds the monitor list's lock takes a machine or table lock.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/lockable_containers.h"
#include "foundation/lockable_object.h"
#include "platform/classlib/date_time.h"

class CSession;

class CMachine : public CLockableObject, public std::enable_shared_from_this<CMachine> {
  DECLARE_DYNAMIC(CMachine)

 public:
  explicit CMachine(DWORD address = 0);
  // Forgets the sessions without ending them.
  ~CMachine() override;

  // The machine's mutex, re-entrant for its holder, without a time limit.
  void Lock() { Mutex.Lock(); }
  void Unlock() { Mutex.Unlock(); }

  // Under the lock: Sessions[the session's id] := session (an entry of the
  // same id is replaced).
  void AddSession(std::shared_ptr<CSession> session);
  void RemoveSession(DWORD id);
  // A reference to the session of that id, or nullptr.
  std::shared_ptr<CSession> FindSession(DWORD id);
  // Under the lock: references to every session, in id order.
  std::vector<std::shared_ptr<CSession>> GetSessions();
  INT_PTR SessionCount();

  // AuthLevel := level; with `notify`, notification 72.
  void SetLevel(int level, BOOL notify);
  // Seconds since the machine appeared.
  int SecondsOnline();
  // NetBIOSName, else HostName, else the address in dotted form.
  std::string DisplayName();

  // Every session's idle and allowed-time check, under the lock; a session
  // whose check throws is dropped from the machine. Engine thread.
  void CheckSessions();
  // Ends session `id` (called by CSession::Terminate): adds its traffic to
  // the user's account, removes it, sends notification 76 and calls its
  // OnTerminate, all under the lock; then releases the machine when that
  // was its last session. A session that is no longer here is left alone.
  void TerminateSession(DWORD id, DWORD code);
  // Ends every session at once (each counts as terminated for its own
  // Terminate), under the lock and the user database's lock.
  void TerminateAllSessions(DWORD code);
  // The end of a machine that has left the table: every session ends with
  // exit code -1, the time on line goes to the user's account and
  // notification 73 is sent.
  void Delete();

  // Address, UserName, WindowsUserName, AuthLevel, LoginTime, IsDHCPClient,
  // NetBIOSName, MACAddress, HostName. Storing takes the lock.
  void Serialize(CArchive& ar) override;

  // What a session copies when it joins the machine: a consistent copy
  // taken under the lock.
  struct Details {
    std::string UserName;
    std::string WindowsUserName;
    int AuthLevel = 0;
    BOOL IsDHCPClient = FALSE;
    std::string NetBIOSName;
    std::string MACAddress;
  };
  Details GetDetails();

  // The fields below are written under the machine's lock once the machine
  // is in the table.
  DWORD Address;
  std::string AddressText;
  std::string UserName = "Guest";
  std::string WindowsUserName;
  int AuthLevel = 0;
  CTime LoginTime;
  BOOL IsDHCPClient = FALSE;
  std::string NetBIOSName;
  std::string HostName;
  std::string MACAddress;
  CLockableBase Mutex;

 private:
  std::map<DWORD, std::shared_ptr<CSession>> Sessions;  // guarded by Mutex
};

// The engine's table of machines by client address, with its own mutex
// (re-entrant, no time limit). Each operation holds the lock for its own
// length; a caller that must keep the table stable across several steps
// holds it itself.
class CMachineTable : public CLockableBase {
 public:
  CMachineTable() = default;

  // Puts the machine under its Address (replacing an entry of that address).
  void Add(std::shared_ptr<CMachine> machine);
  // Removes the entry of the machine's address when it is this machine;
  // TRUE when it was there.
  BOOL Remove(const CMachine& machine);
  std::shared_ptr<CMachine> Find(DWORD address);
  // References to every machine, in address order.
  std::vector<std::shared_ptr<CMachine>> GetMachines();
  INT_PTR GetCount();
  // Under the lock: every machine leaves the table and is deleted (all
  // their sessions end with exit code -1).
  void RemoveAll();

 private:
  std::map<DWORD, std::shared_ptr<CMachine>> machines_;
};
