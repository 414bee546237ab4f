#include "proxies/pop3/pop3_login.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using pop3::Pop3Login;

struct LoginCase {
  const char* argument;
  char delimiter;
  BOOL has_delimiter;
  const char* mailbox;
  const char* server;
  UINT port;
  BOOL port_given;
  BOOL valid;
  const char* description;  // nullptr: not described (no server named)
};

// The mailbox ends at the last delimiter, the server at its first colon.
const LoginCase kLogins[] = {
    {"anna#mail#pop:1110", '#', TRUE, "anna#mail", "pop", 1110, TRUE, TRUE,
     "POP3: anna#mail at pop:1110"},
    {"anna#pop:110", '#', TRUE, "anna", "pop", 110, TRUE, TRUE, "POP3: anna at pop:110"},
    {"anna#pop", '#', TRUE, "anna", "pop", 110, FALSE, TRUE, "POP3: anna at pop"},
    {"anna%pop", '%', TRUE, "anna", "pop", 110, FALSE, TRUE, "POP3: anna at pop"},
    {"anna#pop", '%', FALSE, "anna#pop", "", 110, FALSE, TRUE, nullptr},
    {"anna", '#', FALSE, "anna", "", 110, FALSE, TRUE, nullptr},
    {"#pop", '#', TRUE, "", "pop", 110, FALSE, TRUE, "POP3:  at pop"},
    {"anna#", '#', TRUE, "anna", "", 110, FALSE, FALSE, nullptr},
    {"anna#:110", '#', TRUE, "anna", "", 110, TRUE, FALSE, nullptr},
    {"anna#pop:", '#', TRUE, "anna", "pop", 110, TRUE, FALSE, nullptr},
    {"anna#pop:0", '#', TRUE, "anna", "pop", 110, TRUE, FALSE, nullptr},
    {"anna#pop:65535", '#', TRUE, "anna", "pop", 65535, TRUE, TRUE, "POP3: anna at pop:65535"},
    {"anna#pop:65536", '#', TRUE, "anna", "pop", 110, TRUE, FALSE, nullptr},
    {"anna#pop:1x", '#', TRUE, "anna", "pop", 110, TRUE, FALSE, nullptr},
    {"anna#pop:2:3", '#', TRUE, "anna", "pop", 110, TRUE, FALSE, nullptr},
};

TEST(Pop3Login, SplitsAtTheLastDelimiterAndTheFirstColon) {
  for (const LoginCase& c : kLogins) {
    const Pop3Login login = pop3::SplitLogin(c.argument, c.delimiter);
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(login.HasDelimiter, c.has_delimiter);
    EXPECT_EQ(login.Mailbox, c.mailbox);
    EXPECT_EQ(login.Server, c.server);
    EXPECT_EQ(login.Valid, c.valid);
    if (!c.valid) continue;
    EXPECT_EQ(login.Port, c.port);
    EXPECT_EQ(login.PortGiven, c.port_given);
    if (c.description != nullptr) {
      EXPECT_EQ(pop3::DescribeLogin(login.Mailbox, login.Server, login.Port, login.PortGiven),
                c.description);
    }
  }
}

TEST(Pop3Login, TheArgumentFollowsTheFirstBlankOrTheFourLetters) {
  const std::pair<const char*, const char*> cases[] = {
      {"USER anna#pop", "anna#pop"},
      {"user  anna#pop", "anna#pop"},
      {"USERanna#pop", "anna#pop"},
      {"USER", ""},
      {"USER anna pop", "anna pop"},
  };
  for (const auto& [line, argument] : cases) EXPECT_EQ(pop3::UserArgument(line), argument) << line;
}

TEST(Pop3Login, ControlCharactersAreFoundAnywhere) {
  EXPECT_FALSE(pop3::HasControlCharacter("anna#pop.example:1110"));
  EXPECT_TRUE(pop3::HasControlCharacter(std::string("an\0na", 5)));
  EXPECT_TRUE(pop3::HasControlCharacter("anna\r#pop"));
  EXPECT_TRUE(pop3::HasControlCharacter("anna#pop\x7f"));
}

// One step of a watched login: 'C' a client line (the watch must be ready
// for it; `expect` 'l' when it tries a password, 'c' when not), 'S' a
// server line (`expect` the outcome: 'n' none, 'f' a refused password, 'a'
// a login accepted, 'e' the watch ended without one), 'w' the watch is not
// ready for a client line now.
struct WatchStep {
  char who;
  const char* line;
  char expect;
};

struct WatchCase {
  const char* name;
  std::vector<WatchStep> steps;
};

TEST(Pop3LoginWatch, CountsTheAnswersToPasswordsOnly) {
  const WatchCase cases[] = {
      {"refused, then right",
       {{'w', "", 0}, {'S', "+OK", 'n'}, {'C', "PASS guess", 'l'}, {'w', "", 0},
        {'S', "-ERR [AUTH] Authentication failed.", 'f'}, {'C', "pass right", 'l'},
        {'S', "+OK logged in", 'a'}}},
      {"apop", {{'S', "+OK", 'n'}, {'C', "APOP anna 0123", 'l'}, {'S', "-ERR no", 'f'}}},
      // A refused USER or an unknown command is no failed login.
      {"other refusals",
       {{'S', "-ERR no such mailbox", 'n'}, {'C', "USER bob", 'c'}, {'S', "-ERR no", 'n'},
        {'C', "NOOP", 'c'}, {'S', "-ERR not now", 'n'}}},
      // The lines of a capability list are not answers, however they begin.
      {"capability list",
       {{'S', "+OK", 'n'}, {'C', "CAPA", 'c'}, {'S', "+OK list follows", 'n'}, {'w', "", 0},
        {'S', "-ERR looks like a refusal", 'n'}, {'S', ".", 'n'}, {'C', "PASS guess", 'l'},
        {'S', "-ERR", 'f'}}},
      {"mechanism list",
       {{'S', "+OK", 'n'}, {'C', "AUTH", 'c'}, {'S', "+OK", 'n'}, {'S', "PLAIN", 'n'},
        {'S', ".", 'n'}, {'C', "AUTH PLAIN", 'l'}, {'S', "+ ", 'n'}, {'C', "AGFubmEAZ3Vlc3M=", 'c'},
        {'S', "-ERR [AUTH] failed", 'f'}, {'C', "AUTH PLAIN AGFubmEAcmlnaHQ=", 'l'},
        {'S', "+OK", 'a'}}},
      // A mechanism the server does not offer, or an exchange the client
      // withdraws, checked no password.
      {"mechanism refused or withdrawn",
       {{'S', "+OK", 'n'}, {'C', "AUTH X-NONE", 'l'}, {'S', "-ERR unsupported", 'n'},
        {'C', "AUTH LOGIN", 'l'}, {'S', "+ VXNlcm5hbWU6", 'n'}, {'C', "*", 'c'},
        {'S', "-ERR cancelled", 'n'}}},
      {"start of encryption",
       {{'S', "+OK", 'n'}, {'C', "STLS", 'c'}, {'S', "-ERR not offered", 'n'}, {'C', "STLS", 'c'},
        {'S', "+OK begin", 'e'}}},
  };
  for (const WatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    pop3::LoginWatch watch;
    int index = 0;
    for (const WatchStep& step : c.steps) {
      SCOPED_TRACE(index++);
      switch (step.who) {
        case 'w':
          EXPECT_FALSE(watch.ReadyForClientLine());
          break;
        case 'C':
          ASSERT_TRUE(watch.ReadyForClientLine());
          EXPECT_EQ(watch.IsLoginAttempt(step.line), step.expect == 'l');
          watch.ClientLineSent(step.line);
          break;
        case 'S': {
          using Outcome = pop3::LoginWatch::Outcome;
          const Outcome outcome = watch.ServerLine(step.line);
          const char got = outcome == Outcome::kFailed     ? 'f'
                           : outcome == Outcome::kAccepted ? 'a'
                           : outcome == Outcome::kEnded    ? 'e'
                                                           : 'n';
          EXPECT_EQ(got, step.expect);
          EXPECT_EQ(watch.Watching(), got != 'a' && got != 'e');
          break;
        }
      }
    }
  }
}

}  // namespace
