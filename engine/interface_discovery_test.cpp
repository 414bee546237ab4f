// Interface discovery: first over a made-up network configuration, then for
// real inside network namespaces that the test makes (and removes) itself,
// so that no probe or ping ever leaves the test's own namespaces.
#include "engine/interface_discovery.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "engine/engine_test_util.h"
#include "engine/trovane_engine.h"
#include "foundation/dns_cache.h"
#include "foundation/ipv4_address.h"
#include "foundation/registry_helpers.h"
#include "platform/os/handles.h"
#include "platform/os/net_interfaces.h"
#include "test_support/fake_host_resolver.h"
#include "test_support/fake_net_interfaces.h"
#include "test_support/temp_home.h"

namespace {

using trovane::engine_testing::EngineHome;
using trovane::platform::NetInterfaceAddress;
using trovane::test_support::FakeHostResolver;
using trovane::test_support::FakeNetInterfaces;

DWORD Ip(const char* dotted) { return ParseDottedQuad(dotted); }

// One map entry as a test compares it.
struct Seen {
  int type;
  BOOL adapter;
  BOOL external;
  bool operator==(const Seen& o) const {
    return type == o.type && adapter == o.adapter && external == o.external;
  }
};
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{type " << s.type << " adapter " << s.adapter << " external " << s.external << "}";
}

std::map<std::string, Seen> MapOf(CTrovaneEngine& engine) {
  std::map<std::string, Seen> out;
  CScopedLock lock(engine.SysInfo.Interfaces);
  for (auto& [name, object] : engine.SysInfo.Interfaces) {
    auto* i = static_cast<CInterface*>(object);
    out[name] = Seen{i->InterfaceType, i->IsAdapter, i->IsExternal};
  }
  return out;
}

class FakeLines : public CDialUpLines {
 public:
  std::vector<DWORD> ConnectedLineAddresses() override { return connected; }
  std::vector<std::string> PhonebookEntries() override { return entries; }
  std::vector<DWORD> connected;
  std::vector<std::string> entries;
};

class DiscoveryTest : public EngineHome {
 protected:
  void SetUp() override {
    EngineHome::SetUp();
    CDNSCache::RemoveAllForTesting();
    owners_ = std::make_unique<CEngineOwners>();
    log_ = std::make_unique<CLogManager>();
    engine_ = std::make_unique<CTrovaneEngine>(*owners_, *log_, *leases_);
  }
  void TearDown() override {
    interfaces_.reset();
    SetDialUpLinesForDiscovery(nullptr);
    engine_.reset();
    log_.reset();
    owners_.reset();
    CDNSCache::RemoveAllForTesting();
    EngineHome::TearDown();
  }

  // The machine's interface list is `list` from now on.
  FakeNetInterfaces& Interfaces() {
    if (!interfaces_) interfaces_.emplace();
    return *interfaces_;
  }
  void UseAddresses(std::vector<NetInterfaceAddress> list) { Interfaces().Set(std::move(list)); }

  FakeHostResolver resolver_;
  std::optional<FakeNetInterfaces> interfaces_;
  std::unique_ptr<CEngineOwners> owners_;
  std::unique_ptr<CLogManager> log_;
  std::unique_ptr<CDhcpLeaseTable> leases_ = std::make_unique<CDhcpLeaseTable>();
  std::unique_ptr<CTrovaneEngine> engine_;
};

TEST_F(DiscoveryTest, AConfiguredNameTooLongIsSkippedAndTheNamesAfterItStillCount) {
  // Value names enumerate in the order they were set: the long one stands
  // between the two addresses.
  WriteRegString("Settings\\Interfaces", "192.168.5.5", "");
  WriteRegString("Settings\\Interfaces", std::string(600, '9').c_str(), "");
  WriteRegString("Settings\\Interfaces", "192.168.6.6", "");
  UseAddresses({});
  engine_->DiscoverInterfaces();
  const std::map<std::string, Seen> map = MapOf(*engine_);
  EXPECT_EQ(map.count("192.168.5.5"), 1u);
  EXPECT_EQ(map.count("192.168.6.6"), 1u);
  EXPECT_EQ(map.size(), 3u);  // and the loopback
}

