// The access decision: rights, their recipients and the default rights, as
// sessions meet them.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "policy/policy_test_util.h"
#include "foundation/registry_form_test_support.h"
#include "policy/recipient.h"
#include "policy/right.h"

namespace {

using namespace policy_testing;
using C = CRequestCriterion;

constexpr int kSunday = 1, kMonday = 2, kTuesday = 3, kFriday = 6, kSaturday = 7;

// ---- building rights ----

std::unique_ptr<CRecipient> Everyone() { return std::make_unique<CRecipient>(); }
std::unique_ptr<CRecipient> For(const std::string& name) {
  return std::make_unique<CRecipient>(name);
}

std::unique_ptr<CTimeSlice> Weekly(int mask, int from_hour = -1, int to_hour = -1) {
  auto slice = std::make_unique<CTimeSlice>();
  slice->EveryWhat = mask;
  slice->CheckTime = from_hour >= 0;
  if (slice->CheckTime) {
    slice->StartTime = TimeOfDay(from_hour);
    slice->EndTime = TimeOfDay(to_hour);
  }
  return slice;
}
std::unique_ptr<CTimeSlice> Absolute(const COleDateTime& from, const COleDateTime& to) {
  auto slice = std::make_unique<CTimeSlice>();
  slice->Every = FALSE;
  slice->CheckTime = TRUE;
  slice->StartTime = from;
  slice->EndTime = to;
  return slice;
}

std::unique_ptr<CRequestCriterion> Criterion(int comparison, int index, const Variable& value,
                                             BOOL negate = FALSE) {
  auto c = std::make_unique<CRequestCriterion>();
  c->Comparison = comparison;
  c->DataIndex = index;
  c->Not = negate;
  FakeSession::Fill(value, c->Value);
  return c;
}

struct Recipient {
  std::unique_ptr<CRecipient> r;
  Recipient&& Include(std::vector<std::string> patterns) && {
    r->SpecifyLocation = TRUE;
    r->IncludedLocations = std::move(patterns);
    return std::move(*this);
  }
  Recipient&& Exclude(std::vector<std::string> patterns) && {
    r->SpecifyLocation = TRUE;
    r->ExcludedLocations = std::move(patterns);
    return std::move(*this);
  }
  Recipient&& During(std::unique_ptr<CTimeSlice> slice) && {
    r->SpecifyTime = TRUE;
    r->TimeFilter.AddInclusion(std::move(slice));
    return std::move(*this);
  }
  Recipient&& NotDuring(std::unique_ptr<CTimeSlice> slice) && {
    r->SpecifyTime = TRUE;
    r->TimeFilter.AddExclusion(std::move(slice));
    return std::move(*this);
  }
  Recipient&& Ban(std::unique_ptr<CRequestCriterion> c) && {
    r->SpecifyBan = TRUE;
    r->BanFilter.AddCriterion(std::move(c));
    return std::move(*this);
  }
  // One request filter (all of its criteria must hold); call again for
  // another filter of the collection.
  Recipient&& Requests(std::vector<std::unique_ptr<CRequestCriterion>> criteria) && {
    r->SpecifyRequest = TRUE;
    auto filter = std::make_unique<CRequestFilter>();
    for (auto& c : criteria) filter->AddCriterion(std::move(c));
    if (!filter->Criteria.IsEmpty()) r->RequestFilter.CObList::AddTail(filter.release());
    return std::move(*this);
  }
  Recipient&& MinLevel(int level) && {
    r->MinimumSecurityLevel = level;
    return std::move(*this);
  }
};
Recipient R(std::unique_ptr<CRecipient> r) { return Recipient{std::move(r)}; }

std::vector<std::unique_ptr<CRequestCriterion>> Criteria(
    std::unique_ptr<CRequestCriterion> a, std::unique_ptr<CRequestCriterion> b = {}) {
  std::vector<std::unique_ptr<CRequestCriterion>> v;
  v.push_back(std::move(a));
  if (b) v.push_back(std::move(b));
  return v;
}

class AccessDecisionTest : public PolicyTest {
 protected:
  void SetUp() override {
    PolicyTest::SetUp();
    {
      SystemEvents events;
      Database().EnsureBuiltInMembers();
    }
    AddUser("bob");
    AddUser("alice");
    AddUser("carol");
    AddUser("mallory", FALSE);
    AddGroup("Staff", {"alice"});
    AddGroup("Managers", {"Staff"});
    AddGroup("Outer", {"Managers", "carol"});
  }

