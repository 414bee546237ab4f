#include "policy/request_filter.h"

#include <gtest/gtest.h>

#include "policy/policy_test_util.h"

namespace {

using namespace policy_testing;
using C = CRequestCriterion;

constexpr int kYesNo = CRequestCriterion::kYesNoValue;
constexpr int kSelf = CRequestCriterion::kSelfEvaluatedValue;

struct Spec {
  Spec(int comparison_, int index_, int type_, std::string text_, int number_ = 0,
       BOOL negate_ = FALSE, std::string variable_name_ = "")
      : comparison(comparison_),
        index(index_),
        type(type_),
        text(std::move(text_)),
        number(number_),
        negate(negate_),
        variable_name(std::move(variable_name_)) {}
  int comparison;
  int index;
  int type;
  std::string text;
  int number;
  BOOL negate;
  std::string variable_name;
};

template <class T = CRequestCriterion>
std::unique_ptr<T> Make(const Spec& s) {
  auto c = std::make_unique<T>();
  c->Comparison = s.comparison;
  c->DataIndex = s.index;
  c->VariableName = s.variable_name;
  c->Not = s.negate;
  c->Value.DataType = s.type;
  c->Value.strData = s.text;
  c->Value.nData = s.number;
  c->Value.dwData = static_cast<DWORD>(s.number);
  c->Value.dData = s.number;
  return c;
}

class CriterionTest : public PolicyTest {
 protected:
  void SetUp() override {
    PolicyTest::SetUp();
    {
      SystemEvents events;
      Database().EnsureBuiltInMembers();
    }
    AddUser("bob");
    engine_.OnLine.insert("ISP");
  }
};

TEST_F(CriterionTest, ComparisonsApplyOnlyToTheirValueTypes) {
  FakeSession s;
  s.user = "Administrator";
  s.variables[2] = Text("www.Games.com");
  s.variables[1] = Dword(1080);
  s.variables[29] = Int(1);
  s.variables[30] = Int(0);
  s.headers["User-Agent"] = "mozilla/4.0 (compatible)";
  struct Case {
    const char* what;
    Spec spec;
    bool matches;
  };
  const Case cases[] = {
      {"contains, in any case", {C::kContains, 2, CTKDataObject::kString, "GAMES"}, true},
      {"contains, other text", {C::kContains, 2, CTKDataObject::kString, "news"}, false},
      {"begins with", {C::kBeginsWith, 2, CTKDataObject::kString, "WWW."}, true},
      {"begins with, longer than the value",
       {C::kBeginsWith, 2, CTKDataObject::kString, "www.games.com.au"},
       false},
      {"ends with", {C::kEndsWith, 2, CTKDataObject::kString, ".COM"}, true},
      {"equals text without case", {C::kEquals, 2, CTKDataObject::kString, "WWW.GAMES.COM"}, true},
      {"a header begins with",
       {C::kBeginsWith, 18, CTKDataObject::kString, "Mozilla", 0, FALSE, "User-Agent"},
       true},
      {"a header the request lacks",
       {C::kBeginsWith, 18, CTKDataObject::kString, "Mozilla", 0, FALSE, "Referer"},
       false},
      {"text greater than never applies", {C::kGreaterThan, 2, CTKDataObject::kString, "a"}, false},
      {"nor negated", {C::kGreaterThan, 2, CTKDataObject::kString, "a", 0, TRUE}, false},
      {"an int against a text variable", {C::kEquals, 0, CTKDataObject::kInt, "", 5}, false},
      {"negated, it matches", {C::kEquals, 0, CTKDataObject::kInt, "", 5, TRUE}, true},
      {"DWORD greater than", {C::kGreaterThan, 1, CTKDataObject::kDWORD, "", 1024}, true},
      {"DWORD less than", {C::kLessThan, 1, CTKDataObject::kDWORD, "", 1024}, false},
      {"is empty on an unanswered variable", {C::kIsEmpty, 26, CTKDataObject::kString, ""}, true},
      {"contains on a number never applies", {C::kContains, 1, CTKDataObject::kDWORD, ""}, false},
      {"is TRUE", {C::kIsTrue, 29, kYesNo, ""}, true},
      {"is FALSE", {C::kIsFalse, 29, kYesNo, ""}, false},
      {"is FALSE of a false one", {C::kIsFalse, 30, kYesNo, ""}, true},
      {"yes-or-no with equals never applies", {C::kEquals, 29, kYesNo, "", 1}, false},
      {"nor negated", {C::kEquals, 29, kYesNo, "", 1, TRUE}, false},
      {"member of Administrators", {C::kIsTrue, 32, kSelf, "", 0, FALSE, "Administrators"}, true},
      {"member of Users", {C::kIsTrue, 32, kSelf, "", 0, FALSE, "Users"}, true},
      {"not member of Users", {C::kIsTrue, 32, kSelf, "", 0, TRUE, "Users"}, false},
      {"member of a user is no group", {C::kIsTrue, 32, kSelf, "", 0, FALSE, "bob"}, false},
      {"member of a group that is gone", {C::kIsTrue, 32, kSelf, "", 0, FALSE, "Gone"}, false},
      {"dialer on line", {C::kIsTrue, 33, kSelf, "", 0, FALSE, "ISP"}, true},
      {"dialer not on line", {C::kIsTrue, 33, kSelf, "", 0, TRUE, "ISP"}, false},
      {"another dialer", {C::kIsTrue, 33, kSelf, "", 0, FALSE, "Backup"}, false},
      {"an unknown operator", {9, 2, kSelf, "www"}, false},
      {"an unknown value type", {C::kEquals, 2, -2, "www"}, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Make(c.spec)->Matches(s), c.matches ? TRUE : FALSE) << c.what;

  FakeSession guest;
  EXPECT_FALSE(Make({C::kIsTrue, 32, kSelf, "", 0, FALSE, "Administrators"})->Matches(guest));
}

TEST_F(CriterionTest, TheAuthenticationLevelCriterionAsksForALevel) {
  struct Case {
    const char* what;
    Spec spec;
    int session_level;
    int required;
  };
  const int i = CTKDataObject::kInt;
  const Case cases[] = {
      {"equals 2", {C::kEquals, 5, i, "", 2}, 0, 2},
      {"greater than 0", {C::kGreaterThan, 5, i, "", 0}, 0, 1},
      {"not equals 0", {C::kEquals, 5, i, "", 0, TRUE}, 0, 1},
      {"not equals 2", {C::kEquals, 5, i, "", 2, TRUE}, 2, 0},
      {"not greater than 1, at 2", {C::kGreaterThan, 5, i, "", 1, TRUE}, 2, 3},
      {"not greater than 1, at 1", {C::kGreaterThan, 5, i, "", 1, TRUE}, 1, 0},
      {"less than 2, at 1", {C::kLessThan, 5, i, "", 2}, 1, 0},
      {"less than 2, at 2: no login lowers it", {C::kLessThan, 5, i, "", 2}, 2, 3},
      {"not less than 2", {C::kLessThan, 5, i, "", 2, TRUE}, 0, 2},
      {"not less than 0", {C::kLessThan, 5, i, "", 0, TRUE}, 0, 0},
      {"equals 7 is kept at refused", {C::kEquals, 5, i, "", 7}, 2, 3},
      {"equals -1 is kept at anyone", {C::kEquals, 5, i, "", -1}, 0, 0},
      {"greater than 5 refuses", {C::kGreaterThan, 5, i, "", 5}, 2, 3},
      {"not less than 9 refuses", {C::kLessThan, 5, i, "", 9, TRUE}, 2, 3},
      {"a DWORD value counts too", {C::kEquals, 5, CTKDataObject::kDWORD, "", 1}, 0, 1},
      {"a text value is no level", {C::kEquals, 5, CTKDataObject::kString, "2"}, 0, 3},
      {"nor is no value", {C::kEquals, 5, CTKDataObject::kNone, "", 0}, 0, 3},
      {"is TRUE does not apply to an int", {C::kIsTrue, 5, i, "", 1}, 2, 3},
      {"contains on a self-evaluated type", {C::kContains, 5, kSelf, ""}, 2, 3},
      {"another variable: matched", {C::kContains, 2, CTKDataObject::kString, "games"}, 0, 0},
      {"another variable: not matched", {C::kContains, 2, CTKDataObject::kString, "news"}, 0, 3},
  };
  for (const Case& c : cases) {
    FakeSession s;
    s.level = c.session_level;
    s.variables[2] = Text("games.example");
    EXPECT_EQ(Make(c.spec)->GetRequiredLevel(s), c.required) << c.what;
  }
}

TEST_F(CriterionTest, FiltersCombineTheirCriteria) {
  FakeSession s;
  s.variables[2] = Text("games.example");
  auto matching = [] { return Make({C::kContains, 2, CTKDataObject::kString, "games"}); };
  auto failing = [] { return Make({C::kContains, 2, CTKDataObject::kString, "news"}); };
  auto server = [] { return Make({C::kEquals, 34, CTKDataObject::kString, "9.9.9.9"}); };

  CRequestFilter empty;
  EXPECT_TRUE(empty.Matches(s, TRUE));
  EXPECT_FALSE(empty.Matches(s, FALSE));
  EXPECT_EQ(empty.GetRequiredLevel(s), 0);

  CRequestFilter both;
  both.AddCriterion(matching());
  both.AddCriterion(failing());
  EXPECT_FALSE(both.Matches(s, TRUE));
  EXPECT_TRUE(both.Matches(s, FALSE));
  EXPECT_EQ(both.GetRequiredLevel(s), 3);

  CRequestFilter only_server;
  only_server.AddCriterion(server());
  EXPECT_TRUE(only_server.Matches(s, TRUE)) << "no server address yet: left out";
  EXPECT_FALSE(only_server.Matches(s, FALSE));
  EXPECT_EQ(only_server.GetRequiredLevel(s), 0);
  s.variables[34] = Text("1.2.3.4");
  EXPECT_FALSE(only_server.Matches(s, TRUE));
  EXPECT_EQ(only_server.GetRequiredLevel(s), 3);

  CRequestFilter levels;
  levels.AddCriterion(Make({C::kEquals, 5, CTKDataObject::kInt, "", 1}));
  levels.AddCriterion(Make({C::kEquals, 5, CTKDataObject::kInt, "", 2}));
  EXPECT_EQ(levels.GetRequiredLevel(s), 2) << "the highest";

  CRequestFilterCollection collection;
  EXPECT_EQ(collection.GetRequiredLevel(s), 3);
  EXPECT_FALSE(collection.Matches(s));
  auto f1 = std::make_unique<CRequestFilter>();
  f1->AddCriterion(Make({C::kEquals, 5, CTKDataObject::kInt, "", 2}));
  auto f2 = std::make_unique<CRequestFilter>();
  f2->AddCriterion(Make({C::kEquals, 5, CTKDataObject::kInt, "", 1}));
  f2->AddCriterion(failing());
  collection.CObList::AddTail(f1.release());
  collection.CObList::AddTail(f2.release());
  EXPECT_EQ(collection.GetRequiredLevel(s), 2) << "the lowest of its filters";
  EXPECT_FALSE(collection.Matches(s));
  s.level = 2;
  EXPECT_TRUE(collection.Matches(s)) << "the first filter holds at level 2";
}

class FakeEntry : public CCacheEntryVariables {
 public:
  void GetVariable(int id, CTKDataObject& value) override {
    auto it = variables.find(id);
    if (it != variables.end()) FakeSession::Fill(it->second, value);
  }
  std::map<int, Variable> variables;
};

TEST_F(CriterionTest, CachePurgeCriteriaLookAtTheCachedObject) {
  FakeEntry entry;
  entry.variables[0] = Text("http://ads.example/banner.gif");
  entry.variables[2] = Dword(5000);
  struct Case {
    const char* what;
    Spec spec;
    bool matches;
  };
  const Case cases[] = {
      {"URL contains", {C::kContains, 0, CTKDataObject::kString, "ADS."}, true},
      {"size greater than", {C::kGreaterThan, 2, CTKDataObject::kDWORD, "", 1000}, true},
      {"negated", {C::kGreaterThan, 2, CTKDataObject::kDWORD, "", 1000, TRUE}, false},
      {"is TRUE has no cache form", {C::kIsTrue, 2, kYesNo, ""}, false},
      {"not applicable", {C::kContains, 2, CTKDataObject::kDWORD, ""}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Make<CCachePurgeCriterion>(c.spec)->MatchesEntry(entry), c.matches ? TRUE : FALSE)
        << c.what;
  }

  CRequestFilter purge;
  EXPECT_TRUE(purge.MatchesEntry(entry));
  purge.AddCriterion(Make<CCachePurgeCriterion>({C::kContains, 0, CTKDataObject::kString, "ads"}));
  EXPECT_TRUE(purge.MatchesEntry(entry));
  purge.AddCriterion(Make({C::kContains, 0, CTKDataObject::kString, "ads"}));
  EXPECT_FALSE(purge.MatchesEntry(entry)) << "a plain request criterion purges nothing";

  CRequestFilterCollection rules;
  EXPECT_FALSE(rules.MatchesEntry(entry));
  auto rule = std::make_unique<CRequestFilter>();
  rule->AddCriterion(
      Make<CCachePurgeCriterion>({C::kGreaterThan, 2, CTKDataObject::kDWORD, "", 1}));
  rules.CObList::AddTail(rule.release());
  EXPECT_TRUE(rules.MatchesEntry(entry));
}

TEST_F(CriterionTest, DisplayTextsDescribeTheCondition) {
  struct Case {
    Spec spec;
    bool cache;
    const char* want;
  };
  const Case cases[] = {
      {{C::kContains, 2, CTKDataObject::kString, "GAMES"}, false, "Server name contains \"GAMES\""},
      {{C::kEquals, 2, CTKDataObject::kString, "x", 0, TRUE},
       false,
       "Not Server name equals \"x\""},
      {{C::kBeginsWith, 18, CTKDataObject::kString, "Mozilla", 0, FALSE, "User-Agent"},
       false,
       "HTTP Header field User-Agent begins with \"Mozilla\""},
      {{C::kGreaterThan, 1, CTKDataObject::kDWORD, "", 1024},
       false,
       "Client port number greater than 1024"},
      {{C::kEquals, 5, CTKDataObject::kInt, "", 2}, false, "User: Authentication level equals 2"},
      {{C::kIsTrue, 29, kYesNo, ""}, false, "Is non-proxy request is TRUE"},
      {{C::kIsTrue, 32, kSelf, "", 0, FALSE, "Staff"}, false, "User is member of group Staff"},
      {{C::kIsTrue, 32, kSelf, "", 0, TRUE, "Staff"}, false, "User is not member of group Staff"},
      {{C::kIsTrue, 32, kSelf, "", 0, FALSE, "%s%n%s"}, false, "User is member of group %s%n%s"},
      {{C::kIsTrue, 33, kSelf, "", 0, FALSE, "ISP"}, false, "Dialer ISP is on line"},
      {{C::kIsTrue, 33, kSelf, "", 0, TRUE, "ISP"}, false, "Dialer ISP is not on line"},
      {{C::kContains, 0, CTKDataObject::kString, "ads"}, true, "URL contains \"ads\""},
      {{C::kGreaterThan, 2, CTKDataObject::kDWORD, "", 1000, TRUE},
       true,
       "Not  Cachefile size (bytes) greater than 1000"},
      {{C::kGreaterThan, 5, CTKDataObject::kDouble, "", 3},
       true,
       "Hit count times file size (bytes) greater than 3"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<CRequestCriterion> criterion =
        c.cache ? Make<CCachePurgeCriterion>(c.spec) : Make(c.spec);
    EXPECT_EQ(criterion->GetDisplayText(), c.want);
    EXPECT_EQ(criterion->Description, c.want);
  }
}

TEST_F(CriterionTest, ImagesOfCriteriaFiltersAndCollections) {
  auto criterion = Make({C::kBeginsWith, 18, CTKDataObject::kString, "Moz", 7, TRUE, "User-Agent"});
  criterion->Name = "ua";
  criterion->Description = "agent";
  const Bytes criterion_image = Image()
                                    .Str("ua")
                                    .Str("agent")
                                    .Int(C::kBeginsWith)
                                    .Int(18)
                                    .Str("User-Agent")
                                    .Int(1)
                                    .Value(CTKDataObject::kString, 7, 7, 7.0, "Moz")
                                    .bytes();
  EXPECT_EQ(Store(*criterion), criterion_image);

  auto purge = Make<CCachePurgeCriterion>({C::kGreaterThan, 2, CTKDataObject::kDWORD, "", 9});
  const Bytes purge_image = Store(*purge);
  CRequestFilter filter;
  filter.Name = "f";
  filter.AddCriterion(std::move(criterion));
  filter.AddCriterion(std::move(purge));
  const Bytes filter_image = Image()
                                 .Str("f")
                                 .Str("")
                                 .Count(2)
                                 .NewClass("CRequestCriterion")
                                 .Append(criterion_image)
                                 .NewClass("CCachePurgeCriterion")
                                 .Append(purge_image)
                                 .bytes();
  EXPECT_EQ(Store(filter), filter_image);

  CRequestFilter loaded;
  ASSERT_EQ(Load(loaded, filter_image), CArchiveException::none);
  EXPECT_TRUE(loaded.Criteria.GetTail()->IsKindOf(RUNTIME_CLASS(CCachePurgeCriterion)));
  EXPECT_EQ(Store(loaded), filter_image);

  CRequestFilterCollection collection;
  auto copy = std::make_unique<CRequestFilter>();
  ASSERT_EQ(Load(*copy, filter_image), CArchiveException::none);
  collection.CObList::AddTail(copy.release());
  const Bytes collection_image = Store(collection);
  const Bytes head = Image().Count(1).NewClass("CRequestFilter").Str("f").bytes();
  EXPECT_EQ(
      Bytes(collection_image.begin(), collection_image.begin() + static_cast<long>(head.size())),
      head);
  CRequestFilterCollection loaded_collection;
  ASSERT_EQ(Load(loaded_collection, collection_image), CArchiveException::none);
  EXPECT_EQ(Store(loaded_collection), collection_image);

  const Bytes not_a_criterion = Image().Str("f").Str("").Count(1).NewClass("CTimeSlice").bytes();
  EXPECT_EQ(Load(loaded, not_a_criterion), CArchiveException::badClass);
}

TEST_F(CriterionTest, RegistryFormsKeepTypesOrderAndDefaults) {
  CRequestFilter filter;
  filter.Name = "f";
  filter.Description = "d";
  for (int i = 0; i < 11; ++i) {
    filter.AddCriterion(Make({C::kEquals, i, CTKDataObject::kInt, "", i}));
  }
  filter.AddCriterion(Make<CCachePurgeCriterion>({C::kContains, 0, CTKDataObject::kString, "x"}));
  filter.SaveToRegistry("Test\\Filter");
  EXPECT_EQ(ValuesOf("Test\\Filter\\Criterion0").front(), "Type");
  EXPECT_EQ(GetRegString("Test\\Filter\\Criterion11", "Type", ""), "CCachePurgeCriterion");
  WriteRegString("Test\\Filter\\Criterion12", "Type", "CSomethingElse");
  WriteRegString("Test\\Filter\\Criterion", "Type", "CRequestCriterion");

  CRequestFilter loaded;
  loaded.LoadFromRegistry("Test\\Filter");
  loaded.LoadFromRegistry("Test\\Filter");
  EXPECT_EQ(loaded.Criteria.GetCount(), 12);
  EXPECT_EQ(Store(loaded), Store(filter)) << "numbered order, not the registry's name order";

  WriteRegString("Test\\Bare", "Type", "CRequestCriterion");
  CRequestCriterion bare;
  bare.Comparison = 4;
  bare.Not = TRUE;
  bare.LoadFromRegistry("Test\\Bare");
  EXPECT_EQ(bare.Comparison, 0);
  EXPECT_EQ(bare.DataIndex, 0);
  EXPECT_EQ(bare.VariableName, "");
  EXPECT_FALSE(bare.Not);
  EXPECT_EQ(bare.Value.DataType, CTKDataObject::kInt);

  CRequestFilterCollection collection;
  for (int i = 0; i < 12; ++i) {
    auto f = std::make_unique<CRequestFilter>();
    f->Name = "filter" + std::to_string(i);
    collection.CObList::AddTail(f.release());
  }
  collection.SaveToRegistry("Test\\Collection");
  CRequestFilterCollection loaded_collection;
  loaded_collection.LoadFromRegistry("Test\\Collection");
  loaded_collection.LoadFromRegistry("Test\\Collection");
  EXPECT_EQ(Store(loaded_collection), Store(collection));
}

}  // namespace
