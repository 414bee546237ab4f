#include "policy/group_member_database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "policy/policy_test_util.h"
#include "policy/time_slice.h"

namespace {

using namespace policy_testing;

class UserDatabaseTest : public PolicyTest {
 protected:
  void AddBuiltIns() {
    SystemEvents events;
    Database().EnsureBuiltInMembers();
  }
  std::vector<std::string> Keys() {
    CScopedLock lock(Database());
    std::vector<std::string> keys;
    for (const auto& entry : Database()) keys.push_back(entry.first);
    return keys;
  }
};

TEST_F(UserDatabaseTest, AFirstStartCreatesTheFourBuiltInMembers) {
  SystemEvents events;
  Database().EnsureBuiltInMembers();

  EXPECT_EQ(Keys(),
            (std::vector<std::string>{"Administrator", "Administrators", "Guest", "Users"}));
  EXPECT_EQ(SubKeysOf("UserDatabase"),
            (std::vector<std::string>{"Administrator", "Administrators", "Guest", "Users"}));
  auto* admin = static_cast<CUser*>(Database().FindUser("Administrator", FALSE));
  ASSERT_NE(admin, nullptr);
  EXPECT_EQ(admin->Password, "");
  EXPECT_TRUE(admin->UserMustChangePassword);
  EXPECT_EQ(admin->Description, "Built in account for administering this server");
  EXPECT_EQ(GetRegInt("UserDatabase\\Administrator", "UserMustChangePassword", 0), 1);
  auto* admins = static_cast<CGroup*>(Database().FindUser("Administrators", TRUE));
  EXPECT_EQ(admins->GetMembers(), (std::map<std::string, int>{{"Administrator", 0}}));
  auto* users = static_cast<CGroup*>(Database().FindUser("Users", TRUE));
  EXPECT_EQ(users->GetMembers(), (std::map<std::string, int>{{"Administrator", 0}, {"Guest", 0}}));
  EXPECT_EQ(users->Description, "Ordinary users");

  const auto taken = events.Take();
  ASSERT_EQ(taken.size(), 4u);
  const int codes[] = {0x102, 0x102, 0x103, 0x103};
  const char* texts[] = {"Administrator account not found - new default account added",
                         "User account not found - new default account added",
                         "Administrators group not found - new default group added",
                         "Users group not found - new default group added"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(taken[i].code, codes[i]);
    EXPECT_EQ(taken[i].text, texts[i]);
    EXPECT_EQ(taken[i].category, 2);
    EXPECT_EQ(taken[i].source, "User Database");
    EXPECT_EQ(taken[i].user, "SYSTEM");
  }
}

TEST_F(UserDatabaseTest, OnlyTheMissingBuiltInsAreCreatedAndExistingOnesKeepTheirValues) {
  AddUser("Administrator")->Description = "changed";
  AddGroup("Administrators", {"Administrator"});
  AddGroup("Users", {"Administrator"});
  SystemEvents events;
  Database().EnsureBuiltInMembers();
  const auto taken = events.Take();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].code, 0x102);
  EXPECT_EQ(taken[0].text, "User account not found - new default account added");
  EXPECT_EQ(static_cast<CGroup*>(Database().FindMember("Users"))->GetMembers().count("Guest"), 0u);
  EXPECT_EQ(Database().FindMember("Administrator")->Description, "changed");
}