  CRight& DefaultRight(int type = CRight::kAccess) {
    auto& slot = engine_.Defaults[type];
    if (!slot) {
      slot = std::make_unique<CRight>();
      slot->RightType = type;
    }
    return *slot;
  }
};

// When the decision says the session's admitted time ends.
struct End {
  enum Kind { kNotRecorded, kNoEnd, kAt } kind;
  COleDateTime time;
};
End NotRecorded() { return End{End::kNotRecorded, {}}; }
End NoEnd() { return End{End::kNoEnd, {}}; }
End At(const COleDateTime& t) { return End{End::kAt, t}; }

TEST_F(AccessDecisionTest, TableOfDecisions) {
  using Build = std::function<void(CRight & own, CRight & access_default)>;
  struct Row {
    const char* what;
    Build build;
    std::function<void(FakeSession&)> session;
    COleDateTime now;
    BOOL at_connect;
    int want;
    End end;
    int want_session_level;  // -1: unchanged
  };
  auto as = [](const char* user, int level = 0, int login = 0,
               const char* address = "192.168.2.5") {
    return [=](FakeSession& s) {
      s.user = user;
      s.level = level;
      s.login_level = login;
      s.address = ParseDottedQuad(address);
    };
  };
  auto with = [](std::function<void(FakeSession&)> base, std::map<int, Variable> vars) {
    return [=](FakeSession& s) {
      base(s);
      for (const auto& [id, v] : vars) s.variables[id] = v;
    };
  };
  auto alone = [](std::function<void(CRight&)> f) {
    return [=](CRight& own, CRight&) {
      own.IncludeDefaultRights = CRight::kAloneDecides;
      f(own);
    };
  };
  const COleDateTime tue10 = Day(kTuesday, 10);
  const Variable games = Text("www.games.com");

  const Row rows[] = {
      // Recipients: who.
      {"no recipients", alone([](CRight&) {}), as("bob"), tue10, FALSE, 3, NotRecorded(), -1},
      {"Everyone admits an existing user", alone([](CRight& r) { r.AddRecipient(Everyone()); }),
       as("bob"), tue10, FALSE, 0, NoEnd(), -1},
      {"Everyone refuses an unknown user", alone([](CRight& r) { r.AddRecipient(Everyone()); }),
       as("nobody"), tue10, FALSE, 3, NotRecorded(), -1},
      {"Everyone refuses a disabled user", alone([](CRight& r) { r.AddRecipient(Everyone()); }),
       as("mallory"), tue10, FALSE, 3, NotRecorded(), -1},
      {"an unknown user who can still log in must", alone([](CRight& r) {
         r.AddRecipient(Everyone());
       }),
       as("nobody", 0, 2), tue10, FALSE, 1, NoEnd(), -1},
      {"a user recipient admits the user", alone([](CRight& r) { r.AddUserRecipient("bob"); }),
       as("bob"), tue10, FALSE, 0, NoEnd(), -1},
      {"a user recipient refuses another user", alone([](CRight& r) { r.AddUserRecipient("alice"); }),
       as("bob"), tue10, FALSE, 3, NotRecorded(), -1},
      {"a group admits its member", alone([](CRight& r) { r.AddUserRecipient("Staff"); }),
       as("alice"), tue10, FALSE, 0, NoEnd(), -1},
      {"nested groups admit a member's member", alone([](CRight& r) { r.AddUserRecipient("Outer"); }),
       as("alice"), tue10, FALSE, 0, NoEnd(), -1},
      {"a group refuses a non-member", alone([](CRight& r) { r.AddUserRecipient("Managers"); }),
       as("carol"), tue10, FALSE, 3, NotRecorded(), -1},
      {"pending: a non-member at 0 with a login page", alone([](CRight& r) {
         r.AddUserRecipient("Staff");
       }),
       as("bob", 0, 2), tue10, FALSE, 1, NoEnd(), -1},
      {"pending: a non-member at 1 with a login page", alone([](CRight& r) {
         r.AddUserRecipient("Staff");
       }),
       as("bob", 1, 2), tue10, FALSE, 2, NoEnd(), -1},
      {"pending: an assumed disabled user gives way to a Telnet login", alone([](CRight& r) {
         r.AddRecipient(Everyone());
       }),
       as("mallory", 1, 1), tue10, FALSE, 1, NoEnd(), 0},
      {"pending: at the level its login reaches, refused", alone([](CRight& r) {
         r.AddUserRecipient("Staff");
       }),
       as("bob", 2, 2), tue10, FALSE, 3, NotRecorded(), -1},
      {"a recipient naming a deleted group refuses any login", alone([](CRight& r) {
         r.AddUserRecipient("Gone");
       }),
       as("bob", 0, 2), tue10, FALSE, 3, NotRecorded(), -1},
      // Locations.
      {"an included location", alone([](CRight& r) {
         r.AddRecipient(R(Everyone()).Include({"192.168.*.*"}).Exclude({"192.168.1.*"}).r);
       }),
       as("bob", 0, 0, "192.168.2.5"), tue10, FALSE, 0, NoEnd(), -1},
      {"an excluded location", alone([](CRight& r) {
         r.AddRecipient(R(Everyone()).Include({"192.168.*.*"}).Exclude({"192.168.1.*"}).r);
       }),
       as("bob", 0, 0, "192.168.1.5"), tue10, FALSE, 3, NotRecorded(), -1},
      {"no included location at all", alone([](CRight& r) {
         r.AddRecipient(R(Everyone()).Exclude({"10.*.*.*"}).r);
       }),
       as("bob"), tue10, FALSE, 3, NotRecorded(), -1},
      {"a malformed stored inclusion matches nothing", alone([](CRight& r) {
         r.AddRecipient(R(Everyone()).Include({"192.168..2"}).r);
       }),
       as("bob"), tue10, FALSE, 3, NotRecorded(), -1},
      {"a shorter inclusion compares a prefix", alone([](CRight& r) {
         r.AddRecipient(R(Everyone()).Include({"192.168"}).Exclude({"10"}).r);
       }),
       as("bob", 0, 0, "192.168.2.5"), tue10, FALSE, 0, NoEnd(), -1},
      {"a shorter exclusion compares a prefix", alone([](CRight& r) {
         r.AddRecipient(R(Everyone()).Include({"*"}).Exclude({"10"}).r);
       }),
       as("bob", 0, 0, "10.9.8.7"), tue10, FALSE, 3, NotRecorded(), -1},
      {"\"*\" alone includes every address", alone([](CRight& r) {
         r.AddRecipient(R(Everyone()).Include({"*"}).r);
       }),
       as("bob", 0, 0, "10.9.8.7"), tue10, FALSE, 0, NoEnd(), -1},
      {"a malformed stored exclusion refuses", alone([](CRight& r) {
         r.AddRecipient(R(Everyone()).Include({"*.*.*.*"}).Exclude({"10.0.0.1.5"}).r);
       }),
       as("bob"), tue10, FALSE, 3, NotRecorded(), -1},
      // Times.
      {"weekly window: admitted until its end", alone([](CRight& r) {
         r.AddRecipient(R(Everyone()).During(Weekly(CTimeSlice::kWeekdays, 8, 17)).r);
       }),
       as("bob"), tue10, FALSE, 0, At(Day(kTuesday, 17)), -1},
      {"weekly window: not on Sunday", alone([](CRight& r) {
         r.AddRecipient(R(Everyone()).During(Weekly(CTimeSlice::kWeekdays, 8, 17)).r);
       }),
       as("bob"), Day(kSunday, 10), FALSE, 3, NotRecorded(), -1},
      {"weekly whole days: until the first day outside", alone([](CRight& r) {
         r.AddRecipient(R(Everyone()).During(Weekly(CTimeSlice::kWeekdays)).r);
       }),
       as("bob"), tue10, FALSE, 0, At(Day(kSaturday, 0)), -1},
      {"absolute: until its end", alone([](CRight& r) {
         r.AddRecipient(R(Everyone()).During(Absolute(Day(kMonday, 8), Day(kFriday, 9))).r);
       }),
       as("bob"), tue10, FALSE, 0, At(Day(kFriday, 9)), -1},
      {"absolute: after its end", alone([](CRight& r) {
         r.AddRecipient(R(Everyone()).During(Absolute(Day(kMonday, 8), Day(kMonday, 9))).r);
       }),
       as("bob"), tue10, FALSE, 3, NotRecorded(), -1},
      {"an exclusion ahead cuts the admitted time", alone([](CRight& r) {
         r.AddRecipient(R(Everyone())
                            .During(Weekly(CTimeSlice::kWeekdays, 8, 17))
                            .NotDuring(Weekly(CTimeSlice::kEveryDay, 12, 13))
                            .r);
       }),
       as("bob"), tue10, FALSE, 0, At(Day(kTuesday, 12)), -1},
      {"an exclusion in force refuses", alone([](CRight& r) {
         r.AddRecipient(R(Everyone())
                            .During(Weekly(CTimeSlice::kWeekdays, 8, 17))
                            .NotDuring(Weekly(CTimeSlice::kEveryDay, 12, 13))
                            .r);
       }),
       as("bob"), Day(kTuesday, 12, 30), FALSE, 3, NotRecorded(), -1},
      {"access end chained across two inclusions", alone([](CRight& r) {
         r.AddRecipient(R(Everyone())
                            .During(Weekly(CTimeSlice::kEveryDay, 12, 18))
                            .During(Weekly(CTimeSlice::kEveryDay, 8, 12))
                            .r);
       }),
       as("bob"), tue10, FALSE, 0, At(Day(kTuesday, 18)), -1},
      // Ban and request filters.
      {"a ban on the server name", alone([](CRight& r) {
         r.AddRecipient(R(Everyone()).Ban(Criterion(C::kContains, 2, Text("GAMES"))).r);
       }),
       with(as("bob"), {{2, games}}), tue10, FALSE, 3, NotRecorded(), -1},
      {"a ban is not asked at connection time", alone([](CRight& r) {
         r.AddRecipient(R(Everyone()).Ban(Criterion(C::kContains, 2, Text("GAMES"))).r);
       }),
       with(as("bob"), {{2, games}}), tue10, TRUE, 0, NoEnd(), -1},
      {"a ban on any of several variables", alone([](CRight& r) {
         r.AddRecipient(R(Everyone())
                            .Ban(Criterion(C::kContains, 2, Text("GAMES")))
                            .Ban(Criterion(C::kEquals, 3, Dword(23)))
                            .r);
       }),
       with(as("bob"), {{2, Text("news.example")}, {3, Dword(23)}}), tue10, FALSE, 3,
       NotRecorded(), -1},
      {"a ban that matches nothing", alone([](CRight& r) {
         r.AddRecipient(R(Everyone())
                            .Ban(Criterion(C::kContains, 2, Text("GAMES")))
                            .Ban(Criterion(C::kEquals, 3, Dword(23)))
                            .r);
       }),
       with(as("bob"), {{2, Text("news.example")}, {3, Dword(80)}}), tue10, FALSE, 0, NoEnd(), -1},
      {"a request filter that admits", alone([](CRight& r) {
         r.AddRecipient(R(Everyone())
                            .Requests(Criteria(Criterion(C::kEndsWith, 2, Text(".example"))))
                            .Requests(Criteria(Criterion(C::kEquals, 5, Int(2))))
                            .r);
       }),
       with(as("bob"), {{2, Text("www.example")}}), tue10, FALSE, 0, NoEnd(), -1},
      {"a request filter that asks for a proven password", alone([](CRight& r) {
         r.AddRecipient(R(Everyone())
                            .Requests(Criteria(Criterion(C::kEndsWith, 2, Text(".example"))))
                            .Requests(Criteria(Criterion(C::kEquals, 5, Int(2))))
                            .r);
       }),
       with(as("bob"), {{2, Text("www.other.org")}}), tue10, FALSE, 2, NoEnd(), -1},
      {"a request filter on two variables at once", alone([](CRight& r) {
         r.AddRecipient(R(Everyone())
                            .Requests(Criteria(Criterion(C::kEndsWith, 2, Text(".example")),
                                               Criterion(C::kLessThan, 3, Dword(1024))))
                            .r);
       }),
       with(as("bob"), {{2, Text("www.example")}, {3, Dword(8080)}}), tue10, FALSE, 3,
       NotRecorded(), -1},
      {"an empty request filter refuses every request", alone([](CRight& r) {
         r.AddRecipient(R(Everyone()).Requests({}).r);
       }),
       as("bob"), tue10, FALSE, 3, NotRecorded(), -1},
      {"but not the connection", alone([](CRight& r) { r.AddRecipient(R(Everyone()).Requests({}).r); }),
       as("bob"), tue10, TRUE, 0, NoEnd(), -1},
      // Minimum levels.
      {"a minimum level", alone([](CRight& r) { r.AddRecipient(R(Everyone()).MinLevel(2).r); }),
       as("bob"), tue10, FALSE, 2, NoEnd(), -1},
      {"a minimum level above every login", alone([](CRight& r) {
         r.AddRecipient(R(Everyone()).MinLevel(7).r);
       }),
       as("bob", 2), tue10, FALSE, 3, NotRecorded(), -1},
      {"the lowest level of the recipients, its end time", alone([](CRight& r) {
         r.AddRecipient(R(Everyone()).During(Weekly(CTimeSlice::kEveryDay, 8, 12)).MinLevel(1).r);
         r.AddRecipient(R(Everyone()).During(Weekly(CTimeSlice::kEveryDay, 8, 17)).MinLevel(2).r);
       }),
       as("bob"), tue10, FALSE, 1, At(Day(kTuesday, 12)), -1},
      // The default right.
      {"default may admit: it admits at once", [](CRight& own, CRight& def) {
         own.IncludeDefaultRights = CRight::kDefaultMayAdmit;
         own.AddRecipient(R(Everyone()).During(Weekly(CTimeSlice::kEveryDay, 8, 12)).r);
         def.AddRecipient(Everyone());
       },
       as("bob"), tue10, FALSE, 0, NoEnd(), -1},
      {"default may admit: the lower level", [](CRight& own, CRight& def) {
         own.IncludeDefaultRights = CRight::kDefaultMayAdmit;
         own.AddRecipient(R(Everyone()).During(Weekly(CTimeSlice::kEveryDay, 8, 12)).MinLevel(1).r);
         def.AddRecipient(R(Everyone()).MinLevel(2).r);
       },
       as("bob"), tue10, FALSE, 1, At(Day(kTuesday, 12)), -1},
      {"default may admit: the default's lower level", [](CRight& own, CRight& def) {
         own.IncludeDefaultRights = CRight::kDefaultMayAdmit;
         own.AddRecipient(R(Everyone()).MinLevel(2).r);
         def.AddRecipient(R(Everyone()).During(Weekly(CTimeSlice::kEveryDay, 8, 12)).MinLevel(1).r);
       },
       as("bob"), tue10, FALSE, 1, At(Day(kTuesday, 12)), -1},
      {"default may admit: refused by both", [](CRight& own, CRight& def) {
         own.IncludeDefaultRights = CRight::kDefaultMayAdmit;
         own.AddUserRecipient("alice");
         def.AddUserRecipient("carol");
       },
       as("bob"), tue10, FALSE, 3, NotRecorded(), -1},
      {"default must admit: the higher level, the earlier end", [](CRight& own, CRight& def) {
         own.IncludeDefaultRights = CRight::kDefaultMustAdmit;
         own.AddRecipient(R(Everyone()).During(Weekly(CTimeSlice::kEveryDay, 8, 12)).r);
         def.AddRecipient(R(Everyone()).During(Weekly(CTimeSlice::kEveryDay, 8, 17)).MinLevel(1).r);
       },
       as("bob"), tue10, FALSE, 1, At(Day(kTuesday, 12)), -1},
      {"default must admit: it refuses", [](CRight& own, CRight& def) {
         own.IncludeDefaultRights = CRight::kDefaultMustAdmit;
         own.AddRecipient(Everyone());
         def.AddUserRecipient("alice");
       },
       as("bob"), tue10, FALSE, 3, NotRecorded(), -1},
      {"default must admit on a right without a default", [](CRight& own, CRight& def) {
         own.RightType = 5;
         own.IncludeDefaultRights = CRight::kDefaultMustAdmit;
         own.AddRecipient(Everyone());
         def.AddRecipient(Everyone());
       },
       as("bob"), tue10, FALSE, 3, NotRecorded(), -1},
      {"alone: the default does not count", [](CRight& own, CRight& def) {
         own.IncludeDefaultRights = CRight::kAloneDecides;
         def.AddRecipient(Everyone());
       },
       as("bob"), tue10, FALSE, 3, NotRecorded(), -1},
      {"an unknown rule: the right's own recipients", [](CRight& own, CRight& def) {
         own.IncludeDefaultRights = 9;
         own.AddRecipient(R(Everyone()).MinLevel(1).r);
         def.AddRecipient(Everyone());
       },
       as("bob"), tue10, FALSE, 1, NoEnd(), -1},
  };

  for (const Row& row : rows) {
    engine_.Defaults.clear();
    CRight own;
    row.build(own, DefaultRight());
    FakeSession session;
    row.session(session);
    const int level_before = session.level;
    now_ = row.now;
    EXPECT_EQ(own.CheckAccess(session, row.at_connect), row.want) << row.what;
    switch (row.end.kind) {
      case End::kNotRecorded:
        EXPECT_EQ(session.end_calls, 0) << row.what;
        break;
      case End::kNoEnd:
        EXPECT_EQ(session.end_calls, 1) << row.what;
        EXPECT_FALSE(session.end_set) << row.what;
        break;
      case End::kAt:
        EXPECT_EQ(session.end_calls, 1) << row.what;
        EXPECT_TRUE(session.end_set) << row.what;
        EXPECT_EQ(session.end_time, row.end.time)
            << row.what << ": " << session.end_time.Format("%c");
        break;
    }
    EXPECT_EQ(session.level, row.want_session_level < 0 ? level_before : row.want_session_level)
        << row.what;
  }
}

TEST_F(AccessDecisionTest, ADecisionLeavesTheDefaultRightsSettingAlone) {
  CRight& def = DefaultRight();
  def.IncludeDefaultRights = CRight::kDefaultMayAdmit;
  def.AddRecipient(Everyone());
  CRight own;
  own.AddUserRecipient("alice");
  FakeSession bob;
  bob.user = "bob";
  EXPECT_EQ(own.CheckAccess(bob, FALSE), 0);
  EXPECT_TRUE(own.IsGranted(bob, FALSE));
  EXPECT_EQ(def.CheckAccess(bob, FALSE), 0) << "the default right asked about itself";
  EXPECT_TRUE(def.IsGranted(bob, FALSE));
  EXPECT_EQ(def.IncludeDefaultRights, CRight::kDefaultMayAdmit);

  def.SaveToRegistry("DefaultRights\\Access");
  own.CheckAccess(bob, FALSE);
  EXPECT_EQ(GetRegInt("DefaultRights\\Access", "IncludeDefaultRights", -1), 1);

  def.IncludeDefaultRights = CRight::kDefaultMustAdmit;
  EXPECT_EQ(def.CheckAccess(bob, FALSE), 0) << "it never needs itself";
  EXPECT_TRUE(def.IsGranted(bob, FALSE));
}

TEST_F(AccessDecisionTest, IsGrantedAnswersForTheCurrentUserAndLevel) {
  struct Row {
    const char* what;
    std::function<void(CRight& own, CRight& def)> build;
    const char* user;
    int level;
    bool granted;
  };
  const Row rows[] = {
      {"no recipients", [](CRight& own, CRight&) { own.IncludeDefaultRights = 0; }, "bob", 2,
       false},
      {"Everyone", [](CRight& own, CRight&) { own.AddRecipient(Everyone()); }, "bob", 0, true},
      {"an unknown user", [](CRight& own, CRight&) { own.AddRecipient(Everyone()); }, "nobody", 2,
       false},
      {"a disabled user", [](CRight& own, CRight&) { own.AddRecipient(Everyone()); }, "mallory", 2,
       false},
      {"a group member", [](CRight& own, CRight&) { own.AddUserRecipient("Outer"); }, "alice", 0,
       true},
      {"not a member; a login would not help",
       [](CRight& own, CRight&) { own.AddUserRecipient("Staff"); }, "bob", 0, false},
      {"below the minimum level",
       [](CRight& own, CRight&) { own.AddRecipient(R(Everyone()).MinLevel(2).r); }, "bob", 1,
       false},
      {"at the minimum level",
       [](CRight& own, CRight&) { own.AddRecipient(R(Everyone()).MinLevel(2).r); }, "bob", 2, true},
      {"the default may grant",
       [](CRight& own, CRight& def) {
         own.AddUserRecipient("alice");
         def.AddRecipient(Everyone());
       },
       "bob", 0, true},
      {"the default must grant too",
       [](CRight& own, CRight& def) {
         own.IncludeDefaultRights = 2;
         own.AddRecipient(Everyone());
         def.AddUserRecipient("alice");
       },
       "bob", 0, false},
      {"a system right asks only its own",
       [](CRight& own, CRight& def) {
         own.RightType = 7;
         own.IncludeDefaultRights = 2;
         own.AddRecipient(Everyone());
         def.AddUserRecipient("alice");
       },
       "bob", 0, true},
      {"a ban applies",
       [](CRight& own, CRight&) {
         own.AddRecipient(R(Everyone()).Ban(Criterion(C::kEquals, 4, Text("BOB"))).r);
       },
       "bob", 0, false},
  };
  for (const Row& row : rows) {
    engine_.Defaults.clear();
    CRight own;
    row.build(own, DefaultRight());
    FakeSession session;
    session.user = row.user;
    session.level = row.level;
    EXPECT_EQ(own.IsGranted(session, FALSE), row.granted ? TRUE : FALSE) << row.what;
  }

  CRight timed;
  timed.AddRecipient(R(Everyone()).During(Weekly(CTimeSlice::kWeekdays, 8, 17)).r);
  FakeSession session;
  session.user = "bob";
  now_ = Day(kTuesday, 10);
  EXPECT_TRUE(timed.IsGranted(session, FALSE));
  EXPECT_EQ(session.end_calls, 1);
  EXPECT_EQ(session.end_time, Day(kTuesday, 17));
  now_ = Day(kSunday, 10);
  EXPECT_FALSE(timed.IsGranted(session, FALSE));
  EXPECT_EQ(session.end_calls, 1);
}

TEST_F(AccessDecisionTest, ALoginThatSatisfiesAPendingLoginIsDecidedAgainForItsUser) {
  CRight right;
  right.IncludeDefaultRights = CRight::kAloneDecides;
  right.AddUserRecipient("Staff");
  FakeSession session;
  session.user = "Guest";
  session.login_level = 1;  // a Telnet login is possible
  ASSERT_EQ(right.CheckAccess(session, TRUE), 1) << "pending: it may log in";

  // It logs in as bob, who is no member: bob's own login does not make him one.
  session.user = "bob";
  session.level = 1;
  int required = -1;
  EXPECT_FALSE(right.AdmitsAfterLogin(session, TRUE, &required));
  EXPECT_EQ(required, 3);

  // As alice, a member, it passes.
  session.user = "alice";
  EXPECT_TRUE(right.AdmitsAfterLogin(session, TRUE, &required));
  EXPECT_EQ(required, 0);

  // A login that reached less than the right asks for is not enough either.
  CRight proven;
  proven.IncludeDefaultRights = CRight::kAloneDecides;
  proven.AddRecipient(R(Everyone()).MinLevel(2).r);
  EXPECT_FALSE(proven.AdmitsAfterLogin(session, TRUE, &required));
  EXPECT_EQ(required, 2);
  session.level = 2;
  EXPECT_TRUE(proven.AdmitsAfterLogin(session, TRUE));
}

TEST_F(AccessDecisionTest, RightImageTakesTheTextOfItsType) {
  CRight right;
  right.RightType = 5;
  right.Description = "anything";
  right.IncludeDefaultRights = 2;
  auto recipient = R(For("Staff")).Include({"10.*.*.*"}).MinLevel(1).r;
  recipient->Description = "staff only";
  const Bytes recipient_image = Store(*recipient);
  right.AddRecipient(std::move(recipient));
  const Bytes image = Image()
                          .Int(5)
                          .Str("anything")
                          .Int(2)
                          .Count(1)
                          .NewClass("CRecipient")
                          .Append(recipient_image)
                          .bytes();
  EXPECT_EQ(Store(right), image);

  struct Case {
    int type;
    const char* previous;
    const char* want;
  };
  const Case cases[] = {
      {0, "x", "Users can access services"},
      {5, "x", "Users can monitor activity on this server"},
      {11, "x", ""},
      {12, "x", "Users can change Trovane Scheduler"},
      {13, "kept", "kept"},
      {-1, "kept", "kept"},
  };
  for (const Case& c : cases) {
    Bytes sent = image;
    sent[0] = static_cast<BYTE>(c.type);
    sent[1] = sent[2] = sent[3] = c.type < 0 ? 0xFF : 0;
    CRight loaded;
    loaded.Description = c.previous;
    ASSERT_EQ(Load(loaded, sent), CArchiveException::none) << c.type;
    EXPECT_EQ(loaded.RightType, c.type);
    EXPECT_EQ(loaded.Description, c.want) << c.type;
    EXPECT_EQ(loaded.Recipients.GetCount(), 1);
  }
}

// Two consoles at once: one loads its image of a right while the other is
// sent the same right (run under ThreadSanitizer).
TEST_F(AccessDecisionTest, ARightLoadedWhileItIsSentAndCheckedStaysWhole) {
  CRight right;
  right.SetDescription(CRight::kAccess, 32112);
  right.AddRecipient(Everyone());
  CRight other;
  other.RightType = 6;
  other.AddRecipient(For("Staff"));
  const Bytes image = Store(other);
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::thread sender([&] {
    while (!stop.load()) {
      const Bytes out = Store(right);
      if (out.size() > 8) sent.fetch_add(1);
    }
  });
  for (int i = 0; i < 20000 && (i < 200 || sent.load() < 100); ++i) {
    ASSERT_EQ(Load(right, image), CArchiveException::none);
  }
  stop.store(true);
  sender.join();
  EXPECT_GT(sent.load(), 0);
  EXPECT_EQ(6, right.RightType);
  EXPECT_EQ("Users can delete sessions from this server", right.Description);
}

// A console replaces a right's recipients while sessions decide on their
// own threads (run under ThreadSanitizer): every decision meets one whole
// list, the old or the new, never an emptied or half-read one, and the
// decision after the last change follows it.
TEST_F(AccessDecisionTest, ARightReplacedWhileSessionsDecideIsMetWhole) {
  const auto image_of = [](int min_level) {
    CRight right;
    right.IncludeDefaultRights = CRight::kAloneDecides;
    right.AddRecipient(R(Everyone()).MinLevel(min_level).r);
    right.AddRecipient(For("Staff"));
    return Store(right);
  };
  const Bytes open = image_of(0);
  const Bytes strict = image_of(2);
  CRight right;
  ASSERT_EQ(Load(right, open), CArchiveException::none);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> decided{0};
  std::vector<std::thread> sessions;
  for (int t = 0; t < 4; ++t) {
    sessions.emplace_back([&] {
      FakeSession session;
      session.user = "bob";
      session.level = 2;
      while (!stop.load()) {
        const int level = right.CheckAccess(session, FALSE);
        if (level != 0 && level != 2) torn.fetch_add(1);
        if (!right.IsGranted(session, FALSE)) torn.fetch_add(1);
        decided.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 4000 && (i < 200 || decided.load() < 400); ++i) {
    ASSERT_EQ(Load(right, i % 2 == 0 ? strict : open), CArchiveException::none);
  }
  ASSERT_EQ(Load(right, strict), CArchiveException::none);
  stop.store(true);
  for (std::thread& session : sessions) session.join();
  EXPECT_EQ(0, torn.load());
  EXPECT_GT(decided.load(), 0);
  FakeSession next;
  next.user = "bob";
  EXPECT_EQ(2, right.CheckAccess(next, FALSE)) << "the last image decides the next session";
}

TEST_F(AccessDecisionTest, RecipientImageHoldsEveryRestriction) {
  auto r = R(For("Staff"))
               .Include({"192.168.*.*", "10.0.0.1"})
               .Exclude({"192.168.1.*"})
               .During(Weekly(CTimeSlice::kWeekdays, 8, 17))
               .Ban(Criterion(C::kContains, 2, Text("games")))
               .Requests(Criteria(Criterion(C::kEquals, 5, Int(1))))
               .MinLevel(1)
               .r;
  const Bytes head = Image()
                         .Str("Staff")
                         .Str("Unrestricted Rights")
                         .Int(1)
                         .Int(1)
                         .Int(1)
                         .Int(1)
                         .Int(1)
                         .Int(1)
                         .Count(2)
                         .Str("192.168.*.*")
                         .Str("10.0.0.1")
                         .Count(1)
                         .Str("192.168.1.*")
                         .Append(Store(r->TimeFilter))  // CTimeSlice: class 1, object 2
                         .Append(Store(r->BanFilter))   // CRequestCriterion: class 3, object 4
                         .Count(1)
                         .NewClass("CRequestFilter")
                         .Str("")
                         .Str("")
                         .Count(1)
                         .ClassRef(3)  // met in the ban filter already
                         .Append(Store(*Criterion(C::kEquals, 5, Int(1))))
                         .bytes();
  EXPECT_EQ(Store(*r), head);

  CRecipient loaded;
  loaded.IncludedLocations = {"old"};
  ASSERT_EQ(Load(loaded, head), CArchiveException::none);
  EXPECT_EQ(Store(loaded), head);
  EXPECT_EQ(loaded.IncludedLocations.size(), 2u) << "loading replaces the list";

  CRecipient bad;
  bad.IncludedLocations = {"192.168..1"};
  EXPECT_EQ(Load(loaded, Store(bad)), CArchiveException::genericException)
      << "a malformed pattern is refused";

  CRecipient short_patterns;
  short_patterns.IncludedLocations = {"*", "10", "192.168", ""};
  short_patterns.ExcludedLocations = {"10.1"};
  ASSERT_EQ(Load(loaded, Store(short_patterns)), CArchiveException::none)
      << "patterns of fewer than four parts load";
  EXPECT_EQ(Store(loaded), Store(short_patterns));
}

// A recipient's stored form value by value: names, types, encodings,
// sub-keys and the order the values are first written in; a load and a
// save give it back unchanged.
TEST_F(AccessDecisionTest, RecipientStoredFormKeepsEveryValueNameTypeAndOrder) {
  auto recipient = R(For("Staff"))
                       .MinLevel(2)
                       .Include({"192.168.*.*"})
                       .Exclude({"192.168.1.*"})
                       .During(Weekly(CTimeSlice::kWeekdays, 8, 17))
                       .Ban(Criterion(C::kContains, 2, Text("games")))
                       .Requests(Criteria(Criterion(C::kEquals, 5, Int(1))))
                       .r;
  recipient->Description = "the staff";
  recipient->SaveToRegistry("Pinned");
  const std::vector<std::string> expected = {
      ". | UserName | 1 | 537461666600",
      ". | Description | 1 | 74686520737461666600",
      ". | SpecifyUser | 4 | 01000000",
      ". | SpecifyLocation | 4 | 01000000",
      ". | SpecifyTime | 4 | 01000000",
      ". | SpecifyBan | 4 | 01000000",
      ". | SpecifyRequest | 4 | 01000000",
      ". | MinimumSecurityLevel | 4 | 02000000",
      "BanFilter | Name | 1 | 00",
      "BanFilter | Description | 1 | 00",
      "BanFilter\\Criterion0 | Type | 1 | 4352657175657374437269746572696F6E00",
      "BanFilter\\Criterion0 | Name | 1 | 00",
      "BanFilter\\Criterion0 | Description | 1 | 00",
      "BanFilter\\Criterion0 | Comparison | 4 | 03000000",
      "BanFilter\\Criterion0 | DataIndex | 4 | 02000000",
      "BanFilter\\Criterion0 | VariableName | 1 | 00",
      "BanFilter\\Criterion0 | Not | 4 | 00000000",
      "BanFilter\\Criterion0 | DataType | 4 | 02000000",
      "BanFilter\\Criterion0 | dwData | 4 | 00000000",
      "BanFilter\\Criterion0 | nData | 4 | 00000000",
      "BanFilter\\Criterion0 | dData | 3 | 0000000000000000",
      "BanFilter\\Criterion0 | strData | 1 | 67616D657300",
      "ExcludedLocations | 192.168.1.* | 4 | 00000000",
      "IncludedLocations | 192.168.*.* | 4 | 00000000",
      "RequestFilter\\Filter0 | Name | 1 | 00",
      "RequestFilter\\Filter0 | Description | 1 | 00",
      "RequestFilter\\Filter0\\Criterion0 | Type | 1 | 4352657175657374437269746572696F6E00",
      "RequestFilter\\Filter0\\Criterion0 | Name | 1 | 00",
      "RequestFilter\\Filter0\\Criterion0 | Description | 1 | 00",
      "RequestFilter\\Filter0\\Criterion0 | Comparison | 4 | 00000000",
      "RequestFilter\\Filter0\\Criterion0 | DataIndex | 4 | 05000000",
      "RequestFilter\\Filter0\\Criterion0 | VariableName | 1 | 00",
      "RequestFilter\\Filter0\\Criterion0 | Not | 4 | 00000000",
      "RequestFilter\\Filter0\\Criterion0 | DataType | 4 | 00000000",
      "RequestFilter\\Filter0\\Criterion0 | dwData | 4 | 00000000",
      "RequestFilter\\Filter0\\Criterion0 | nData | 4 | 01000000",
      "RequestFilter\\Filter0\\Criterion0 | dData | 3 | 0000000000000000",
      "RequestFilter\\Filter0\\Criterion0 | strData | 1 | 00",
      "TimeFilter | Name | 1 | 00",
      "TimeFilter | Description | 1 | 00",
      "TimeFilter\\Inclusion0 | Name | 1 | 00",
      "TimeFilter\\Inclusion0 | Description | 1 | 00",
      "TimeFilter\\Inclusion0 | Every | 4 | 01000000",
      "TimeFilter\\Inclusion0 | CheckTime | 4 | 01000000",
      "TimeFilter\\Inclusion0 | EveryWhat | 4 | 3E000000",
      "TimeFilter\\Inclusion0 | StartTime | 3 | 555555555555D53F",
      "TimeFilter\\Inclusion0 | EndTime | 3 | ABAAAAAAAAAAE63F",
  };
  const std::vector<std::string> form = registry_form::SectionForm("Pinned");
  EXPECT_EQ(form, expected) << registry_form::Joined(form);

  CRecipient back;
  back.LoadFromRegistry("Pinned");
  back.SaveToRegistry("Again");
  EXPECT_EQ(registry_form::SectionForm("Again"), expected);
}

TEST_F(AccessDecisionTest, RegistryFormsOfRightsAndRecipients) {
  CRight right;
  right.SetDescription(CRight::kStartStop, 32114);
  EXPECT_EQ(right.Description, "Users can start/stop this service");
  right.IncludeDefaultRights = 0;
  for (int i = 0; i < 11; ++i) {
    right.AddRecipient(R(For("user" + std::to_string(i))).MinLevel(i % 3).r);
  }
  right.AddRecipient(R(For("Staff"))
                         .Include({"192.168.*.*", "10.0.0.1"})
                         .Exclude({"192.168.1.*"})
                         .During(Weekly(CTimeSlice::kWeekdays, 8, 17))
                         .Ban(Criterion(C::kContains, 2, Text("games")))
                         .Requests(Criteria(Criterion(C::kEquals, 5, Int(1))))
                         .r);
  right.SaveToRegistry("Services\\WWW\\StartStopRights");
  const std::string last = "Services\\WWW\\StartStopRights\\Recipient11";
  EXPECT_EQ(ValuesOf(last + "\\IncludedLocations"),
            (std::vector<std::string>{"192.168.*.*", "10.0.0.1"}));
  EXPECT_EQ(GetRegInt((last + "\\IncludedLocations").c_str(), "10.0.0.1", -1), 0);
  EXPECT_TRUE(SectionExists(last + "\\TimeFilter\\Inclusion0"));
  EXPECT_TRUE(SectionExists(last + "\\BanFilter\\Criterion0"));
  EXPECT_TRUE(SectionExists(last + "\\RequestFilter\\Filter0\\Criterion0"));
  WriteRegString("Services\\WWW\\StartStopRights\\Stray", "UserName", "intruder");
  WriteRegString("Services\\WWW\\StartStopRights\\Recipient200000", "UserName", "far");

  CRight loaded;
  loaded.AddUserRecipient("old");
  loaded.LoadFromRegistry("Services\\WWW\\StartStopRights");
  EXPECT_EQ(Store(loaded), Store(right)) << "numbered order, replaced, strays left out";

  right.SaveToRegistry("Services\\WWW\\StartStopRights");
  EXPECT_FALSE(SectionExists("Services\\WWW\\StartStopRights\\Stray"));

  WriteRegInt("Bare", "RightType", 3);
  CRight bare;
  bare.IncludeDefaultRights = 0;
  bare.LoadFromRegistry("Bare");
  EXPECT_EQ(bare.RightType, 3);
  EXPECT_EQ(bare.Description, "");
  EXPECT_EQ(bare.IncludeDefaultRights, 1);

  WriteRegString("BareRecipient", "Other", "x");
  CRecipient recipient;
  recipient.LoadFromRegistry("BareRecipient");
  EXPECT_EQ(recipient.UserName, "");
  EXPECT_EQ(recipient.Description, "");
  EXPECT_FALSE(recipient.SpecifyUser || recipient.SpecifyLocation || recipient.SpecifyTime ||
               recipient.SpecifyBan || recipient.SpecifyRequest);
  EXPECT_EQ(recipient.MinimumSecurityLevel, 0);
  EXPECT_TRUE(recipient.IncludedLocations.empty());
}

}  // namespace
