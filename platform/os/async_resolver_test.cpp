// The asynchronous resolver against a name server of the test's own on
// loopback, which answers from a table, remembers what it was asked and
// leaves some names unanswered.
#include "platform/os/async_resolver.h"
#include "platform/os/descriptor_budget.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using trovane::platform::AsyncResolver;
using trovane::platform::HostAnswer;

constexpr int kTypeA = 1;
constexpr int kTypeCname = 5;

struct Record {
  std::string owner;
  int type;
  std::string data;  // an A record's dotted address, a CNAME's target
};

struct Zone {
  int rcode = 0;
  std::vector<Record> answers;
  unsigned soa_ttl = 0;  // an SOA in the authority section when not 0
};

void PutName(std::string& out, const std::string& name) {
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<char>(dot - start));
    out.append(name, start, dot - start);
    start = dot + 1;
  }
  out.push_back('\0');
}

void Put16(std::string& out, unsigned v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

void Put32(std::string& out, unsigned v) {
  Put16(out, v >> 16);
  Put16(out, v & 0xFFFF);
}

// A name server on 127.0.0.1: names it has a zone for are answered from
// it, names ending in ".silent.test" never, and every other NXDOMAIN.
class FakeNameServer {
 public:
  FakeNameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeNameServer() {
    stop_.store(true);
    thread_.join();
    ::close(fd_);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  void Set(const std::string& name, Zone zone) {
    std::lock_guard<std::mutex> lock(mu_);
    zones_[name] = std::move(zone);
  }
  int Queries(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    return asked_[name];
  }
  // The source ports of every query so far, in the order they came.
  std::vector<int> Ports() {
    std::lock_guard<std::mutex> lock(mu_);
    return ports_;
  }

 private:
  void Serve() {
    while (!stop_.load()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      unsigned char query[512];
      sockaddr_in from{};
      socklen_t from_length = sizeof from;
      const ssize_t got = ::recvfrom(fd_, query, sizeof query, 0,
                                     reinterpret_cast<sockaddr*>(&from), &from_length);
      if (got < 17) continue;
      std::string name;
      int at = 12;
      while (at < got && query[at] != 0) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(query + at + 1), query[at]);
        at += 1 + query[at];
      }
      const int question_end = at + 5;
      Zone zone;
      zone.rcode = 3;
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++asked_[name];
        ports_.push_back(ntohs(from.sin_port));
        auto it = zones_.find(name);
        if (it != zones_.end()) {
          zone = it->second;
        } else if (name.size() > 12 && name.compare(name.size() - 12, 12, ".silent.test") == 0) {
          continue;
        }
      }
      std::string reply(reinterpret_cast<const char*>(query), 2);
      Put16(reply, 0x8180 | static_cast<unsigned>(zone.rcode));
      Put16(reply, 1);
      Put16(reply, static_cast<unsigned>(zone.answers.size()));
      Put16(reply, zone.soa_ttl != 0 ? 1 : 0);
      Put16(reply, 0);
      reply.append(reinterpret_cast<const char*>(query + 12),
                   static_cast<std::size_t>(question_end - 12));
      for (const Record& r : zone.answers) {
        PutName(reply, r.owner);
        Put16(reply, static_cast<unsigned>(r.type));
        Put16(reply, 1);
        Put32(reply, 60);
        std::string rdata;
        if (r.type == kTypeA) {
          in_addr a{};
          ::inet_aton(r.data.c_str(), &a);
          rdata.assign(reinterpret_cast<const char*>(&a), 4);
        } else {
          PutName(rdata, r.data);
        }
        Put16(reply, static_cast<unsigned>(rdata.size()));
        reply += rdata;
      }
      if (zone.soa_ttl != 0) {
        PutName(reply, "test");
        Put16(reply, 6);
        Put16(reply, 1);
        Put32(reply, zone.soa_ttl);
        std::string rdata;
        PutName(rdata, "ns.test");
        PutName(rdata, "admin.test");
        for (unsigned v : {1u, 3600u, 600u, 86400u}) Put32(rdata, v);
        Put32(rdata, zone.soa_ttl);
        Put16(reply, static_cast<unsigned>(rdata.size()));
        reply += rdata;
      }
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
               from_length);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, Zone> zones_;  // guarded by mu_
  std::map<std::string, int> asked_;   // guarded by mu_
  std::vector<int> ports_;             // guarded by mu_
};