// The registry keeps one section for every spelling of a name, so a stored
// "administrator" is the built-in account stored under another spelling.
TEST_F(UserDatabaseTest, ABuiltInStoredInAnotherLetterCaseIsTheBuiltIn) {
  WriteRegString("UserDatabase\\administrator", "Type", "User");
  WriteRegString("UserDatabase\\administrator", "Name", "administrator");
  WriteRegString("UserDatabase\\administrator", "RealName", "The boss");
  WriteRegString("UserDatabase\\guest", "Type", "User");
  WriteRegString("UserDatabase\\guest", "Name", "guest");
  WriteRegString("UserDatabase\\USERS", "Type", "Group");
  WriteRegString("UserDatabase\\USERS", "Name", "USERS");
  WriteRegInt("UserDatabase\\USERS\\Members", "guest", 0);
  WriteRegInt("UserDatabase\\USERS\\Members", "administrator", 0);
  Database().LoadFromRegistry("UserDatabase");

  SystemEvents events;
  Database().EnsureBuiltInMembers();
  const std::vector<std::string> built_ins{"Administrator", "Administrators", "Guest", "Users"};
  EXPECT_EQ(Keys(), built_ins);
  EXPECT_EQ(SubKeysOf("UserDatabase"), built_ins);
  auto* admin = static_cast<CUser*>(Database().FindUser("Administrator", FALSE));
  ASSERT_NE(admin, nullptr);
  EXPECT_EQ(admin->Name, "Administrator");
  EXPECT_EQ(admin->RealName, "The boss") << "the stored account keeps its values";
  EXPECT_EQ(GetRegString("UserDatabase\\Administrator", "Name", ""), "Administrator");
  EXPECT_EQ(GetRegString("UserDatabase\\Administrator", "RealName", ""), "The boss");
  CScopedLock lock(Database());
  auto* users = static_cast<CGroup*>(Database().FindUser("Users", TRUE));
  ASSERT_NE(users, nullptr);
  EXPECT_EQ(users->GetMembers(), (std::map<std::string, int>{{"Administrator", 0}, {"Guest", 0}}));
  EXPECT_EQ(ValuesOf("UserDatabase\\Users\\Members"),
            (std::vector<std::string>{"Administrator", "Guest"}));
  EXPECT_TRUE(users->IsMember("Guest"));
  auto* admins = static_cast<CGroup*>(Database().FindUser("Administrators", TRUE));
  ASSERT_NE(admins, nullptr);
  EXPECT_TRUE(admins->IsMember("Administrator"));

  const auto taken = events.Take();
  ASSERT_EQ(taken.size(), 1u) << "only the group was added";
  EXPECT_EQ(taken[0].code, 0x103);
  EXPECT_EQ(taken[0].text, "Administrators group not found - new default group added");
}

// A group cannot be the built-in user of its name, nor a user the built-in
// group: both would need the one section of that name.
TEST_F(UserDatabaseTest, ABuiltInNameOfTheOtherKindInAnyCaseGivesWayToTheBuiltIn) {
  WriteRegString("UserDatabase\\guest", "Type", "Group");
  WriteRegString("UserDatabase\\guest", "Name", "guest");
  WriteRegInt("UserDatabase\\guest\\Members", "bob", 0);
  WriteRegString("UserDatabase\\ADMINISTRATORS", "Type", "User");
  WriteRegString("UserDatabase\\ADMINISTRATORS", "Name", "ADMINISTRATORS");
  Database().LoadFromRegistry("UserDatabase");
  EXPECT_TRUE(Keys().empty());
  EXPECT_FALSE(Database().AddMember(std::make_unique<CGroup>("GUEST", "")));

  SystemEvents events;
  Database().EnsureBuiltInMembers();
  EXPECT_EQ(Keys(),
            (std::vector<std::string>{"Administrator", "Administrators", "Guest", "Users"}));
  EXPECT_EQ(SubKeysOf("UserDatabase"),
            (std::vector<std::string>{"Administrator", "Administrators", "Guest", "Users"}));
  EXPECT_EQ(GetRegString("UserDatabase\\Guest", "Type", ""), "User");
  EXPECT_TRUE(SubKeysOf("UserDatabase\\Guest").empty()) << "no member list of the group stays";
  EXPECT_EQ(GetRegString("UserDatabase\\Administrators", "Type", ""), "Group");
  {
    CScopedLock lock(Database());
    auto* admins = static_cast<CGroup*>(Database().FindUser("Administrators", TRUE));
    ASSERT_NE(admins, nullptr);
    EXPECT_TRUE(admins->IsMember("Administrator"));
  }
  EXPECT_EQ(events.Take().size(), 4u) << "each of the four was added";
}

TEST_F(UserDatabaseTest, FindUserAsksForOneKindAndNamesCompareExactly) {
  AddUser("bob");
  AddGroup("Staff", {});
  CScopedLock lock(Database());
  EXPECT_NE(Database().FindUser("bob", FALSE), nullptr);
  EXPECT_EQ(Database().FindUser("bob", TRUE), nullptr);
  EXPECT_NE(Database().FindUser("Staff", TRUE), nullptr);
  EXPECT_EQ(Database().FindUser("Staff", FALSE), nullptr);
  EXPECT_EQ(Database().FindMember("BOB"), nullptr);
}

