#include "policy/group.h"

#include <gtest/gtest.h>

#include "policy/policy_test_util.h"

namespace {

using namespace policy_testing;

class GroupTest : public PolicyTest {};

TEST_F(GroupTest, OwnNameIsAMemberEvenOfAnEmptyGroup) {
  CGroup staff("Staff", "");
  EXPECT_TRUE(staff.IsMember("Staff"));
  EXPECT_FALSE(staff.IsMember("staff"));
  EXPECT_FALSE(staff.IsMember("alice"));
}

TEST_F(GroupTest, MembershipIsRecursiveThroughMemberGroups) {
  AddUser("alice");
  AddUser("carol");
  CGroup* a = AddGroup("A", {"alice"});
  CGroup* b = AddGroup("B", {"A"});
  AddGroup("C", {"B", "carol"});
  CScopedLock lock(Database());
  EXPECT_TRUE(b->IsMember("alice"));
  EXPECT_TRUE(static_cast<CGroup*>(Database().FindMember("C"))->IsMember("alice"));
  EXPECT_FALSE(a->IsMember("carol"));
  EXPECT_FALSE(b->IsMember("Alice")) << "names compare with case";
}

TEST_F(GroupTest, AMemberThatNoLongerResolvesIsDroppedAndNotSavedAgain) {
  AddUser("bob");
  AddUser("alice");
  CGroup* staff = AddGroup("Staff", {"bob", "alice"});
  ASSERT_TRUE(Database().DeleteMember("bob"));
  EXPECT_EQ(staff->GetMembers().count("bob"), 1u) << "dropped on the next walk, not before";

  EXPECT_FALSE(staff->IsMember("nobody"));
  EXPECT_EQ(staff->GetMembers(), (std::map<std::string, int>{{"alice", 0}}));
  staff->SaveToRegistry("UserDatabase\\Staff");
  EXPECT_EQ(ValuesOf("UserDatabase\\Staff\\Members"), std::vector<std::string>{"alice"});

  // A member whose kind changed (a user that is now a group) is dropped too.
  CGroup* other = AddGroup("Other", {"alice"});
  ASSERT_TRUE(Database().DeleteMember("alice"));
  AddGroup("alice", {});
  EXPECT_FALSE(other->IsMember("x"));
  EXPECT_TRUE(other->GetMembers().empty());
}

TEST_F(GroupTest, AddingAGroupThatWouldContainItsContainerChangesNothing) {
  CGroup* a = AddGroup("A", {});
  CGroup* b = AddGroup("B", {"A"});
  CScopedLock lock(Database());
  a->AddMember(*b);
  EXPECT_TRUE(a->GetMembers().empty());
  EXPECT_EQ(b->GetMembers(), (std::map<std::string, int>{{"A", CGroup::kGroupMember}}));
  a->AddMember(*a);
  EXPECT_TRUE(a->GetMembers().empty()) << "a group never contains itself";
}

TEST_F(GroupTest, ALoopInStoredDataEndsTheWalkInsteadOfRecursingForever) {
  AddUser("alice");
  CGroup* a = AddGroup("A", {});
  CGroup* b = AddGroup("B", {"alice"});
  CGroup* c = AddGroup("C", {});
  // Stored images can carry what AddMember refuses: A -> B -> C -> A.
  a->Members["B"] = CGroup::kGroupMember;
  b->Members["C"] = CGroup::kGroupMember;
  c->Members["A"] = CGroup::kGroupMember;
  CScopedLock lock(Database());
  EXPECT_FALSE(a->IsMember("nobody"));
  EXPECT_FALSE(c->IsMember("nobody"));
  EXPECT_TRUE(c->IsMember("alice")) << "C -> A -> B holds alice";
  EXPECT_EQ(a->GetMembers().size(), 1u) << "members of a loop are not dropped";
}

TEST_F(GroupTest, ImageIsTheBaseThenTheCountThenEachNameAndFlag) {
  CGroup staff("Staff", "The staff");
  staff.Members["alice"] = 0;
  staff.Members["Admins"] = 1;
  const Bytes expected = Image()
                             .Str("Staff")
                             .Str("The staff")
                             .Count(2)
                             .Str("Admins")
                             .Int(1)
                             .Str("alice")
                             .Int(0)
                             .bytes();
  EXPECT_EQ(Store(staff), expected);

  CGroup loaded;
  loaded.Members["stale"] = 0;
  ASSERT_EQ(Load(loaded, expected), CArchiveException::none);
  EXPECT_EQ(loaded.Name, "Staff");
  EXPECT_EQ(loaded.Description, "The staff");
  EXPECT_EQ(loaded.GetMembers(), staff.GetMembers()) << "loading replaces the members";
}

TEST_F(GroupTest, AdministratorsAlwaysHoldsTheAdministratorAfterALoad) {
  struct Case {
    const char* name;
    std::map<std::string, int> want;
  };
  const Case cases[] = {
      {"Administrators", {{"Administrator", 0}, {"bob", 0}}},
      {"Staff", {{"bob", 0}}},
      {"administrators", {{"bob", 0}}},
  };
  for (const Case& c : cases) {
    CGroup sent(c.name, "");
    sent.Members["bob"] = 0;
    CGroup loaded;
    ASSERT_EQ(Load(loaded, Store(sent)), CArchiveException::none);
    EXPECT_EQ(loaded.GetMembers(), c.want) << c.name;
  }
  // Also when the image breaks off inside the member list.
  CGroup sent("Administrators", "");
  sent.Members["bob"] = 0;
  Bytes cut = Store(sent);
  cut.resize(cut.size() - 2);
  CGroup loaded;
  EXPECT_EQ(Load(loaded, cut), CArchiveException::endOfFile);
  EXPECT_EQ(loaded.GetMembers().count("Administrator"), 1u);
}

TEST_F(GroupTest, SeventyThousandMembersWriteTheLongCount) {
  CGroup big("Big", "");
  for (int i = 0; i < 70000; ++i) big.Members["m" + std::to_string(i)] = 0;
  const Bytes bytes = Store(big);
  const Bytes head = Image().Str("Big").Str("").Word(0xFFFF).Dword(70000).bytes();
  ASSERT_GT(bytes.size(), head.size());
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(head.size())), head);
  CGroup loaded;
  ASSERT_EQ(Load(loaded, bytes), CArchiveException::none);
  EXPECT_EQ(loaded.GetMembers().size(), 70000u);
}