// Whether `done` holds within a few seconds.
template <typename F>
bool WaitFor(F done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<std::string> Dotted(const HostAnswer& answer) {
  std::vector<std::string> out;
  for (const in_addr& a : answer.addresses) out.emplace_back(::inet_ntoa(a));
  return out;
}

int ThreadsOfThisProcess() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Name servers on loopback that read nothing and never answer; `list` is
// their "address:port," list for MakeForTesting. Closed when it goes.
struct SilentServers {
  explicit SilentServers(int count) {
    for (int i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
      socklen_t length = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
      list += "127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + ",";
      fds.push_back(fd);
    }
  }
  ~SilentServers() {
    for (int fd : fds) ::close(fd);
  }
  std::vector<int> fds;
  std::string list;
};

class AsyncResolverTest : public ::testing::Test {
 protected:
  std::unique_ptr<AsyncResolver> Make(std::vector<std::string> domains = {}, int timeout_ms = 2000) {
    return AsyncResolver::MakeForTesting(server_.Address(), domains, timeout_ms);
  }
  FakeNameServer server_;
};

// Whatever order the records come in, the chain is read link by link from
// the name asked for, and only the last name's addresses are its answer.
TEST_F(AsyncResolverTest, TheCnameChainIsReadInTheOrderOfItsLinks) {
  server_.Set("a.test", Zone{0,
                             {{"c.test", kTypeA, "10.1.1.1"},
                              {"b.test", kTypeCname, "c.test"},
                              {"other.test", kTypeA, "10.9.9.9"},
                              {"a.test", kTypeCname, "b.test"},
                              {"c.test", kTypeA, "10.1.1.2"}},
                             0});
  server_.Set("loop.test", Zone{0,
                                {{"loop.test", kTypeCname, "back.test"},
                                 {"back.test", kTypeCname, "loop.test"}},
                                0});
  auto resolver = Make();
  HostAnswer answer;
  ASSERT_EQ(0, resolver->WaitName("a.test", answer, 5000));
  EXPECT_EQ("c.test", answer.name);
  EXPECT_EQ((std::vector<std::string>{"a.test", "b.test"}), answer.aliases);
  EXPECT_EQ((std::vector<std::string>{"10.1.1.1", "10.1.1.2"}), Dotted(answer));
  // A loop of aliases is a chain never followed to its end: the server's
  // failure, not a name without an address.
  EXPECT_EQ(WSANO_RECOVERY, resolver->WaitName("loop.test", answer, 5000));
  // A dotted address is its own answer and asks no one.
  ASSERT_EQ(0, resolver->WaitName("10.2.3.4", answer, 5000));
  EXPECT_EQ((std::vector<std::string>{"10.2.3.4"}), Dotted(answer));
  EXPECT_EQ(0, server_.Queries("10.2.3.4"));
}

// A chain of up to 16 links is followed to its addresses; a longer one is
// not followed, and that fails the look-up: an empty answer would tell the
// client the name holds no address.
TEST_F(AsyncResolverTest, ACnameChainOfMoreThanSixteenLinksFailsTheLookUp) {
  struct Case {
    int links;
    bool address;  // the chain's last name holds one
    int error;
  };
  const Case cases[] = {
      {1, true, 0},
      {16, true, 0},
      {16, false, WSANO_DATA},
      {17, true, WSANO_RECOVERY},
      {17, false, WSANO_RECOVERY},
      {30, true, WSANO_RECOVERY},
  };
  auto resolver = Make();
  for (const Case& c : cases) {
    const std::string zone = "z" + std::to_string(c.links) + (c.address ? "a" : "n") + ".test";
    SCOPED_TRACE(zone);
    auto link = [&](int i) { return "c" + std::to_string(i) + "." + zone; };
    Zone reply{0, {}, 0};
    for (int i = 0; i < c.links; ++i) reply.answers.push_back({link(i), kTypeCname, link(i + 1)});
    if (c.address) reply.answers.push_back({link(c.links), kTypeA, "10.5.0.1"});
    server_.Set(link(0), reply);
    HostAnswer answer;
    EXPECT_EQ(c.error, resolver->WaitName(link(0), answer, 5000));
    if (c.error == 0) {
      EXPECT_EQ(link(c.links), answer.name);
      EXPECT_EQ(static_cast<std::size_t>(c.links), answer.aliases.size());
      EXPECT_EQ((std::vector<std::string>{"10.5.0.1"}), Dotted(answer));
    }
  }
}

// The hosts file is read again when it changes: a name it holds answers
// with its new line, and the version that tells the name cache its hosts
// answers are stale has moved on.
TEST_F(AsyncResolverTest, AChangedHostsFileIsReadAgainAndMovesTheVersion) {
  char dir[] = "/tmp/resolver_hosts_XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(dir));
  const std::string path = std::string(dir) + "/hosts";
  auto write = [&](const std::string& text) {
    // A new file renamed over the old one, as editors and blocklist tools
    // write it.
    const std::string next = path + ".new";
    std::ofstream(next) << text;
    ASSERT_EQ(0, ::rename(next.c_str(), path.c_str()));
  };
  write("10.7.0.1 moved.hosts.test\n");
  auto resolver = AsyncResolver::MakeForTesting(server_.Address(), {}, 2000, path);
  HostAnswer answer;
  ASSERT_EQ(0, resolver->WaitName("moved.hosts.test", answer, 5000));
  EXPECT_EQ((std::vector<std::string>{"10.7.0.1"}), Dotted(answer));
  const std::uint64_t before = AsyncResolver::HostsFileVersion();
  write("10.7.0.2 moved.hosts.test\n");
  EXPECT_TRUE(WaitFor([&] { return AsyncResolver::HostsFileVersion() != before; }));
  ASSERT_EQ(0, resolver->WaitName("moved.hosts.test", answer, 5000));
  EXPECT_EQ((std::vector<std::string>{"10.7.0.2"}), Dotted(answer));
  EXPECT_EQ(0, server_.Queries("moved.hosts.test"));
  resolver.reset();
  ::unlink(path.c_str());
  ::rmdir(dir);
}

// A name that does not exist, or holds no address, is asked once while its
// zone's SOA says it may be remembered; a reply without an SOA gives no
// time, so the name is asked again.
TEST_F(AsyncResolverTest, AbsentNamesAreRememberedForTheirZonesTimeOnly) {
  struct Case {
    const char* name;
    Zone zone;
    int error;
    int queries;
  };
  const Case cases[] = {
      {"gone.test", Zone{3, {}, 300}, WSAHOST_NOT_FOUND, 1},
      {"gone-no-soa.test", Zone{3, {}, 0}, WSAHOST_NOT_FOUND, 3},
      {"empty.test", Zone{0, {}, 300}, WSANO_DATA, 1},
      {"failing.test", Zone{2, {}, 300}, WSATRY_AGAIN, 3},
  };
  auto resolver = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Set(c.name, c.zone);
    for (int i = 0; i < 3; ++i) {
      HostAnswer answer;
      EXPECT_EQ(c.error, resolver->WaitName(c.name, answer, 5000));
    }
    EXPECT_EQ(c.queries, server_.Queries(c.name));
  }
}

