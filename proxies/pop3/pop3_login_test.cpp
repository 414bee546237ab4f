#include "proxies/pop3/pop3_login.h"

#include <gtest/gtest.h>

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

}  // namespace
