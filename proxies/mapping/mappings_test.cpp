// The conditional targets of a port mapping: which target a connection
// gets (a table of users, groups, client addresses, dial-up lines, the
// default and AllowDefault), the registry form with its numbered sub-keys,
// and the archive image.
#include "proxies/mapping/mappings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/dialer_link.h"
#include "engine/engine_test_util.h"
#include "engine/session.h"
#include "engine/trovane_engine.h"
#include "foundation/registry_helpers.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/mem_file.h"
#include "platform/classlib/text.h"
#include "policy/group.h"
#include "policy/policy_engine.h"
#include "policy/registry_lists.h"
#include "policy/user.h"

namespace {

constexpr DWORD kLan = 0xC0A80105;    // 192.168.1.5
constexpr DWORD kOther = 0x0A000009;  // 10.0.0.9

// A dialer with the connections a test says are up.
class TestDialer : public CDialerLink {
 public:
  BOOL FindConnection(const std::string& entry, RASCONN& out) override {
    if (fail) throw std::runtime_error("the dialer's tables are gone");
    for (const std::string& up : connections) {
      if (cstr::EqualsNoCase(up, entry)) {
        out = RASCONN{};
        return TRUE;
      }
    }
    return FALSE;
  }
  std::vector<std::string> connections;
  bool fail = false;
};

// A session as a mapping sees it: a user and a client address.
class ClientSession : public CSession {
 public:
  ClientSession(const std::string& user, DWORD address) {
    SetUserName(user);
    ClientAddress = address;
  }
};

class MappingsTest : public trovane::engine_testing::EngineHome {
 protected:
  void SetUp() override {
    EngineHome::SetUp();
    SetPolicyEngine(&GetEngine());
    SetDialerLink(&dialer_);
    CGroupMemberDatabase& users = GetEngine().UserDatabase;
    for (const char* name : {"alice", "bob", "carol"}) {
      ASSERT_TRUE(users.AddMember(std::make_unique<CUser>(name, "", "pw", "")));
    }
    // Staff holds alice and the group Inner, which holds carol.
    auto inner = std::make_unique<CGroup>("Inner", "");
    auto staff = std::make_unique<CGroup>("Staff", "");
    {
      CScopedLock lock(users);
      inner->AddMember(*users.FindMember("carol"));
      staff->AddMember(*users.FindMember("alice"));
    }
    ASSERT_TRUE(users.AddMember(std::move(inner)));
    {
      CScopedLock lock(users);
      staff->AddMember(*users.FindMember("Inner"));
    }
    ASSERT_TRUE(users.AddMember(std::move(staff)));
  }
  void TearDown() override {
    SetDialerLink(nullptr);
    {
      CScopedLock lock(GetEngine().UserDatabase);
      GetEngine().UserDatabase.DeleteAll();
    }
    EngineHome::TearDown();
  }

