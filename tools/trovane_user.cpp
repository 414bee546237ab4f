// trovane-user: the users and groups of a home folder's user database, as
// an administrator changes them from the console: how "Administrator" gets
// the password that opens the remote-control service to the network, how
// the users that log in to the SOCKS, Telnet, redirector and
// encrypted-mapping services are made, and how the groups that rights name
// get their members. It works only while the gateway is stopped: a running
// engine keeps its own copy of the user database and writes it back, so a
// home folder whose engine runs is refused (its process named) and left
// as it is.
//
//   trovane-user NAME PASSWORD [--must-change] [--disabled] [--group GROUP]...
//   trovane-user --add-group GROUP [--description TEXT]
//   trovane-user --remove-group GROUP
//   trovane-user --add-member GROUP MEMBER
//   trovane-user --remove-member GROUP MEMBER
//
// The first form creates the user NAME when it does not exist, sets its
// password (stored scrambled) and flags, and makes it a member of each
// GROUP. A member is a user or another group.
//
// Every command checks everything it needs (the store, the names, that
// each group and member exists) before it changes anything, so a command
// that fails leaves the database as it was. The store is the home folder's
// (TROVANE_HOME, else this program's folder); a home folder without one is
// refused, never given a new store. Every change ends with the line
// "Registry store: PATH". Exit status: 0 done, 1 refused, 2 bad arguments.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/trovane_engine.h"
#include "platform/os/command_line.h"
#include "platform/os/file_ops.h"
#include "platform/os/home.h"
#include "platform/os/registry.h"
#include "policy/group.h"
#include "policy/group_member_database.h"
#include "policy/member_names.h"
#include "policy/user.h"
#include "tools/running_engine.h"