TEST_F(AsyncResolverTest, SearchDomainsAreTriedInTurn) {
  server_.Set("short.two.test", Zone{0, {{"short.two.test", kTypeA, "10.3.0.1"}}, 0});
  auto resolver = Make({"one.test", "two.test"});
  HostAnswer answer;
  ASSERT_EQ(0, resolver->WaitName("short", answer, 5000));
  EXPECT_EQ("short.two.test", answer.name);
  EXPECT_EQ((std::vector<std::string>{"10.3.0.1"}), Dotted(answer));
  EXPECT_EQ(1, server_.Queries("short.one.test"));
  // A name with a dot is asked as it is first.
  server_.Set("host.two.test", Zone{0, {{"host.two.test", kTypeA, "10.3.0.2"}}, 0});
  ASSERT_EQ(0, resolver->WaitName("host.two.test", answer, 5000));
  EXPECT_EQ(0, server_.Queries("host.two.test.one.test"));
}

// Thousands of names whose server never answers cost no thread; a name
// that answers is answered at once beside them; when they fill the bound,
// a fresh client's name still goes ahead and one of the heaviest client's
// oldest fails instead; a cancelled look-up never reports.
TEST_F(AsyncResolverTest, SilentNamesHoldNoThreadAndLeaveQuickOnesQuick) {
  server_.Set("quick.test", Zone{0, {{"quick.test", kTypeA, "10.4.0.1"}}, 0});
  auto resolver = Make({}, 20000);
  // The silent ones must outlive the test however slowly a loaded machine
  // starts thousands of them: with the usual budget the first would run
  // out of time (and report) before the last began.
  resolver->SetLookupBudgetForTesting(30000);
  const int threads = ThreadsOfThisProcess();
  std::atomic<int> reported{0};
  std::vector<std::uint64_t> ids;
  const std::size_t most = resolver->MaxInFlight();
  for (std::size_t i = 0; i + 1 < most; ++i) {
    const auto client = static_cast<std::uint32_t>(1 + i / AsyncResolver::kPerClient);
    const std::uint64_t id = resolver->StartName(
        "n" + std::to_string(i) + ".silent.test",
        [&](std::uint64_t, HostAnswer&) { ++reported; }, client);
    ASSERT_NE(0u, id);
    ids.push_back(id);
  }
  // Other tests' idle workers may end meanwhile; none may start.
  EXPECT_LE(ThreadsOfThisProcess(), threads);
  const auto started = std::chrono::steady_clock::now();
  HostAnswer answer;
  ASSERT_EQ(0, resolver->WaitName("quick.test", answer, 5000, 0xC0A80063));
  EXPECT_EQ((std::vector<std::string>{"10.4.0.1"}), Dotted(answer));
  // Generous: a loaded machine; queued behind the silent ones it would
  // wait their 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ids.push_back(resolver->StartName("last.silent.test", [&](std::uint64_t, HostAnswer&) {
    ++reported;
  }, 0xC0A80064));
  ASSERT_NE(0u, ids.back());
  EXPECT_EQ(0, reported.load());
  std::atomic<int> fresh{0};
  EXPECT_NE(0u, resolver->StartName("fresh.silent.test",
                                    [&](std::uint64_t, HostAnswer&) { ++fresh; }, 0xC0A80065));
  EXPECT_TRUE(WaitFor([&] { return reported.load() == 1; }))
      << "one of the heaviest client's oldest made room";
  for (std::uint64_t id : ids) resolver->Cancel(id);
  EXPECT_FALSE(resolver->Cancel(ids.back()));
  resolver.reset();
  EXPECT_EQ(1, reported.load());
}