TEST_F(DiscoveryTest, MapHoldsLoopbackConfiguredAndUpInterfacesButNoHostsFileName) {
  WriteRegString("Settings\\Interfaces", "192.168.5.5", "");
  // The host name resolves to the hosts file's 127.0.1.1 line, as on
  // Debian; discovery never asks.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  resolver_.AddName(host, "127.0.1.1");
  UseAddresses({
      {"lo", Ip("127.0.0.1"), true, true, false},
      {"eth0", Ip("10.77.0.1"), true, false, true},
      {"eth1", Ip("10.88.0.1"), false, false, true},  // down
      {"ppp0", Ip("10.99.0.1"), true, false, false},   // a point-to-point line
  });
  engine_->DiscoverInterfaces();
  const std::map<std::string, Seen> expected = {
      {"127.0.0.1", {CInterface::kLoopback, FALSE, FALSE}},
      {"192.168.5.5", {CInterface::kLan, FALSE, FALSE}},
      {"10.77.0.1", {CInterface::kLan, TRUE, FALSE}},
      {"10.99.0.1", {CInterface::kLan, FALSE, FALSE}},
  };
  EXPECT_EQ(expected, MapOf(*engine_));
  EXPECT_TRUE(engine_->HasMultipleInterfaces());
  EXPECT_FALSE(engine_->SysInfo.ComputerName.empty());
  EXPECT_LE(engine_->SysInfo.ComputerName.size(), 15u);
}

TEST_F(DiscoveryTest, ConnectedLinesLeaveTheMapAndPhonebookEntriesComeLast) {
  FakeLines lines;
  lines.connected = {Ip("10.99.0.1")};
  lines.entries = {"Provider", "Backup"};
  SetDialUpLinesForDiscovery(&lines);
  UseAddresses({
      {"eth0", Ip("10.77.0.1"), true, false, true},
      {"ppp0", Ip("10.99.0.1"), true, false, false},
  });
  engine_->DiscoverInterfaces();
  const std::map<std::string, Seen> expected = {
      {"127.0.0.1", {CInterface::kLoopback, FALSE, FALSE}},
      {"10.77.0.1", {CInterface::kLan, TRUE, FALSE}},
      {"Provider", {CInterface::kDialUp, FALSE, FALSE}},
      {"Backup", {CInterface::kDialUp, FALSE, FALSE}},
  };
  EXPECT_EQ(expected, MapOf(*engine_));
  EXPECT_FALSE(engine_->HasMultipleInterfaces()) << "counted before the phonebook entries";
}

TEST_F(DiscoveryTest, PublicAddressesAreExternalByPrivateAddressOrProbe) {
  struct Case {
    const char* name;
    bool with_private;
    const char* probe_host;  // nullptr: the setting is missing
    BOOL external;
  };
  const Case cases[] = {
      {"a private address beside it", true, "probe.example", TRUE},
      {"no probe host set", false, nullptr, TRUE},
      {"an empty probe host", false, "", TRUE},
      {"a probe host that does not resolve", false, "nowhere.example", FALSE},
      // The probe's address is in the public address's own network: the
      // route needs no socket.
      {"a probe host it reaches", false, "probe.example", TRUE},
      // A probe from 198.51.100.9, which this machine does not hold, fails
      // at its bind: nothing is sent.
      {"a probe host it cannot reach", false, "far.example", FALSE},
  };
  resolver_.AddName("probe.example", "198.51.100.200");
  resolver_.AddName("far.example", "203.0.113.5");
  for (const Case& c : cases) {
    DeleteRegValue("Settings", kProbeHostValue);
    if (c.probe_host != nullptr) WriteRegString("Settings", kProbeHostValue, c.probe_host);
    std::vector<NetInterfaceAddress> list = {{"eth0", Ip("198.51.100.9"), true, false, true}};
    if (c.with_private) list.push_back({"eth1", Ip("10.77.0.1"), true, false, true});
    UseAddresses(list);
    CDNSCache::RemoveAllForTesting();
    engine_->DiscoverInterfaces();
    auto map = MapOf(*engine_);
    ASSERT_EQ(1u, map.count("198.51.100.9")) << c.name;
    EXPECT_EQ(c.external, map["198.51.100.9"].external) << c.name;
    if (c.with_private) {
      EXPECT_FALSE(map["10.77.0.1"].external) << c.name;
    }
    EXPECT_FALSE(map["127.0.0.1"].external) << c.name;
  }
}

