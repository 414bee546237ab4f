// trovane-user: gives a user of a home folder's user database a password,
// and adds the user when there is none of that name, as an administrator
// does from the console: how "Administrator" gets the password that opens
// the remote-control service to the network, and how the users that log in
// to the SOCKS, Telnet, redirector and encrypted-mapping services are made.
// Run it while the gateway is stopped: a running engine keeps its own copy
// of the user database and writes it back.
//
//   trovane-user NAME PASSWORD [--must-change] [--disabled] [--group GROUP]
//
// Loads the user database (TROVANE_HOME), adds the built-in accounts when
// missing, creates the user NAME when it does not exist, sets its password
// (stored scrambled) and flags (and makes it a member of GROUP), and saves
// what it changed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "engine/trovane_engine.h"
#include "platform/os/command_line.h"
#include "policy/group.h"
#include "policy/user.h"

int main(int argc, char** argv) {
  trovane::platform::InitCommandLine(argc, argv);
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: trovane-user NAME PASSWORD [--must-change] [--disabled] [--group GROUP]\n");
    return 2;
  }
  bool must_change = false;
  bool disabled = false;
  std::string group_name;
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "--group") == 0 && i + 1 < argc) {
      group_name = argv[++i];
      continue;
    }
    if (std::strcmp(argv[i], "--must-change") == 0) {
      must_change = true;
    } else if (std::strcmp(argv[i], "--disabled") == 0) {
      disabled = true;
    } else {
      return 2;
    }
  }
  CTrovaneEngine& engine = GetEngine();
  engine.UserDatabase.LoadFromRegistry("UserDatabase");
  engine.UserDatabase.EnsureBuiltInMembers();
  {
    CScopedLock lock(engine.UserDatabase);
    auto* user = dynamic_cast<CUser*>(engine.UserDatabase.FindUser(argv[1], FALSE));
    if (user == nullptr) {
      engine.UserDatabase.AddMember(std::make_unique<CUser>(argv[1], "", "", ""));
      user = dynamic_cast<CUser*>(engine.UserDatabase.FindUser(argv[1], FALSE));
    }
    if (user == nullptr || !user->SetPassword(argv[2])) {
      std::fprintf(stderr, "cannot set the password of %s\n", argv[1]);
      return 1;
    }
    user->UserMustChangePassword = must_change;
    user->AccountEnabled = !disabled;
    user->SaveToRegistry(std::string("UserDatabase\\") + argv[1]);
    if (!group_name.empty()) {
      auto* group = dynamic_cast<CGroup*>(engine.UserDatabase.FindUser(group_name, TRUE));
      if (group == nullptr) {
        std::fprintf(stderr, "no group %s\n", group_name.c_str());
        return 1;
      }
      group->AddMember(*user);
      group->SaveToRegistry("UserDatabase\\" + group_name);
    }
  }
  std::_Exit(0);
}
