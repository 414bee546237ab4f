// The one rule of who may log in, whatever the door: the remote-control
// login (and the login page, which leads to it), the encrypted mapping's
// client leg, the SOCKS 5 user name and password, the Telnet login and the
// redirector's login all ask it before they compare a password.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/os/clock.h"
#include "platform/os/win_types.h"

// How a password reaches the gateway, which decides whether an account
// without a password may use it.
enum class LoginRoute {
  kLocalRemoteControl,  // the remote-control service's login from the gateway itself
  kNetwork,             // every other login: Telnet, SOCKS 5, redirector, mappings,
                        // remote consoles elsewhere
};

// Whether the account `user_name` with the password `password` may log in
// on `route`. A built-in account ("Administrator", "Guest") whose password
// is empty proves nothing about who types it, so it may not, from loopback
// too; the one exception is "Administrator" without a password on the
// remote-control service from the gateway itself, so that a new
// installation can be administered at all (that login must then change the
// password first). Any other account may, with whatever password it has.
// Names are compared exactly, as the user database keys them. Pure: any
// thread, no lock needed beyond what keeps `password` stable.
bool IsLoginAllowed(const std::string& user_name, const std::string& password, LoginRoute route);

// ---- failed logins, per client address ----
//
// Every door that checks a password asks this one table, so that guessing
// costs the same whichever door is tried and however many connections try
// at once: a failure delays its own answer a little longer each time, and
// a few failures in a short time lock the address out for a while, during
// which every login from it is refused whatever the password, so parallel
// connections gain nothing. The count is per client address only: an
// address that is locked out never refuses another, so a machine of the
// network cannot lock the administrator out from the gateway itself.
// Logins that arrive through one of the gateway's own relays are counted
// against the relay's first client; where that is not known, apart from the
// relay's own address (LoginSource::relayed), so what a relayed client
// guesses never counts against a program of the gateway.
//
// Memory is bounded: at most Limits::max_sources addresses are held; a new
// one then takes the place of the one whose last failure is oldest, after
// every entry whose failures and lock-out have lapsed has gone. A success
// forgets nothing: failures lapse with their window only. Were it to clear
// the address, a guesser with an account of its own (or an FTP or POP3
// server of its own, whose welcome counts as a success) would log in
// between guesses and never be locked out.
//
// Threads: any thread; one internal lock, held only while the table
// changes, never while a door waits. The door sleeps the returned delay on
// its own session thread, with no lock of its own held.

// Whom a login is counted against.
struct LoginSource {
  DWORD address = 0;  // host order
  // The connection came from one of the gateway's own relays whose first
  // client is not known: counted in an entry of its own, never in the entry
  // of the relay's address.
  bool relayed = false;
  bool operator==(const LoginSource&) const = default;
};

// What CFailedLogins counts and how long it holds an address.
struct FailedLoginLimits {
  // Failures within `window_ms` that lock the address out.
  int failures_to_lock = 5;
  std::uint64_t window_ms = 60'000;
  std::uint64_t lockout_ms = 60'000;
  // The delay before a refusal's answer: `first_delay_ms` for the first
  // failure in the window, doubled for each further one, at most
  // `max_delay_ms`. The lock-out's own refusals are answered at once:
  // they check no password, so waiting would only hold a thread.
  DWORD first_delay_ms = 250;
  DWORD max_delay_ms = 2000;
  std::size_t max_sources = 4096;
};

class CFailedLogins {
 public:
  using Limits = FailedLoginLimits;

  struct Verdict {
    // The login goes ahead (the password was right and the address is not
    // locked out).
    bool accepted = false;
    // Refused because the address is locked out: the password was not
    // looked at, and the door writes no line of its own.
    bool locked_out = false;
    // This failure started a lock-out: the door writes the one line of the
    // episode (seconds and failures below).
    bool lockout_started = false;
    DWORD delay_ms = 0;
    DWORD lockout_seconds = 0;
    int failures = 0;
  };

  // Without a clock, the clock in force at each call (CurrentClock).
  explicit CFailedLogins(const Limits& limits = Limits{},
                         const trovane::platform::Clock* clock = nullptr)
      : limits_(limits), clock_(clock) {}
  CFailedLogins(const CFailedLogins&) = delete;
  CFailedLogins& operator=(const CFailedLogins&) = delete;

  // Records the outcome of one login from `source` whose password (and
  // name) was `password_right`, and says what the door does. Judged and
  // recorded under one lock, so that of many parallel attempts no more than
  // `failures_to_lock` are ever judged on their password in a window.
  Verdict Judge(const LoginSource& source, bool password_right);

  // For a password that a server judges (a proxy's login passed upstream):
  // its answer comes late, and a second or so later from a server that
  // delays its refusals, so parallel guesses all in flight at once would
  // each reach it before the first refusal counted. One in flight counts
  // against the address until its answer: a new one is refused at once, as
  // a locked-out address's is (not a failure, and it never goes upstream),
  // while the failures in the window and those in flight together reach
  // `failures_to_lock`. True: it goes upstream, and is now in flight; every
  // true is ended by exactly one EndServerJudged.
  bool BeginServerJudged(const LoginSource& source);
  // What became of a password in flight.
  enum class ServerAnswer {
    kNone,      // no answer judged it (the session ended, or an answer of another kind)
    kRefused,   // counted as a failure, as Judge does
    kAccepted,  // counted as a success (which clears nothing)
  };
  // Ends one password in flight from `source`; the verdict is Judge's for
  // an answer, an empty one for kNone. The answer is counted in the same
  // step as the in-flight one ends, so the bound never opens between them.
  Verdict EndServerJudged(const LoginSource& source, ServerAnswer answer);

  // Whether `source` is locked out now (for tests and the console).
  bool IsLockedOut(const LoginSource& source) const;
  std::size_t SourceCount() const;

 private:
  struct Entry {
    int failures = 0;
    std::uint64_t window_start = 0;
    std::uint64_t locked_until = 0;
    std::uint64_t last = 0;
    // Passwords passed to a server and not answered yet.
    int in_flight = 0;
  };
  struct SourceHash {
    std::size_t operator()(const LoginSource& s) const {
      return std::hash<std::uint64_t>()((std::uint64_t{s.address} << 1) | (s.relayed ? 1 : 0));
    }
  };
  std::uint64_t Now() const;
  bool Lapsed(const Entry& entry, std::uint64_t now) const;
  void MakeRoom(std::uint64_t now);
  Verdict JudgeLocked(const LoginSource& source, bool password_right, std::uint64_t now);

  const Limits limits_;
  const trovane::platform::Clock* clock_;
  mutable std::mutex lock_;
  std::unordered_map<LoginSource, Entry, SourceHash> entries_;
};

// The process's one table, which every door of the gateway asks.
CFailedLogins& FailedLogins();