TEST_F(UserDatabaseTest, NamesThatCannotBeKeysOrFileNamesAreRefused) {
  AddBuiltIns();
  AddUser("bob");
  struct Case {
    std::string name;
    bool group;
    bool ok;
  };
  const Case cases[] = {
      {"", false, false},
      {"a\\b", false, false},
      {"a/b", false, false},
      {"..", false, false},
      {"x..y", false, false},
      {std::string("tab\there"), false, false},
      {std::string("nl\nhere"), false, false},
      {std::string("del\x7F"), false, false},
      {std::string(201, 'n'), false, false},
      {std::string(200, 'n'), false, true},
      {"Bob", false, false},    // differs from bob only in case
      {"GUEST", true, false},   // likewise for a built-in
      {"Guest", true, false},   // a built-in user cannot become a group
      {"Users", false, false},  // nor a built-in group a user
      {"bob", false, true},     // the same name replaces
      {"Jean-Luc O'Neil", false, true},
      {"Zoë", false, true},
  };
  for (const Case& c : cases) {
    std::unique_ptr<CFilterComponent> member;
    if (c.group) {
      member = std::make_unique<CGroup>(c.name, "");
    } else {
      member = std::make_unique<CUser>(c.name, "", "", "");
    }
    std::string error;
    EXPECT_EQ(Database().AddMember(std::move(member), &error), c.ok ? TRUE : FALSE) << c.name;
    EXPECT_EQ(error.empty(), c.ok) << c.name << ": " << error;
    if (c.ok) {
      EXPECT_TRUE(SectionExists(UserDatabaseSection(c.name))) << c.name;
    }
  }
  EXPECT_FALSE(Database().AddMember(std::make_unique<CTimeSlice>()));
  EXPECT_EQ(SubKeysOf("UserDatabase").size(), 8u) << "the four built-ins, bob and three more";
}

TEST_F(UserDatabaseTest, AddingWritesTheMemberAndDeletingRemovesItsSection) {
  auto bob = std::make_unique<CUser>("bob", "Bob", "pw", "");
  bob->AuditOptions = 5;
  ASSERT_TRUE(Database().AddMember(std::move(bob)));
  EXPECT_EQ(GetRegString("UserDatabase\\bob", "RealName", ""), "Bob");
  EXPECT_EQ(GetRegInt("UserDatabase\\bob", "AuditOptions", 0), 5);

  EXPECT_TRUE(Database().DeleteMember("bob"));
  EXPECT_FALSE(SectionExists("UserDatabase\\bob"));
  EXPECT_EQ(Database().FindMember("bob"), nullptr);
  EXPECT_FALSE(Database().DeleteMember("bob"));
}

// A delete and a re-add of one name from two threads: whichever comes
// last decides, for the table and the registry alike.
TEST_F(UserDatabaseTest, DeleteAndReAddFromTwoThreadsLeaveTableAndRegistryAgreeing) {
  auto bob = [](int round) {
    auto user = std::make_unique<CUser>("bob", "", "", "");
    user->RealName = "Bob " + std::to_string(round);
    return user;
  };
  for (int round = 0; round < 40; ++round) {
    ASSERT_TRUE(Database().AddMember(bob(-1)));
    std::atomic<int> ready{0};
    auto together = [&ready] {
      ++ready;
      while (ready.load() < 2) {
      }
    };
    std::thread deleter([&] {
      together();
      Database().DeleteMember("bob");
    });
    std::thread adder([&] {
      together();
      Database().AddMember(bob(round));
    });
    deleter.join();
    adder.join();

    CScopedLock lock(Database());
    auto* member = static_cast<CUser*>(Database().FindUser("bob", FALSE));
    ASSERT_EQ(member != nullptr, SectionExists("UserDatabase\\bob")) << "round " << round;
    if (member != nullptr) {
      EXPECT_EQ(GetRegString("UserDatabase\\bob", "RealName", ""), member->RealName)
          << "round " << round;
      EXPECT_EQ(GetRegString("UserDatabase\\bob", "Type", ""), "User") << "round " << round;
    }
  }
}

