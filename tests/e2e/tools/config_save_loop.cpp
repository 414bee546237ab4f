// trovane-test-config: a test tool that drives the engine's configuration
// load and whole-tree save against a home folder's registry, so that the
// end-to-end tests can look at a saved tree and kill a process in the
// middle of a save. It is no part of the gateway.
//
//   trovane-test-config [--defaults] [--users N] SAVES
//
// Loads the configuration of the home folder (TROVANE_HOME) as start-up
// does; with --defaults it then adds the built-in accounts and gives the
// empty rights their defaults, as start-up does. Then it saves SAVES times
// (0: until killed). With --users N, before each save it makes N users
// "loop<k>", gives each the description "save <i>" of that save and
// assumes each for the computer "PC<k>", so that every save rewrites the
// user, assumption and right sections; after save i it prints "saved <i>".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "engine/trovane_engine.h"
#include "platform/os/command_line.h"
#include "platform/os/home.h"
#include "policy/user.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: trovane-test-config [--defaults] [--users N] SAVES\n");
  return 2;
}

void Touch(CTrovaneEngine& engine, int users, long save) {
  const std::string description = "save " + std::to_string(save);
  {
    CScopedLock lock(engine.UserDatabase);
    for (int k = 0; k < users; ++k) {
      const std::string name = "loop" + std::to_string(k);
      CFilterComponent* member = engine.UserDatabase.FindMember(name);
      if (member == nullptr) {
        engine.UserDatabase.AddMember(std::make_unique<CUser>(name, "", "", description));
      } else {
        member->Description = description;
      }
    }
  }
  CScopedLock lock(engine.DHCPAssumptions);
  for (int k = 0; k < users; ++k) {
    engine.DHCPAssumptions.SetAt("PC" + std::to_string(k), "loop" + std::to_string(k));
  }
  engine.DefaultEditRights.Description = description;
}

}  // namespace

int main(int argc, char** argv) {
  trovane::platform::InitCommandLine(argc, argv);
  bool defaults = false;
  int users = 0;
  long saves = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--defaults") == 0) {
      defaults = true;
    } else if (std::strcmp(argv[i], "--users") == 0 && i + 1 < argc) {
      users = std::atoi(argv[++i]);
    } else if (saves < 0) {
      char* end = nullptr;
      saves = std::strtol(argv[i], &end, 10);
      if (*end != '\0' || saves < 0) return Usage();
    } else {
      return Usage();
    }
  }
  if (saves < 0 || users < 0) return Usage();

  CTrovaneEngine& engine = GetEngine();
  engine.LoadConfiguration();
  if (defaults) {
    engine.UserDatabase.EnsureBuiltInMembers();
    engine.EnsureDefaultRights();
  }
  for (long i = 1; saves == 0 || i <= saves; ++i) {
    if (users > 0) Touch(engine, users, i);
    engine.SaveConfiguration();
    std::printf("saved %ld\n", i);
    std::fflush(stdout);
  }
  // The process's engine lives on; its tables need no tidying at exit.
  std::_Exit(0);
}
