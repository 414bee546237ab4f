// The login rule as a table: built-in or ordinary account, with or without a
// password, on the remote-control service from the gateway itself or on any
// other login.
#include "policy/login_rule.h"

#include <gtest/gtest.h>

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

}  // namespace