  TestDialer dialer_;
};

std::unique_ptr<CMapping> To(const std::string& host, int port,
                             const std::function<void(CMapping&)>& conditions = {}) {
  auto m = std::make_unique<CMapping>();
  m->Target.CopyFrom(CHostPort(host, port));
  if (conditions) conditions(*m);
  return m;
}

struct TargetCase {
  const char* what;
  std::function<void(CMappings&)> list;
  std::string user;
  DWORD address;
  std::vector<std::string> lines_up;
  bool found;
  std::string host;  // the target chosen, when found
};

TEST_F(MappingsTest, TheFirstMappingWhoseConditionsHoldGivesTheTarget) {
  auto by_user = [](const std::string& name) {
    return [name](CMapping& m) {
      m.SpecifyUser = TRUE;
      m.UserName = name;
    };
  };
  auto by_location = [](std::vector<std::string> in, std::vector<std::string> out) {
    return [in, out](CMapping& m) {
      m.SpecifyLocation = TRUE;
      m.IncludedLocations = in;
      m.ExcludedLocations = out;
    };
  };
  auto by_line = [](const std::string& entry) {
    return [entry](CMapping& m) {
      m.DialerDependent = TRUE;
      m.DUNConnectoid = entry;
    };
  };
  auto with_default = [](BOOL allow) {
    return [allow](CMappings& l) {
      l.AllowDefault = allow;
      l.DefaultTarget.CopyFrom(CHostPort("default", 1));
    };
  };
  const std::vector<TargetCase> cases = {
      {"empty list, default allowed", with_default(TRUE), "bob", kLan, {}, true, "default"},
      {"empty list, default not allowed", with_default(FALSE), "bob", kLan, {}, false, ""},
      {"an empty default host is still the answer",
       [](CMappings& l) { l.AllowDefault = TRUE; }, "bob", kLan, {}, true, ""},
      {"the user named",
       [&](CMappings& l) { l.AddMapping(To("for-bob", 2, by_user("bob"))); }, "bob", kLan, {},
       true, "for-bob"},
      {"another user falls through to the default",
       [&](CMappings& l) {
         with_default(TRUE)(l);
         l.AddMapping(To("for-bob", 2, by_user("bob")));
       },
       "alice", kLan, {}, true, "default"},
      {"a member of the group named",
       [&](CMappings& l) { l.AddMapping(To("staff", 2, by_user("Staff"))); }, "alice", kLan, {},
       true, "staff"},
      {"a member of a member group",
       [&](CMappings& l) { l.AddMapping(To("staff", 2, by_user("Staff"))); }, "carol", kLan, {},
       true, "staff"},
      {"not a member of the group",
       [&](CMappings& l) { l.AddMapping(To("staff", 2, by_user("Staff"))); }, "bob", kLan, {},
       false, ""},
      {"a principal that does not exist matches nobody",
       [&](CMappings& l) { l.AddMapping(To("ghost", 2, by_user("ghost"))); }, "ghost", kLan, {},
       false, ""},
      {"an included location",
       [&](CMappings& l) { l.AddMapping(To("lan", 2, by_location({"192.168.*.*"}, {}))); }, "bob",
       kLan, {}, true, "lan"},
      {"an address no included pattern matches",
       [&](CMappings& l) { l.AddMapping(To("lan", 2, by_location({"192.168.*.*"}, {}))); }, "bob",
       kOther, {}, false, ""},
      {"an excluded location wins",
       [&](CMappings& l) {
         l.AddMapping(To("lan", 2, by_location({"192.168.*.*"}, {"192.168.1.5"})));
       },
       "bob", kLan, {}, false, ""},
      {"an empty included list matches nothing",
       [&](CMappings& l) { l.AddMapping(To("none", 2, by_location({}, {}))); }, "bob", kLan, {},
       false, ""},
      {"a malformed included pattern matches nothing",
       [&](CMappings& l) { l.AddMapping(To("bad", 2, by_location({"192.168.1.5; *"}, {}))); },
       "bob", kLan, {}, false, ""},
      {"a malformed excluded pattern excludes",
       [&](CMappings& l) { l.AddMapping(To("bad", 2, by_location({"*"}, {"nonsense"}))); },
       "bob", kLan, {}, false, ""},
      {"a dial-up line that is up, whatever the case of its name",
       [&](CMappings& l) { l.AddMapping(To("line", 2, by_line("Provider"))); }, "bob", kLan,
       {"PROVIDER"}, true, "line"},
      {"a dial-up line that is down",
       [&](CMappings& l) { l.AddMapping(To("line", 2, by_line("Provider"))); }, "bob", kLan,
       {"Other"}, false, ""},
      {"a disabled mapping never matches",
       [&](CMappings& l) {
         l.AddMapping(To("off", 2, [](CMapping& m) { m.Enabled = FALSE; }));
       },
       "bob", kLan, {}, false, ""},
      {"list order decides",
       [&](CMappings& l) {
         l.AddMapping(To("first", 2, by_user("Staff")));
         l.AddMapping(To("second", 2, by_user("alice")));
       },
       "alice", kLan, {}, true, "first"},
      {"every condition must hold",
       [&](CMappings& l) {
         l.AddMapping(To("both", 2, [&](CMapping& m) {
           by_user("alice")(m);
           by_location({"10.*"}, {})(m);
         }));
         l.AddMapping(To("user only", 3, by_user("alice")));
       },
       "alice", kLan, {}, true, "user only"},
  };
  for (const TargetCase& c : cases) {
    CMappings list;
    c.list(list);
    dialer_.connections = c.lines_up;
    ClientSession session(c.user, c.address);
    CHostPort out;
    EXPECT_EQ(c.found, list.FindTarget(session, out) != FALSE) << c.what;
    if (c.found) {
      EXPECT_EQ(c.host, out.Host) << c.what;
    }
  }
}

TEST_F(MappingsTest, AFailureWhileChoosingRefusesInsteadOfTakingTheDefault) {
  CMappings list;
  list.AllowDefault = TRUE;
  list.DefaultTarget.CopyFrom(CHostPort("default", 1));
  list.AddMapping(To("line", 2, [](CMapping& m) {
    m.DialerDependent = TRUE;
    m.DUNConnectoid = "Provider";
  }));
  dialer_.fail = true;
  ClientSession session("bob", kLan);
  CHostPort out;
  EXPECT_FALSE(list.FindTarget(session, out));
  EXPECT_EQ("", out.Host);
  dialer_.fail = false;
  EXPECT_TRUE(list.FindTarget(session, out)) << "the list is usable again afterwards";
  EXPECT_EQ("default", out.Host);
}

TEST_F(MappingsTest, ANewListAllowsNoDefaultButOneLoadedWithoutTheValueDoes) {
  CMappings fresh;
  EXPECT_FALSE(fresh.AllowDefault);
  WriteRegString("Services\\Map\\Mappings", "Host", "gateway");
  CMappings loaded;
  loaded.LoadFromRegistry("Services\\Map\\Mappings");
  EXPECT_TRUE(loaded.AllowDefault);
  EXPECT_EQ("gateway", loaded.DefaultTarget.Host);
}

std::vector<std::string> Hosts(CMappings& list) {
  std::vector<std::string> hosts;
  for (CObject* object : list) hosts.push_back(static_cast<CMapping*>(object)->Target.Host);
  return hosts;
}

TEST_F(MappingsTest, TwelveMappingsComeBackInTheOrderTheyWereSaved) {
  const std::string section = MappingsSection("Services\\Map");
  CMappings saved;
  saved.AllowDefault = FALSE;
  saved.DefaultTarget.CopyFrom(CHostPort("default", 9));
  for (int i = 0; i < 12; ++i) {
    saved.AddMapping(To("host" + std::to_string(i), 100 + i, [i](CMapping& m) {
      m.SpecifyLocation = TRUE;
      m.IncludedLocations = {"192.168.*.*", "10." + std::to_string(i)};
      m.ExcludedLocations = {"192.168.1.1"};
      m.UserName = "u" + std::to_string(i);
    }));
  }
  saved.SaveToRegistry(section);
  std::set<std::string> keys;
  for (const std::string& k : SubKeyNames(section)) keys.insert(k);
  EXPECT_EQ(12u, keys.size());
  EXPECT_TRUE(keys.count("Mapping0") && keys.count("Mapping11"));

  CMappings loaded;
  loaded.AddMapping(To("stale", 1));
  loaded.LoadFromRegistry(section);
  std::vector<std::string> expected;
  for (int i = 0; i < 12; ++i) expected.push_back("host" + std::to_string(i));
  EXPECT_EQ(expected, Hosts(loaded)) << "number order, not name order; the old list is gone";
  EXPECT_FALSE(loaded.AllowDefault);
  EXPECT_EQ(9, loaded.DefaultTarget.Port);
  auto* tenth = static_cast<CMapping*>(*std::next(loaded.begin(), 10));
  EXPECT_EQ(110, tenth->Target.Port);
  EXPECT_EQ("u10", tenth->UserName);
  EXPECT_EQ((std::vector<std::string>{"192.168.*.*", "10.10"}), tenth->IncludedLocations);
  EXPECT_EQ(std::vector<std::string>{"192.168.1.1"}, tenth->ExcludedLocations);

  // A reload gives the same list again, not twice the list.
  loaded.LoadFromRegistry(section);
  EXPECT_EQ(expected, Hosts(loaded));

  // A save of a shorter list leaves no mapping of the longer one behind.
  CMappings shorter;
  shorter.AddMapping(To("only", 1));
  shorter.SaveToRegistry(section);
  loaded.LoadFromRegistry(section);
  EXPECT_EQ(std::vector<std::string>{"only"}, Hosts(loaded));
}

TEST_F(MappingsTest, SubKeysThatBeginWithMappingLoadAndOthersDoNot) {
  const std::string section = MappingsSection("Services\\Map");
  WriteRegString((section + "\\Mapping2").c_str(), "Host", "two");
  WriteRegString((section + "\\MappingExtra").c_str(), "Host", "extra");
  WriteRegString((section + "\\Mapping10").c_str(), "Host", "ten");
  WriteRegString((section + "\\mapping1").c_str(), "Host", "lower case");
  WriteRegString((section + "\\Other").c_str(), "Host", "other");
  CMappings loaded;
  loaded.LoadFromRegistry(section);
  EXPECT_EQ((std::vector<std::string>{"two", "ten", "extra"}), Hosts(loaded));
}

TEST_F(MappingsTest, AnArchiveLoadHoldsExactlyTheImagesMappingsInItsOrder) {
  CMappings source;
  source.AllowDefault = TRUE;
  source.DefaultTarget.CopyFrom(CHostPort("default", 7));
  source.AddMapping(To("a", 1, [](CMapping& m) {
    m.DialerDependent = TRUE;
    m.DUNConnectoid = "Provider";
    m.IncludedLocations = {"10.*"};
  }));
  source.AddMapping(To("b", 2));
  CMemFile file;
  {
    CArchive ar(&file, CArchive::store);
    source.Serialize(ar);
    ar.Close();
  }
  std::vector<BYTE> bytes = file.Detach();
  CMappings target;
  target.AddMapping(To("old", 3));
  {
    CMemFile in(bytes.data(), bytes.size());
    CArchive ar(&in, CArchive::load);
    target.Serialize(ar);
  }
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), Hosts(target));
  EXPECT_TRUE(target.AllowDefault);
  EXPECT_EQ("default", target.DefaultTarget.Host);
  auto* first = static_cast<CMapping*>(*target.begin());
  EXPECT_TRUE(first->DialerDependent);
  EXPECT_EQ("Provider", first->DUNConnectoid);
  EXPECT_EQ(std::vector<std::string>{"10.*"}, first->IncludedLocations);
}