// A client at its bound that asks once more loses its own oldest look-up,
// at once and alone: another client's look-ups are untouched.
TEST_F(AsyncResolverTest, AClientAtItsBoundGivesUpItsOldestLookUp) {
  auto resolver = Make({}, 20000);
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, int>> ended;  // id, error
  auto note = [&](std::uint64_t id, HostAnswer& answer) {
    std::lock_guard<std::mutex> lock(mu);
    ended.emplace_back(id, answer.error);
  };
  const std::uint32_t flooder = 0xC0A80005;
  const std::uint32_t other = 0xC0A80006;
  const std::uint64_t others = resolver->StartName("o.silent.test", note, other);
  std::vector<std::uint64_t> held;
  for (int i = 0; i < AsyncResolver::kPerClient; ++i) {
    held.push_back(resolver->StartName("f" + std::to_string(i) + ".silent.test", note, flooder));
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(ended.empty());
  }
  EXPECT_NE(0u, resolver->StartName("one-more.silent.test", note, flooder));
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mu);
    return !ended.empty();
  }));
  {
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(1u, ended.size());
    EXPECT_EQ(held[0], ended[0].first);
    EXPECT_EQ(WSATRY_AGAIN, ended[0].second);
  }
  EXPECT_TRUE(resolver->Cancel(others));
  EXPECT_TRUE(resolver->Cancel(held[1]));
  resolver.reset();  // what is left reports before `ended` goes
}