TEST_F(DiscoveryTest, TheInterfaceThatCarriesTheDefaultRouteIsExternalWhateverItsAddress) {
  struct Case {
    const char* name;
    const char* upstream;  // the address of the interface with the default route
    const char* why;       // what the event log gives as the reason
  };
  // Behind an ISP's router the way out has a private address too; a public
  // one is external on both grounds, and the route is the one named.
  const Case cases[] = {
      {"a private upstream address", "10.99.0.1", "interface wan0 carries the default route"},
      {"a public upstream address", "198.51.100.9", "interface wan0 carries the default route"},
  };
  for (const Case& c : cases) {
    NetInterfaceAddress wan{"wan0", Ip(c.upstream), true, false, true};
    wan.default_route = true;
    NetInterfaceAddress lan{"lan0", Ip("192.168.77.1"), true, false, true};
    // A second address of the same card is on the way out as well.
    NetInterfaceAddress alias{"wan0:1", Ip("10.99.0.7"), true, false, true};
    alias.default_route = true;
    UseAddresses({wan, lan, alias});
    engine_->DiscoverInterfaces();
    auto map = MapOf(*engine_);
    EXPECT_TRUE(map[c.upstream].external) << c.name;
    EXPECT_TRUE(map["10.99.0.7"].external) << c.name;
    EXPECT_FALSE(map["192.168.77.1"].external) << c.name;
    EXPECT_FALSE(map["127.0.0.1"].external) << c.name;
    EXPECT_TRUE(EventLogHas(std::string("External interface ") + c.upstream + " (" + c.why + ")"))
        << c.name;
    EXPECT_FALSE(EventLogHas("External interface 192.168.77.1")) << c.name;
  }
}

TEST_F(DiscoveryTest, WithoutADefaultRouteOrPublicAddressTheLogSaysNoneIsExternal) {
  UseAddresses({{"lan0", Ip("192.168.77.1"), true, false, true},
                {"lan1", Ip("10.1.0.1"), true, false, true}});
  engine_->DiscoverInterfaces();
  for (const auto& [name, seen] : MapOf(*engine_)) EXPECT_FALSE(seen.external) << name;
  EXPECT_TRUE(EventLogHas("No external interface found - every interface counts as internal"));
}

TEST_F(DiscoveryTest, UnreadableConfigurationLeavesWhatWasAddedBefore) {
  WriteRegString("Settings\\Interfaces", "192.168.5.5", "");
  Interfaces().Throw();
  engine_->DiscoverInterfaces();
  auto map = MapOf(*engine_);
  EXPECT_EQ(2u, map.size());
  EXPECT_EQ(1u, map.count("192.168.5.5"));
}