// A console's image of the list loaded while sessions choose their
// targets: the one a session reads is never written (run under
// ThreadSanitizer), and a session keeps the list it took past the swap.
TEST_F(MappingsTest, AListLoadedWhileSessionsChooseIsSwappedInWhole) {
  CMappings source;
  source.AllowDefault = TRUE;
  source.DefaultTarget.CopyFrom(CHostPort("a default host name too long to be kept inline", 1));
  source.AddMapping(To("for-bob", 2, [](CMapping& m) { m.IncludedLocations = {"10.*"}; }));
  CMemFile file;
  {
    CArchive ar(&file, CArchive::store);
    source.Serialize(ar);
    ar.Close();
  }
  const std::vector<BYTE> bytes = file.Detach();
  auto load = [&bytes](CSharedMappings& list) {
    CMemFile in(bytes.data(), bytes.size());
    CArchive ar(&in, CArchive::load);
    list.Serialize(ar);
  };
  CSharedMappings live;
  load(live);
  const std::shared_ptr<CMappings> taken = live.Current();

  std::atomic<bool> stop{false};
  std::atomic<int> chosen{0};
  std::thread session_thread([&] {
    ClientSession session("bob", kLan);
    while (!stop.load()) {
      CHostPort out;
      if (live.Current()->FindTarget(session, out) && !out.Host.empty()) chosen.fetch_add(1);
    }
  });
  // Loads go on until the session has chosen a good number of times
  // between them (bounded, should its thread never be scheduled).
  for (int round = 0; round < 200000 && (round < 300 || chosen.load() < 200); ++round) {
    load(live);
  }
  stop.store(true);
  session_thread.join();
  EXPECT_GT(chosen.load(), 0);
  EXPECT_NE(taken, live.Current());
  EXPECT_EQ("a default host name too long to be kept inline", taken->DefaultTarget.Host);
}

}  // namespace