// Questions with an address, which a forger may write on a datagram, never
// make that address's connected sessions' look-ups give way: the two are
// bound apart.
TEST_F(AsyncResolverTest, ForgedQuestionsNeverEvictTheirAddresssConnectedLookUps) {
  auto resolver = Make({}, 20000);
  std::mutex mu;
  std::vector<std::uint64_t> ended;
  auto note = [&](std::uint64_t id, HostAnswer&) {
    std::lock_guard<std::mutex> lock(mu);
    ended.push_back(id);
  };
  const std::uint32_t victim = 0xC0A80009;
  const std::uint64_t own =
      resolver->StartName("own.silent.test", note, AsyncResolver::ClientKey(victim, true));
  std::vector<std::uint64_t> forged;
  for (int i = 0; i <= AsyncResolver::kPerClient; ++i) {
    forged.push_back(resolver->StartName("f" + std::to_string(i) + ".silent.test", note,
                                         AsyncResolver::ClientKey(victim, false)));
  }
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mu);
    return !ended.empty();
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(std::vector<std::uint64_t>{forged[0]}, ended) << "only the forged oldest gives way";
  }
  EXPECT_TRUE(resolver->Cancel(own));
  resolver.reset();
}

// A look-up's socket is one of the descriptors the clients together may
// hold: when they hold all of them, a new look-up fails alone at once, and
// the gateway's reserve never pays for look-ups.
TEST_F(AsyncResolverTest, LookUpsHoldTheirSocketsAmongTheClientsDescriptors) {
  namespace os = trovane::platform;
  os::DescriptorShares shares;
  shares.clients = 400;
  os::SetDescriptorShares(shares);
  struct Unset {
    ~Unset() { os::SetDescriptorShares(os::DescriptorShares{}); }
  } unset;
  auto resolver = Make({}, 20000);
  std::mutex mu;
  std::map<std::uint64_t, int> ended;  // id, error
  auto note = [&](std::uint64_t id, HostAnswer& answer) {
    std::lock_guard<std::mutex> lock(mu);
    ended.emplace(id, answer.error);
  };
  auto error_of = [&](std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mu);
    auto it = ended.find(id);
    return it == ended.end() ? -1 : it->second;
  };
  const std::uint64_t before = os::DescriptorsHeldByClients();
  const std::uint64_t first = resolver->StartName("a.silent.test", note, 0xC0A80005);
  ASSERT_TRUE(WaitFor([&] { return os::DescriptorsHeldByClients() == before + 1; }));
  EXPECT_TRUE(resolver->Cancel(first));
  ASSERT_TRUE(WaitFor([&] { return os::DescriptorsHeldByClients() == before; }));

  // The clients' connections take what they may (a pool's cut is a little
  // below its bound), and a look-up then finds no room.
  os::DescriptorCharge connections;
  for (std::uint64_t held = 400; !connections.ChargePooled(static_cast<int>(held - before));) {
    --held;
  }
  const std::uint64_t refused = resolver->StartName("b.silent.test", note, 0xC0A80006);
  ASSERT_NE(0u, refused);
  EXPECT_TRUE(WaitFor([&] { return error_of(refused) != -1; }));
  EXPECT_EQ(WSAENOBUFS, error_of(refused));

  connections.Release();
  const std::uint64_t admitted = resolver->StartName("c.silent.test", note, 0xC0A80006);
  ASSERT_TRUE(WaitFor([&] { return os::DescriptorsHeldByClients() == before + 1; }));
  EXPECT_EQ(-1, error_of(admitted));
  resolver.reset();
  EXPECT_EQ(before, os::DescriptorsHeldByClients());
}

// A look-up whose first servers are silent opens a socket for each next
// one: each is charged as it opens, and one the pool has no room for is
// never opened, so a look-up never holds more than the clients may.
TEST_F(AsyncResolverTest, EachNextServersSocketNeedsRoomAmongTheClientsDescriptors) {
  namespace os = trovane::platform;
  server_.Set("third.test", Zone{0, {{"third.test", kTypeA, "10.3.0.3"}}, 0});
  SilentServers silent(2);
  const std::string& servers = silent.list;
  os::DescriptorShares shares;
  shares.clients = 400;
  os::SetDescriptorShares(shares);
  struct Unset {
    ~Unset() { os::SetDescriptorShares(os::DescriptorShares{}); }
  } unset;
  auto resolver = AsyncResolver::MakeForTesting(servers + server_.Address(), {}, 300);
  auto open_files = [] {
    int n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
      (void)entry;
      ++n;
    }
    return n;
  };
  const std::uint64_t before = os::DescriptorsHeldByClients();
  const int files_before = open_files();
  HostAnswer answer;
  // Room for one socket: the first server's.
  os::DescriptorCharge connections;
  int most = 400 - static_cast<int>(before);
  while (!connections.ChargePooled(most)) --most;
  ASSERT_TRUE(connections.ChargePooled(most - 1));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_NE(0, resolver->WaitName("third.test", answer, 10000, 0xC0A80007));
  // It asked the first server and waited for it, then had no room for the
  // second's socket.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
  EXPECT_EQ(0, server_.Queries("third.test"));
  EXPECT_TRUE(WaitFor([&] { return open_files() == files_before; })) << "a refused socket stayed open";
  // With room, the third server answers.
  connections.Release();
  EXPECT_EQ(0, resolver->WaitName("third.test", answer, 10000, 0xC0A80007));
  EXPECT_EQ(std::vector<std::string>{"10.3.0.3"}, Dotted(answer));
  resolver.reset();
  EXPECT_EQ(before, os::DescriptorsHeldByClients());
}