TEST_F(UserDatabaseTest, RegistryLoadKeysMembersByTheirStoredNames) {
  WriteRegString("UserDatabase\\alice", "Type", "User");
  WriteRegString("UserDatabase\\alice", "Name", "bob");
  WriteRegString("UserDatabase\\staff", "Type", "Group");
  WriteRegString("UserDatabase\\staff", "Name", "Staff");
  WriteRegInt("UserDatabase\\staff\\Members", "bob", 0);
  WriteRegString("UserDatabase\\odd", "Type", "Printer");
  WriteRegString("UserDatabase\\odd", "Name", "odd");
  WriteRegString("UserDatabase\\bad", "Type", "User");
  WriteRegString("UserDatabase\\bad", "Name", "a/b");
  WriteRegString("UserDatabase\\clash", "Type", "User");
  WriteRegString("UserDatabase\\clash", "Name", "BOB");
  WriteRegString("UserDatabase\\builtin", "Type", "Group");
  WriteRegString("UserDatabase\\builtin", "Name", "Guest");

  Database().LoadFromRegistry("UserDatabase");
  EXPECT_EQ(Keys(), (std::vector<std::string>{"Staff", "bob"}));

  Database().SaveToRegistry("UserDatabase");
  EXPECT_EQ(SubKeysOf("UserDatabase"), (std::vector<std::string>{"bob", "Staff"}));
  EXPECT_EQ(GetRegInt("UserDatabase\\Staff\\Members", "bob", -1), 0);
}

TEST_F(UserDatabaseTest, RegistryLoadUpdatesMembersInPlaceAndKeepsTheRest) {
  CUser* bob = AddUser("bob");
  bob->AuditUser = TRUE;
  bob->OpenAuditFile();
  auto file = bob->GetAuditFile();
  ASSERT_NE(file, nullptr);
  AddUser("carol");
  WriteRegString("UserDatabase\\bob", "RealName", "Robert");
  DeleteRegTree("UserDatabase\\carol");

  Database().LoadFromRegistry("UserDatabase");
  EXPECT_EQ(Database().FindMember("bob"), bob) << "the same object";
  EXPECT_EQ(bob->RealName, "Robert");
  EXPECT_EQ(bob->GetAuditFile(), file);
  EXPECT_NE(Database().FindMember("carol"), nullptr) << "loading only adds";
}

TEST_F(UserDatabaseTest, SaveDeletesTheSectionsOfMembersThatAreGone) {
  AddUser("a");
  AddUser("b");
  AddUser("c");
  AddUser("d");
  // Deleted behind the registry's back: "b" and "c" are adjacent stale sections.
  for (const char* name : {"b", "c"}) {
    CScopedLock lock(Database());
    CObject* member = nullptr;
    Database().Lookup(name, member);
    Database().RemoveKey(name);
    delete member;
  }
  WriteRegString("UserDatabase\\E", "Type", "User");
  Database().SaveToRegistry("UserDatabase");
  EXPECT_EQ(SubKeysOf("UserDatabase"), (std::vector<std::string>{"a", "d"}));
}

TEST_F(UserDatabaseTest, SaveAccountingWritesUsersOnly) {
  AddUser("bob")->ClientSendTraffic = 42;
  AddGroup("Staff", {"bob"});
  DeleteRegTree("UserDatabase");
  Database().SaveAccounting("UserDatabase");
  EXPECT_EQ(SubKeysOf("UserDatabase"), std::vector<std::string>{"bob"});
  EXPECT_EQ(GetRegInt("UserDatabase\\bob", "ClientSendTraffic", 0), 42);
  EXPECT_FALSE(RegValueExists("UserDatabase\\bob", "Name"));
}

TEST_F(UserDatabaseTest, ImageIsCountThenKeyClassAndImageOfEachMember) {
  AddUser("bob");
  AddGroup("Staff", {"bob"});
  CUser bob_alone("bob", "", "", "");
  CGroup staff_alone("Staff", "");
  staff_alone.Members["bob"] = 0;
  const Bytes expected = Image()
                             .Dword(2)
                             .Str("Staff")
                             .Str("CGroup")
                             .Append(Store(staff_alone))
                             .Str("bob")
                             .Str("CUser")
                             .Append(Store(bob_alone))
                             .bytes();
  EXPECT_EQ(Store(Database()), expected);
}