// The machine's interfaces change while the gateway runs: each step is
// what the system now lists, and what a rediscovery must make of it.
TEST_F(DiscoveryTest, ARediscoverySwapsInTheChangedMapAndNamesWhatTurnedInternal) {
  NetInterfaceAddress up{"up0", Ip("10.99.0.1"), true, false, true};
  NetInterfaceAddress lan{"lan0", Ip("192.168.79.1"), true, false, true};
  NetInterfaceAddress routed = up;
  routed.default_route = true;
  NetInterfaceAddress second{"lan1", Ip("192.168.80.1"), true, false, true};
  UseAddresses({up, lan});
  engine_->DiscoverInterfaces();
  ASSERT_FALSE(MapOf(*engine_)["10.99.0.1"].external);

  struct Step {
    const char* what;
    std::vector<NetInterfaceAddress> list;  // empty: the list cannot be read
    bool changed;
    std::vector<std::string> now_internal;
    std::vector<std::string> external;
  };
  const Step steps[] = {
      {"the default route comes onto the private upstream", {routed, lan}, true, {}, {"10.99.0.1"}},
      {"nothing that discovery sees changed", {lan, routed}, false, {}, {"10.99.0.1"}},
      {"a new LAN address", {routed, lan, second}, true, {"192.168.80.1"}, {"10.99.0.1"}},
      {"an unreadable list leaves the map", {}, false, {}, {"10.99.0.1"}},
      // Still the ISP's side: its router may only be restarting.
      {"the route leaves, an address goes", {up, lan}, true, {}, {}},
      {"the upstream goes and comes back", {lan}, true, {}, {}},
      {"and is back", {up, lan}, true, {}, {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.list.empty()) {
      Interfaces().Fail();
    } else {
      UseAddresses(step.list);
    }
    const std::vector<std::string> lines_before = EventLogLines();
    const CInterfaceMap::Rediscovery found = engine_->InterfaceMap().RediscoverInterfaces();
    EXPECT_EQ(step.changed, found.changed);
    EXPECT_EQ(step.now_internal, found.now_internal);
    std::vector<std::string> external;
    for (const auto& [name, seen] : MapOf(*engine_))
      if (seen.external) external.push_back(name);
    EXPECT_EQ(step.external, external);
    EXPECT_EQ(1u, MapOf(*engine_).count("192.168.79.1"));
    // The event log names the sides again only when they changed.
    const std::vector<std::string> lines = EventLogLines();
    const bool sides_named = lines.size() > lines_before.size();
    EXPECT_EQ(step.what == steps[0].what || step.what == steps[4].what, sides_named)
        << lines.back();
  }
  EXPECT_TRUE(EventLogHas(
      "External interface 10.99.0.1 (interface up0 carries the default route) - no service binds "
      "there unless its bindings name it"));
  EXPECT_TRUE(EventLogHas("No external interface found - every interface counts as internal"));
}

// ---- inside network namespaces ----------------------------------------
//
// The parent test makes two namespaces joined by a veth pair and runs this
// same program inside the first one (ip netns exec, which also gives it the
// namespace's own /sys and the namespace's files of /etc/netns/<name>). The
// child runs the discovery, pings and local-address questions that its
// environment names and prints what it found; the parent compares.

constexpr char kChildVariable[] = "TROVANE_NETNS_CHILD";

TEST(NetnsChild, ReportDiscovery) {
  if (getenv(kChildVariable) == nullptr)
    GTEST_SKIP() << "runs only inside the namespace that its parent test makes";
  trovane::test_support::TempHome home("trovane-netns-child");
  ASSERT_FALSE(home.path().empty());
  SetRegistryRoot("Vorn Software", "Trovane");
  if (const char* probe = getenv("TROVANE_NETNS_PROBE"))
    WriteRegString("Settings", kProbeHostValue, probe);
  {
    auto owners = std::make_unique<CEngineOwners>();
    auto log = std::make_unique<CLogManager>();
    CDhcpLeaseTable leases;
    auto engine = std::make_unique<CTrovaneEngine>(*owners, *log, leases);
    engine->DiscoverInterfaces();
    for (const auto& [name, seen] : MapOf(*engine))
      printf("IF %s %d %d %d\n", name.c_str(), seen.type, seen.adapter, seen.external);
    printf("MULTI %d\n", engine->HasMultipleInterfaces());
    engine->LoadIcmp();
    std::istringstream pings(getenv("TROVANE_NETNS_PING") ? getenv("TROVANE_NETNS_PING") : "");
    for (std::string dotted; pings >> dotted;)
      printf("PING %s %d\n", dotted.c_str(), engine->Ping(Ip(dotted.c_str())));
    std::istringstream locals(getenv("TROVANE_NETNS_LOCAL") ? getenv("TROVANE_NETNS_LOCAL") : "");
    for (std::string dotted; locals >> dotted;) {
      DWORD out = 0;
      BOOL found = engine->GetLocalAddressFor(Ip(dotted.c_str()), 20000, out, CInterface::kLan);
      printf("LOCAL %s %s\n", dotted.c_str(), found ? FormatDottedQuad(out).c_str() : "none");
    }
    fflush(stdout);
    engine->FreeIcmp();
  }
}

int Shell(const std::string& command) {
  int status = std::system((command + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class NamespaceDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string id = std::to_string(getpid());
    a_ = "trovane-a-" + id;
    b_ = "trovane-b-" + id;
    if (Shell("ip netns add " + a_) != 0)
      GTEST_SKIP() << "cannot make a network namespace here (ip netns add failed: needs root "
                      "and iproute2)";
    made_a_ = true;
    ASSERT_EQ(0, Shell("ip netns add " + b_));
    made_b_ = true;
    const std::string va = "tva" + id;
    const std::string vb = "tvb" + id;
    va_ = va;
    for (const std::string& c : {
             "ip -n " + a_ + " link set lo up",
             "ip -n " + b_ + " link set lo up",
             "ip link add " + va + " netns " + a_ + " type veth peer name " + vb + " netns " + b_,
             "ip -n " + a_ + " link set " + va + " up",
             "ip -n " + b_ + " link set " + vb + " up",
             "ip -n " + b_ + " addr add 10.77.0.2/24 dev " + vb,
             "ip -n " + b_ + " addr add 198.51.100.2/24 dev " + vb,
             "ip -n " + b_ + " addr add 203.0.113.5/32 dev lo",
         }) {
      ASSERT_EQ(0, Shell(c)) << c;
    }
  }
  void TearDown() override {
    if (made_a_) Shell("ip netns del " + a_);
    if (made_b_) Shell("ip netns del " + b_);
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + a_, ec);
    std::filesystem::remove("/etc/netns", ec);  // only when no one else uses it
  }

  void InA(const std::string& command) { ASSERT_EQ(0, Shell("ip -n " + a_ + " " + command)) << command; }

  // Runs the child in namespace a with the given environment; its report
  // lines.
  std::vector<std::string> Child(const std::string& environment) {
    char exe[4096] = {};
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    EXPECT_GT(n, 0);
    const std::string command = "ip netns exec " + a_ + " env " + kChildVariable + "=1 " +
                                environment + " " + exe +
                                " --gtest_filter=NetnsChild.ReportDiscovery 2>&1";
    std::vector<std::string> lines;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return lines;
    char line[1024];
    while (fgets(line, sizeof line, p) != nullptr) {
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      if (l.rfind("IF ", 0) == 0 || l.rfind("MULTI ", 0) == 0 || l.rfind("PING ", 0) == 0 ||
          l.rfind("LOCAL ", 0) == 0) {
        lines.push_back(l);
      }
    }
    EXPECT_EQ(0, pclose(p)) << command;
    return lines;
  }

  static bool Has(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines)
      if (l == line) return true;
    return false;
  }
  static bool Mentions(const std::vector<std::string>& lines, const std::string& key) {
    for (const std::string& l : lines)
      if (l.rfind("IF " + key + " ", 0) == 0) return true;
    return false;
  }

  std::string a_, b_, va_;
  bool made_a_ = false;
  bool made_b_ = false;
};