// Each look-up's query leaves from a port of its own, so that a forged
// reply must guess the port as well as the ID.
TEST_F(AsyncResolverTest, EachLookUpAsksFromAPortOfItsOwn) {
  auto resolver = Make({}, 20000);
  constexpr int kLookUps = 8;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < kLookUps; ++i) {
    ids.push_back(resolver->StartName("p" + std::to_string(i) + ".silent.test",
                                      [](std::uint64_t, HostAnswer&) {}));
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (server_.Ports().size() < kLookUps && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::vector<int> ports = server_.Ports();
  ASSERT_EQ(static_cast<std::size_t>(kLookUps), ports.size());
  std::sort(ports.begin(), ports.end());
  EXPECT_EQ(ports.end(), std::adjacent_find(ports.begin(), ports.end()));
  for (std::uint64_t id : ids) resolver->Cancel(id);
}

// A name whose label holds a NUL byte is no name: the look-up fails
// rather than answer with the name cut at the NUL.
TEST_F(AsyncResolverTest, ALabelHoldingANulIsRefused) {
  server_.Set("bank.test", Zone{0,
                                {{"bank.test", kTypeCname, std::string("www.bank.test\0.evil.test", 25)},
                                 {std::string("www.bank.test\0.evil.test", 25), kTypeA, "10.6.6.6"}},
                                0});
  auto resolver = Make();
  HostAnswer answer;
  EXPECT_NE(0, resolver->WaitName("bank.test", answer, 5000));
  EXPECT_TRUE(answer.addresses.empty());
}

// However many search domains and whatever the time-outs, a look-up whose
// server never answers ends within its budget.
TEST_F(AsyncResolverTest, AnUnansweredLookUpEndsWithinItsBudget) {
  auto resolver = Make({"one.silent.test", "two.silent.test", "three.silent.test"}, 20000);
  HostAnswer answer;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(WSATRY_AGAIN, resolver->WaitName("x", answer, 20000));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::milliseconds(AsyncResolver::kLookupBudgetMs + 1000));
}

// Of a configuration naming many servers only the first three are asked,
// as the C library asks them: a fourth that would answer hears nothing.
TEST_F(AsyncResolverTest, OnlyTheFirstThreeServersAreAsked) {
  server_.Set("fourth.test", Zone{0, {{"fourth.test", kTypeA, "10.4.0.4"}}, 0});
  SilentServers silent(AsyncResolver::kMaxServers);
  const std::string& servers = silent.list;
  auto resolver = AsyncResolver::MakeForTesting(servers + server_.Address(), {}, 300);
  HostAnswer answer;
  EXPECT_EQ(WSATRY_AGAIN, resolver->WaitName("fourth.test", answer, 10000));
  EXPECT_EQ(0, server_.Queries("fourth.test"));
  resolver.reset();
}

// A look-up ends at the resolver's own time-out, and a caller that waits
// less has it cancelled at its deadline.
TEST_F(AsyncResolverTest, AnUnansweredLookUpEndsAtItsTimeOutOrTheCallersDeadline) {
  auto resolver = Make({}, 200);
  HostAnswer answer;
  EXPECT_EQ(WSATRY_AGAIN, resolver->WaitName("x.silent.test", answer, 10000));
  auto patient = Make({}, 20000);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(WSATRY_AGAIN, patient->WaitName("y.silent.test", answer, 100));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace
