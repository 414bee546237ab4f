// The login rule as a table: built-in or ordinary account, with or without a
// password, on the remote-control service from the gateway itself or on any
// other login.
#include "policy/login_rule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test_support/fake_clock.h"

namespace {

TEST(LoginRule, ABuiltInAccountWithoutPasswordLogsInOnlyAsTheLocalAdministrator) {
  struct Case {
    const char* name;
    const char* password;
    LoginRoute route;
    bool allowed;
  };
  constexpr LoginRoute local = LoginRoute::kLocalRemoteControl;
  constexpr LoginRoute network = LoginRoute::kNetwork;
  const Case cases[] = {
      // The one exception: a fresh installation is administered from the
      // gateway itself.
      {"Administrator", "", local, true},
      {"Administrator", "", network, false},
      {"Administrator", "s3cret", local, true},
      {"Administrator", "s3cret", network, true},
      // Guest without a password is nobody in particular, from anywhere.
      {"Guest", "", local, false},
      {"Guest", "", network, false},
      {"Guest", "guest-pw", local, true},
      {"Guest", "guest-pw", network, true},
      // Ordinary accounts may keep an empty password.
      {"alice", "", local, true},
      {"alice", "", network, true},
      {"alice", "pw", local, true},
      {"alice", "pw", network, true},
      // Names are exact: these are ordinary accounts, not the built-ins.
      {"administrator", "", network, true},
      {"GUEST", "", network, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsLoginAllowed(c.name, c.password, c.route), c.allowed)
        << c.name << "/" << c.password << (c.route == local ? " local" : " network");
  }
}

// Sequences of logins against one table with the default limits: what each
// attempt is told. 'W' a wrong password, 'R' the right one; `at` the clock
// before the attempt, `from` the client.
constexpr DWORD kLan = 0xC0A85002;       // 192.168.80.2
constexpr DWORD kOtherLan = 0xC0A85004;  // 192.168.80.4
constexpr DWORD kLoopback = 0x7F000001;

struct Attempt {
  std::uint64_t at;
  LoginSource from;
  char password;
  bool accepted;
  bool locked_out;
  bool lockout_started;
  DWORD delay_ms;
};

struct Sequence {
  const char* what;
  std::vector<Attempt> attempts;
};

TEST(FailedLogins, SequencesOfLoginsAreDelayedLockedOutAndForgotten) {
  const LoginSource lan{kLan, false};
  const LoginSource other{kOtherLan, false};
  const LoginSource local{kLoopback, false};
  const LoginSource relayed_local{kLoopback, true};
  const Sequence sequences[] = {
      {"the delay doubles with each failure, the fifth locks the address out",
       {{0, lan, 'W', false, false, false, 250},
        {10, lan, 'W', false, false, false, 500},
        {20, lan, 'W', false, false, false, 1000},
        {30, lan, 'W', false, false, false, 2000},
        {40, lan, 'W', false, false, true, 2000},
        // Locked out: the right password too, answered at once.
        {50, lan, 'R', false, true, false, 0},
        {60, lan, 'W', false, true, false, 0}}},
      {"a locked-out address refuses no other, nor the gateway itself",
       {{0, lan, 'W', false, false, false, 250},
        {0, lan, 'W', false, false, false, 500},
        {0, lan, 'W', false, false, false, 1000},
        {0, lan, 'W', false, false, false, 2000},
        {0, lan, 'W', false, false, true, 2000},
        {1, local, 'R', true, false, false, 0},
        {1, other, 'W', false, false, false, 250},
        {1, relayed_local, 'W', false, false, false, 250},
        {2, local, 'R', true, false, false, 0}}},
      {"failures through the gateway's relays never lock out its own address",
       {{0, relayed_local, 'W', false, false, false, 250},
        {0, relayed_local, 'W', false, false, false, 500},
        {0, relayed_local, 'W', false, false, false, 1000},
        {0, relayed_local, 'W', false, false, false, 2000},
        {0, relayed_local, 'W', false, false, true, 2000},
        {0, relayed_local, 'R', false, true, false, 0},
        {0, local, 'R', true, false, false, 0}}},
      {"the lock-out ends after its time and counting starts afresh",
       {{0, lan, 'W', false, false, false, 250},
        {0, lan, 'W', false, false, false, 500},
        {0, lan, 'W', false, false, false, 1000},
        {0, lan, 'W', false, false, false, 2000},
        {0, lan, 'W', false, false, true, 2000},
        {59'999, lan, 'R', false, true, false, 0},
        {60'000, lan, 'W', false, false, false, 250},
        {60'001, lan, 'R', true, false, false, 0}}},
      {"failures spread wider than the window never lock out",
       {{0, lan, 'W', false, false, false, 250},
        {20'000, lan, 'W', false, false, false, 500},
        {40'000, lan, 'W', false, false, false, 1000},
        {59'999, lan, 'W', false, false, false, 2000},
        {60'000, lan, 'W', false, false, false, 250},
        {80'000, lan, 'W', false, false, false, 500}}},
      {"a success between failures clears none of them",
       {{0, lan, 'W', false, false, false, 250},
        {0, lan, 'W', false, false, false, 500},
        {0, lan, 'W', false, false, false, 1000},
        {0, lan, 'W', false, false, false, 2000},
        {0, lan, 'R', true, false, false, 0},
        {0, lan, 'W', false, false, true, 2000},
        {1, lan, 'R', false, true, false, 0}}},
  };
  for (const Sequence& sequence : sequences) {
    trovane::test_support::FakeClock clock(0);
    CFailedLogins table(FailedLoginLimits{}, &clock);
    int step = 0;
    for (const Attempt& a : sequence.attempts) {
      clock.Set(a.at);
      const CFailedLogins::Verdict v = table.Judge(a.from, a.password == 'R');
      EXPECT_EQ(v.accepted, a.accepted) << sequence.what << ", step " << step;
      EXPECT_EQ(v.locked_out, a.locked_out) << sequence.what << ", step " << step;
      EXPECT_EQ(v.lockout_started, a.lockout_started) << sequence.what << ", step " << step;
      EXPECT_EQ(v.delay_ms, a.delay_ms) << sequence.what << ", step " << step;
      ++step;
    }
  }
}

// Passwords a server judges: 'B' one is passed on if the table lets it
// (`result`: it went upstream), 'W' / 'R' / '-' the oldest's answer is a
// refusal, an acceptance or none (`result`: the refusal started the
// lock-out), 'J' a wrong password the gateway judges itself (`result`: it
// was refused as locked out).
struct ServerStep {
  char what;
  bool result;
};

TEST(FailedLogins, PasswordsInFlightToAServerCountAgainstTheBound) {
  const LoginSource lan{kLan, false};
  struct Case {
    const char* what;
    std::vector<ServerStep> steps;
  };
  const Case cases[] = {
      {"no more go upstream at once than would lock the address out",
       {{'B', true}, {'B', true}, {'B', true}, {'B', true}, {'B', true}, {'B', false},
        {'B', false}, {'W', false}, {'W', false}, {'W', false}, {'W', false}, {'W', true},
        {'B', false}}},
      {"failures in the window and those in flight add up",
       {{'J', false}, {'J', false}, {'J', false}, {'B', true}, {'B', true}, {'B', false},
        {'W', false}, {'B', false}, {'W', true}, {'B', false}}},
      {"an acceptance or an answer that judges nothing frees its place",
       {{'B', true}, {'B', true}, {'B', true}, {'B', true}, {'B', true}, {'R', false},
        {'-', false}, {'B', true}, {'B', true}, {'B', false}, {'W', false}, {'W', false},
        {'W', false}, {'W', false}, {'W', true}, {'B', false}}},
      {"what is in flight when the lock-out starts counts nothing more",
       {{'J', false}, {'J', false}, {'J', false}, {'J', false}, {'B', true}, {'J', false},
        {'J', true}, {'W', false}, {'B', false}}},
  };
  for (const Case& c : cases) {
    trovane::test_support::FakeClock clock(0);
    CFailedLogins table(FailedLoginLimits{}, &clock);
    int step = 0;
    for (const ServerStep& s : c.steps) {
      clock.Advance(1);
      bool result = false;
      switch (s.what) {
        case 'B':
          result = table.BeginServerJudged(lan);
          break;
        case 'W':
          result = table.EndServerJudged(lan, CFailedLogins::ServerAnswer::kRefused).lockout_started;
          break;
        case 'R':
          table.EndServerJudged(lan, CFailedLogins::ServerAnswer::kAccepted);
          break;
        case '-':
          table.EndServerJudged(lan, CFailedLogins::ServerAnswer::kNone);
          break;
        case 'J':
          result = table.Judge(lan, false).locked_out;
          break;
      }
      EXPECT_EQ(result, s.result) << c.what << ", step " << step;
      ++step;
    }
  }
}

TEST(FailedLogins, AnAddressWithPasswordsInFlightIsKeptWhileOthersComeAndGo) {
  trovane::test_support::FakeClock clock(0);
  FailedLoginLimits limits;
  limits.max_sources = 8;
  CFailedLogins table(limits, &clock);
  const LoginSource lan{kLan, false};
  for (int i = 0; i < limits.failures_to_lock; ++i) ASSERT_TRUE(table.BeginServerJudged(lan));
  // Long quiet and many other addresses: the entry must neither lapse nor
  // be the one pushed out, or its address could pass five more.
  clock.Advance(10 * limits.window_ms);
  for (DWORD i = 0; i < 100; ++i) {
    clock.Advance(1);
    table.Judge(LoginSource{0x0A000000 + i, false}, false);
    ASSERT_LE(table.SourceCount(), limits.max_sources);
  }
  EXPECT_FALSE(table.BeginServerJudged(lan));
  table.EndServerJudged(lan, CFailedLogins::ServerAnswer::kNone);
  EXPECT_TRUE(table.BeginServerJudged(lan));
}

TEST(FailedLogins, TheTableHoldsABoundedNumberOfAddresses) {
  trovane::test_support::FakeClock clock(0);
  FailedLoginLimits limits;
  limits.max_sources = 64;
  CFailedLogins table(limits, &clock);
  // The gateway's own failure is the oldest: many addresses later, it may
  // have been forgotten, but the table never grows past its bound.
  for (DWORD i = 0; i < 10'000; ++i) {
    clock.Advance(1);
    table.Judge(LoginSource{0x0A000000 + i, false}, false);
    ASSERT_LE(table.SourceCount(), limits.max_sources);
  }
  // Entries whose failures have lapsed make room before any live one goes.
  clock.Advance(limits.window_ms);
  const LoginSource fresh{0x0B000001, false};
  for (int i = 0; i < limits.failures_to_lock; ++i) table.Judge(fresh, false);
  EXPECT_TRUE(table.IsLockedOut(fresh));
  EXPECT_EQ(table.SourceCount(), 1u);
}

TEST(FailedLogins, ParallelAttemptsAreJudgedOnTheirPasswordNoMoreThanTheLimit) {
  // Many threads guessing at once from one address: only the attempts
  // before the lock-out are judged on their password (one right guess
  // among them clears nothing), never the hundreds after.
  CFailedLogins table;
  const LoginSource lan{kLan, false};
  std::atomic<int> judged{0};
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        const bool right = t == 7 && i == 25;
        const CFailedLogins::Verdict v = table.Judge(lan, right);
        if (!v.locked_out) ++judged;
        if (v.accepted) ++accepted;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(judged.load(), FailedLoginLimits{}.failures_to_lock + 1);
  EXPECT_TRUE(table.IsLockedOut(lan));
}

}  // namespace