TEST_F(NamespaceDiscovery, VethAddressAndLoopbackAreFoundAndTheHostsFileIsNot) {
  InA("addr add 10.77.0.1/24 dev " + va_);
  const std::string down = "tvc" + std::to_string(getpid());
  InA("link add " + down + " type veth peer name tvd" + std::to_string(getpid()));
  InA("addr add 10.88.0.1/24 dev " + down);  // left down
  // The namespace's own hosts file names this computer 127.0.1.1.
  std::filesystem::create_directories("/etc/netns/" + a_);
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  std::ofstream("/etc/netns/" + a_ + "/hosts")
      << "127.0.0.1 localhost\n127.0.1.1 " << host << "\n10.77.0.2 peer.trovane.test\n";

  auto lines = Child("TROVANE_NETNS_PING='10.77.0.2 10.77.0.3 127.0.0.1' "
                     "TROVANE_NETNS_LOCAL='10.77.0.2 127.0.0.1'");
  EXPECT_TRUE(Has(lines, "IF 127.0.0.1 4 0 0"));
  EXPECT_TRUE(Has(lines, "IF 10.77.0.1 1 1 0")) << "a veth is a network card to the gateway";
  EXPECT_FALSE(Mentions(lines, "127.0.1.1"));
  EXPECT_FALSE(Mentions(lines, "10.88.0.1")) << "its interface is down";
  EXPECT_TRUE(Has(lines, "MULTI 0")) << "two entries only";
  EXPECT_TRUE(Has(lines, "LOCAL 10.77.0.2 10.77.0.1"));
  EXPECT_TRUE(Has(lines, "LOCAL 127.0.0.1 127.0.0.1"));
  if (trovane::platform::OpenSystemIcmpEcho()) {
    EXPECT_TRUE(Has(lines, "PING 10.77.0.2 1"));
    EXPECT_TRUE(Has(lines, "PING 10.77.0.3 0")) << "nobody holds it";
    EXPECT_TRUE(Has(lines, "PING 127.0.0.1 1"));
  }
}

TEST_F(NamespaceDiscovery, PublicOnlyAddressIsExternalWhenTheProbeFindsAPath) {
  InA("addr add 198.51.100.1/24 dev " + va_);
  // 203.0.113.5 lives in b, which refuses the probe's connection; b drops
  // what it would have to forward to 192.0.2.0/24 (it does not forward), so
  // a probe there times out; 192.0.2.77 has no route at all from a.
  InA("route add 203.0.113.0/24 via 198.51.100.2");
  InA("route add 192.0.2.0/25 via 198.51.100.2");
  struct Case {
    const char* probe;
    const char* expected;
  };
  const Case cases[] = {
      {"203.0.113.5", "IF 198.51.100.1 1 1 1"},  // refused: a path
      {"192.0.2.9", "IF 198.51.100.1 1 1 1"},    // timed out (10060): a path
      {"192.0.2.200", "IF 198.51.100.1 1 1 0"},  // no route
      {"", "IF 198.51.100.1 1 1 1"},             // no probe at all
  };
  for (const Case& c : cases) {
    auto lines = Child(std::string("TROVANE_NETNS_PROBE='") + c.probe + "'");
    EXPECT_TRUE(Has(lines, c.expected)) << "probe '" << c.probe << "'";
    EXPECT_TRUE(Has(lines, "IF 127.0.0.1 4 0 0"));
  }
}

TEST_F(NamespaceDiscovery, APrivateAddressOnTheDefaultRouteIsExternalAndTheLanIsNot) {
  InA("addr add 10.77.0.1/24 dev " + va_);
  InA("route add default via 10.77.0.2");
  const std::string lan = "tvl" + std::to_string(getpid());
  InA("link add " + lan + " type veth peer name tvm" + std::to_string(getpid()));
  InA("addr add 192.168.77.1/24 dev " + lan);
  InA("link set " + lan + " up");
  auto lines = Child("");
  EXPECT_TRUE(Has(lines, "IF 10.77.0.1 1 1 1")) << "the way to the Internet";
  EXPECT_TRUE(Has(lines, "IF 192.168.77.1 1 1 0"));
  EXPECT_TRUE(Has(lines, "IF 127.0.0.1 4 0 0"));
}

TEST_F(NamespaceDiscovery, PrivateAddressMakesThePublicOneExternalWithoutAProbe) {
  InA("addr add 10.77.0.1/24 dev " + va_);
  InA("addr add 198.51.100.1/24 dev " + va_);
  auto lines = Child("TROVANE_NETNS_PROBE='192.0.2.200'");  // would fail: no route
  EXPECT_TRUE(Has(lines, "IF 198.51.100.1 1 1 1"));
  EXPECT_TRUE(Has(lines, "IF 10.77.0.1 1 1 0"));
  EXPECT_TRUE(Has(lines, "MULTI 1"));
}

}  // namespace