TEST_F(GroupTest, RegistryFormRewritesTheMembersKey) {
  CGroup staff("Staff", "The staff");
  staff.Members["alice"] = 0;
  staff.Members["bob"] = 0;
  staff.Members["Admins"] = 1;
  staff.SaveToRegistry("UserDatabase\\Staff");
  EXPECT_EQ(GetRegString("UserDatabase\\Staff", "Type", ""), "Group");
  EXPECT_EQ(GetRegInt("UserDatabase\\Staff\\Members", "Admins", -1), 1);

  staff.RemoveMember("bob");
  staff.SaveToRegistry("UserDatabase\\Staff");
  EXPECT_EQ(ValuesOf("UserDatabase\\Staff\\Members"),
            (std::vector<std::string>{"Admins", "alice"}));

  CGroup loaded;
  loaded.Members["kept"] = 0;
  loaded.LoadFromRegistry("UserDatabase\\Staff");
  EXPECT_EQ(loaded.Name, "Staff");
  EXPECT_EQ(loaded.Description, "The staff");
  EXPECT_EQ(loaded.GetMembers(),
            (std::map<std::string, int>{{"Admins", 1}, {"alice", 0}, {"kept", 0}}));

  CGroup empty;
  empty.LoadFromRegistry("UserDatabase\\Nobody");
  EXPECT_EQ(empty.Name, "");
  EXPECT_EQ(empty.Description, "");
  EXPECT_TRUE(empty.GetMembers().empty());
}

}  // namespace