namespace {

constexpr char kUsage[] =
    "usage: trovane-user NAME PASSWORD [--must-change] [--disabled] [--group GROUP]...\n"
    "       trovane-user --add-group GROUP [--description TEXT]\n"
    "       trovane-user --remove-group GROUP\n"
    "       trovane-user --add-member GROUP MEMBER\n"
    "       trovane-user --remove-member GROUP MEMBER\n";

struct Failure {
  int status;
  std::string message;
};

[[noreturn]] void Fail(const std::string& message) { throw Failure{1, message}; }

[[noreturn]] void Usage(const std::string& why) { throw Failure{2, why}; }

// What one run asks for, read whole from the arguments before anything is
// looked at.
struct Request {
  enum class Kind { kSetUser, kAddGroup, kRemoveGroup, kAddMember, kRemoveMember } kind;
  std::string name;      // the user, or the group
  std::string password;  // kSetUser
  std::string member;    // kAddMember, kRemoveMember
  std::string description;
  bool must_change = false;
  bool disabled = false;
  std::vector<std::string> groups;  // kSetUser
};

Request Parse(const std::vector<std::string>& args) {
  if (args.empty()) Usage("");
  Request r{};
  const std::string& first = args[0];
  auto operands = [&](std::size_t count) {
    if (args.size() < 1 + count) Usage(first + " needs " + std::to_string(count) + " argument" +
                                       (count == 1 ? "" : "s"));
  };
  std::size_t next = 0;
  if (first == "--add-group") {
    operands(1);
    r.kind = Request::Kind::kAddGroup;
    r.name = args[1];
    next = 2;
    if (args.size() > next && args[next] == "--description") {
      if (args.size() < next + 2) Usage("--description needs a text");
      r.description = args[next + 1];
      next += 2;
    }
  } else if (first == "--remove-group") {
    operands(1);
    r.kind = Request::Kind::kRemoveGroup;
    r.name = args[1];
    next = 2;
  } else if (first == "--add-member" || first == "--remove-member") {
    operands(2);
    r.kind = first == "--add-member" ? Request::Kind::kAddMember : Request::Kind::kRemoveMember;
    r.name = args[1];
    r.member = args[2];
    next = 3;
  } else if (first.rfind("--", 0) == 0) {
    Usage("unknown option " + first);
  } else {
    if (args.size() < 2) Usage("a user needs a password");
    r.kind = Request::Kind::kSetUser;
    r.name = args[0];
    r.password = args[1];
    for (next = 2; next < args.size(); ++next) {
      const std::string& a = args[next];
      if (a == "--must-change") {
        r.must_change = true;
      } else if (a == "--disabled") {
        r.disabled = true;
      } else if (a == "--group") {
        if (next + 1 >= args.size()) Usage("--group needs a group name");
        r.groups.push_back(args[++next]);
      } else {
        Usage("unknown option " + a);
      }
    }
  }
  if (next < args.size()) Usage("unexpected argument " + args[next]);
  return r;
}

// A home folder without a store is most likely the wrong one: a new store
// there would take a user the gateway never sees.
void NeedStore() {
  const std::string store = trovane::platform::RegistryStorePath();
  if (FileExists(store.c_str())) return;
  const bool defaulted =
      trovane::platform::HomeFolder() == trovane::platform::ExecutableDirectory();
  Fail("There is no registry store " + store +
       (defaulted ? " (TROVANE_HOME is not set: give it the gateway's home folder)."
                  : " (is TROVANE_HOME the gateway's home folder? Its first start makes one)."));
}

void NeedValidName(const std::string& name) {
  std::string why;
  if (!IsValidMemberName(name, &why)) Fail("\"" + name + "\" cannot name a user or group: " + why);
}

CGroup* NeedGroup(CGroupMemberDatabase& db, const std::string& name) {
  auto* group = dynamic_cast<CGroup*>(db.FindUser(name, TRUE));
  if (group == nullptr) {
    Fail(db.FindMember(name) != nullptr
             ? name + " is a user, not a group; nothing was changed."
             : "There is no group " + name +
                   " (add it with trovane-user --add-group " + name + "); nothing was changed.");
  }
  return group;
}

void SaveGroup(CGroup& group) { group.SaveToRegistry("UserDatabase\\" + group.Name); }

void SetUser(CGroupMemberDatabase& db, const Request& r) {
  NeedValidName(r.name);
  std::vector<CGroup*> groups;
  for (const std::string& name : r.groups) groups.push_back(NeedGroup(db, name));
  CFilterComponent* existing = db.FindMember(r.name);
  if (existing != nullptr && dynamic_cast<CUser*>(existing) == nullptr)
    Fail(r.name + " is a group, not a user; nothing was changed.");
  // The password is tried on a user of its own first: one it refuses
  // leaves no new user behind.
  CUser trial(r.name, "", "", "");
  if (!trial.SetPassword(r.password)) Fail("cannot set the password of " + r.name + "; nothing was changed.");

  auto* user = dynamic_cast<CUser*>(existing);
  if (user == nullptr) {
    std::string error;
    if (!db.AddMember(std::make_unique<CUser>(r.name, "", "", ""), &error))
      Fail("cannot add " + r.name + ": " + error);
    user = dynamic_cast<CUser*>(db.FindUser(r.name, FALSE));
    std::printf("User %s added.\n", r.name.c_str());
  }
  if (user == nullptr || !user->SetPassword(r.password)) Fail("cannot set the password of " + r.name);
  user->UserMustChangePassword = r.must_change;
  user->AccountEnabled = !r.disabled;
  try {
    user->SaveToRegistry("UserDatabase\\" + user->Name);
  } catch (const std::exception& e) {
    Fail(std::string("cannot store ") + user->Name + ": " + e.what());
  }
  std::printf("Password of %s set%s%s.\n", user->Name.c_str(),
              r.must_change ? ", to be changed at the next login" : "",
              r.disabled ? ", account disabled" : "");
  for (CGroup* group : groups) {
    group->AddMember(*user);
    SaveGroup(*group);
    std::printf("%s is a member of %s.\n", user->Name.c_str(), group->Name.c_str());
  }
}

void AddGroup(CGroupMemberDatabase& db, const Request& r) {
  NeedValidName(r.name);
  if (CFilterComponent* existing = db.FindMember(r.name)) {
    if (dynamic_cast<CGroup*>(existing) == nullptr)
      Fail(r.name + " is a user, not a group; nothing was changed.");
    std::printf("Group %s already exists; nothing was changed.\n", existing->Name.c_str());
    return;
  }
  std::string error;
  if (!db.AddMember(std::make_unique<CGroup>(r.name, r.description), &error))
    Fail("cannot add the group " + r.name + ": " + error);
  std::printf("Group %s added.\n", r.name.c_str());
}

void RemoveGroup(CGroupMemberDatabase& db, const Request& r) {
  CGroup* group = NeedGroup(db, r.name);
  // The engine makes a built-in group again at its next start, empty.
  if (CGroupMemberDatabase::IsBuiltInName(group->Name))
    Fail(group->Name + " is a built-in group and cannot be removed; nothing was changed.");
  const std::string name = group->Name;
  if (!db.DeleteMember(name)) Fail("cannot remove the group " + name);
  std::printf("Group %s removed.\n", name.c_str());
}

void ChangeMember(CGroupMemberDatabase& db, const Request& r) {
  CGroup* group = NeedGroup(db, r.name);
  if (r.kind == Request::Kind::kAddMember) {
    CFilterComponent* member = db.FindMember(r.member);
    if (member == nullptr)
      Fail("There is no user or group " + r.member + "; nothing was changed.");
    if (member == group || member->IsMember(group->Name))
      Fail(group->Name + " cannot contain " + member->Name +
           ", which contains it; nothing was changed.");
    group->AddMember(*member);
    SaveGroup(*group);
    std::printf("%s is a member of %s.\n", member->Name.c_str(), group->Name.c_str());
    return;
  }
  if (group->GetMembers().count(r.member) == 0)
    Fail(r.member + " is not a member of " + group->Name + "; nothing was changed.");
  group->RemoveMember(r.member);
  SaveGroup(*group);
  std::printf("%s is no longer a member of %s.\n", r.member.c_str(), group->Name.c_str());
}

int Run(const std::vector<std::string>& args) {
  const Request r = Parse(args);
  NeedStore();
  const std::string running = trovane_tools::RunningEngineRefusal("Nothing was changed.");
  if (!running.empty()) Fail(running);
  CTrovaneEngine& engine = GetEngine();
  CGroupMemberDatabase& db = engine.UserDatabase;
  db.LoadFromRegistry("UserDatabase");
  db.EnsureBuiltInMembers();
  {
    CScopedLock lock(db);
    switch (r.kind) {
      case Request::Kind::kSetUser: SetUser(db, r); break;
      case Request::Kind::kAddGroup: AddGroup(db, r); break;
      case Request::Kind::kRemoveGroup: RemoveGroup(db, r); break;
      case Request::Kind::kAddMember:
      case Request::Kind::kRemoveMember: ChangeMember(db, r); break;
    }
  }
  std::printf("Registry store: %s\n", trovane::platform::RegistryStorePath().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  trovane::platform::InitCommandLine(argc, argv);
  int status = 0;
  try {
    status = Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const Failure& f) {
    std::fflush(stdout);
    if (f.status == 2) {
      if (!f.message.empty()) std::fprintf(stderr, "trovane-user: %s\n", f.message.c_str());
      std::fputs(kUsage, stderr);
    } else {
      std::fprintf(stderr, "ERROR: %s\n", f.message.c_str());
    }
    status = f.status;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // The engine object has threads and tables that need no orderly end here.
  std::_Exit(status);
}
