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
// database. Each is held only for the change of its own table: a session's
// start and end take the table's lock for a look-up or an insertion and
// its stripe of the machine's session map for the change of that stripe;
// the accounting, the notifications and the session's own end run with no
// machine or table lock held, so one client's sessions never queue behind
// another's.
// Nothing that holds the monitor list's lock takes a machine or table lock.
//
// A machine's session map is split in stripes by session id, each with its
// own mutex: the sessions of one busy client start and end on many threads
// at once, and each start or end locks only its own stripe. What concerns
// every session (the machine's end, its release once it is empty) holds
// every stripe, taken in index order after the machine's Mutex when both
// are held.
//
// The machine's details (user, level, names) are an immutable copy that
// every change replaces whole: all the sessions of a busy client read them
// at their start and end, and a reader only copies a reference under a
// reader lock, never waiting behind the session map's changes.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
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

  // Under the session's stripe: the session is put under its id (an entry
  // of the same id is replaced). FALSE, and nothing added, once the machine has
  // been deleted or is being released (its sessions have all been ended),
  // and for a session that has begun its end.
  BOOL AddSession(std::shared_ptr<CSession> session);
  void RemoveSession(DWORD id);
  // A reference to the session of that id, or nullptr.
  std::shared_ptr<CSession> FindSession(DWORD id);
  // References to every session, in id order, taken with every stripe held.
  std::vector<std::shared_ptr<CSession>> GetSessions();
  INT_PTR SessionCount();

  // AuthLevel := level; with `notify`, notification 72.
  void SetLevel(int level, BOOL notify);
  // The user and the level the login gave, in one change: no reader sees
  // the one without the other.
  void SetUser(const std::string& user, int level, BOOL notify);
  // Seconds since the machine appeared.
  int SecondsOnline();

  // The details a session copies when it joins the machine, the history's
  // and the console's view of it. DisplayName is derived by every change:
  // NetBIOSName, else HostName, else the address in dotted form.
  struct Details {
    std::string UserName = "Guest";
    std::string WindowsUserName;
    int AuthLevel = 0;
    BOOL IsDHCPClient = FALSE;
    std::string NetBIOSName;
    std::string HostName;
    std::string MACAddress;
    std::string DisplayName;
  };
  // The details as they stand, one consistent copy that no later change
  // touches. Any thread; it waits for no other lock of the machine.
  std::shared_ptr<const Details> GetDetails() const;
  // Under the machine's lock, so that changes from several threads never
  // lose one another: `change` edits a copy of the current details, which
  // then replaces them whole. `change` must not take the machine table's
  // lock. Any thread.
  template <class Change>
  void ChangeDetails(Change&& change) {
    CScopedLock lock(Mutex);
    auto next = std::make_shared<Details>(*details_);
    change(*next);
    Publish(std::move(next));
  }
  std::string DisplayName() const { return GetDetails()->DisplayName; }

  // Every session's idle and allowed-time check, on a copy of the session
  // map (a session may end in its check); a session whose check throws is
  // dropped from the machine. Engine thread.
  void CheckSessions();
  // Ends session `id` (called by CSession::Terminate): removes it under the
  // lock, then, with no lock of the machine held, adds its traffic to the
  // user's account, sends notification 76 and calls its OnTerminate; then
  // releases the machine when that was its last session. A session that is
  // no longer here is left alone.
  void TerminateSession(DWORD id, DWORD code);
  // Ends every session at once (each counts as terminated for its own
  // Terminate): they leave the map under the lock and no session joins
  // after that; their ends run outside it.
  void TerminateAllSessions(DWORD code);

  // A machine that AllocateMachine has put in the table but not yet given
  // its user: another session of the same client waits (WaitForSetUp, at
  // most `timeout_ms`) before it copies the machine's details.
  // FinishSetUp wakes the waiters. Any thread.
  void BeginSetUp();
  void FinishSetUp();
  void WaitForSetUp(DWORD timeout_ms);
  // The machine has left the table for good: no session joins it again.
  // With every stripe held; callers then end its sessions (Delete) or drop
  // it.
  void MarkDeleted();
  BOOL IsDeleted();
  // The end of a machine that has left the table: every session ends with
  // exit code -1, the time on line goes to the user's account and
  // notification 73 is sent.
  void Delete();

  // Address, UserName, WindowsUserName, AuthLevel, LoginTime, IsDHCPClient,
  // NetBIOSName, MACAddress, HostName: storing from one copy of the
  // details; loading (into a machine no other thread sees yet) replaces
  // them.
  void Serialize(CArchive& ar) override;

  // Set when the machine is made (or loaded from an image), before other
  // threads see it.
  DWORD Address;
  CTime LoginTime;
  // Orders the changes of the details; held by a console's walk that wants
  // the machine's image and its sessions to stay together.
  CLockableBase Mutex;

 private:
  // Derives DisplayName and swaps `next` in. Under Mutex.
  void Publish(std::shared_ptr<Details> next);

  // Replaced whole under details_mu_ (exclusive) by a holder of Mutex;
  // read under details_mu_ (shared).
  std::shared_ptr<const Details> details_;
  mutable std::shared_mutex details_mu_;
  static constexpr std::size_t kStripes = 8;
  struct Stripe {
    std::mutex mu;
    std::map<DWORD, std::shared_ptr<CSession>> sessions;  // guarded by mu
  };
  Stripe& StripeOf(DWORD id) { return stripes_[id % kStripes]; }
  // Holds every stripe, in index order, for its life.
  class AllStripes {
   public:
    explicit AllStripes(CMachine& machine);
    AllStripes(const AllStripes&) = delete;
    AllStripes& operator=(const AllStripes&) = delete;
    ~AllStripes();

   private:
    CMachine& machine_;
  };

  std::array<Stripe, kStripes> stripes_;
  // Changed under the stripe whose map changes; read with every stripe
  // held for the decision that the machine is empty.
  std::atomic<std::size_t> session_count_{0};
  // Set with every stripe held, so a session that joins under its stripe
  // either is counted before or sees it.
  std::atomic<bool> deleted_{false};
  std::mutex setup_mu_;
  std::condition_variable setup_cv_;
  // Written under setup_mu_; read without it by a session that finds the
  // set-up long finished, as every session of a busy client does.
  std::atomic<bool> setting_up_{false};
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
  // Every machine leaves the table under the lock, then each is deleted
  // (all their sessions end with exit code -1) after it is let go.
  void RemoveAll();

 private:
  std::map<DWORD, std::shared_ptr<CMachine>> machines_;
};