// Builds a database image of the given members (key = name).
Bytes DatabaseImage(const std::vector<CFilterComponent*>& members,
                    const std::vector<std::string>& keys = {}) {
  Image image;
  image.Dword(static_cast<DWORD>(members.size()));
  for (std::size_t i = 0; i < members.size(); ++i) {
    image.Str(i < keys.size() ? keys[i] : members[i]->Name)
        .Str(members[i]->GetRuntimeClass()->m_lpszClassName)
        .Append(Store(*members[i]));
  }
  return image.bytes();
}

TEST_F(UserDatabaseTest, AnImageMergesInPlaceAndTheBuiltInsSurviveIt) {
  AddBuiltIns();
  CUser* bob = AddUser("bob");
  bob->AuditUser = TRUE;
  bob->OpenAuditFile();
  auto file = bob->GetAuditFile();
  AddUser("carol");

  CUser new_bob("bob", "Robert", "pw", "");
  new_bob.AuditUser = TRUE;
  CUser dave("dave", "", "", "");
  CGroup admins("Administrators", "");  // lacks the administrator
  ASSERT_EQ(Load(Database(), DatabaseImage({&new_bob, &dave, &admins})), CArchiveException::none);

  EXPECT_EQ(Keys(), (std::vector<std::string>{"Administrator", "Administrators", "Guest", "Users",
                                              "bob", "dave"}));
  EXPECT_EQ(Database().FindMember("bob"), bob);
  EXPECT_EQ(bob->RealName, "Robert");
  EXPECT_EQ(bob->GetAuditFile(), file) << "the open audit file stays";
  EXPECT_EQ(static_cast<CGroup*>(Database().FindMember("Administrators"))->GetMembers(),
            (std::map<std::string, int>{{"Administrator", 0}}));

  ASSERT_EQ(Load(Database(), DatabaseImage({})), CArchiveException::none);
  EXPECT_EQ(Keys(),
            (std::vector<std::string>{"Administrator", "Administrators", "Guest", "Users"}));
}

TEST_F(UserDatabaseTest, AnImageThatBreaksARuleChangesNothing) {
  AddBuiltIns();
  AddUser("bob");
  AddGroup("Staff", {"bob"});
  CUser carol("carol", "", "", "");
  CGroup bob_as_group("bob", "");
  CUser staff_as_user("Staff", "", "", "");
  CGroup guest_as_group("Guest", "");
  CUser evil("../evil", "", "", "");
  CUser carol_upper("CAROL", "", "", "");
  CUser guest_lower("guest", "", "", "");
  CTimeSlice slice;
  slice.Name = "slice";
  CFilterComponent plain("plain", "");
  struct Case {
    const char* what;
    std::vector<CFilterComponent*> members;
    std::vector<std::string> keys;
    int cause;
  };
  const Case cases[] = {
      {"a user turned into a group", {&carol, &bob_as_group}, {}, CArchiveException::badClass},
      {"a group turned into a user", {&staff_as_user}, {}, CArchiveException::badClass},
      {"a built-in of the other class", {&guest_as_group}, {}, CArchiveException::badClass},
      {"an object that is not a member", {&carol, &slice}, {}, CArchiveException::badClass},
      {"the base class", {&plain}, {}, CArchiveException::badClass},
      {"a name that cannot be a key", {&evil}, {}, CArchiveException::genericException},
      {"two names that differ in case",
       {&carol, &carol_upper},
       {},
       CArchiveException::genericException},
      {"a case variant of a surviving built-in",
       {&guest_lower},
       {},
       CArchiveException::genericException},
      {"a key that is not the member's name",
       {&carol},
       {"dave"},
       CArchiveException::genericException},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Load(Database(), DatabaseImage(c.members, c.keys)), c.cause) << c.what;
    EXPECT_EQ(Keys(), (std::vector<std::string>{"Administrator", "Administrators", "Guest", "Staff",
                                                "Users", "bob"}))
        << c.what;
    EXPECT_EQ(Database().FindMember("carol"), nullptr) << c.what;
  }
}

}  // namespace
