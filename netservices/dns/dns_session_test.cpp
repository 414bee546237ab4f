// The DNS session's message work: what reply a query datagram becomes.
#include "netservices/dns/dns_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/dhcp_lease_table.h"
#include "engine/trovane_engine.h"
#include "foundation/dns_cache.h"
#include "platform/os/async_resolver.h"
#include "platform/os/host_lookup.h"
#include "test_support/fake_host_resolver.h"
#include "test_support/loopback_sockets.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Header(int flags = 0x0100, int qd = 1, int an = 0, int ns = 0, int ar = 0) {
  return {0x12, 0x34, static_cast<unsigned char>(flags >> 8), static_cast<unsigned char>(flags),
          0, static_cast<unsigned char>(qd), 0, static_cast<unsigned char>(an), 0,
          static_cast<unsigned char>(ns), 0, static_cast<unsigned char>(ar)};
}

Bytes Query(const std::string& name, int type = 1, int qclass = 1, int flags = 0x0100) {
  Bytes b = Header(flags);
  for (unsigned char c : CDNSSession::EncodeName(name)) b.push_back(c);
  b.insert(b.end(), {static_cast<unsigned char>(type >> 8), static_cast<unsigned char>(type),
                     static_cast<unsigned char>(qclass >> 8), static_cast<unsigned char>(qclass)});
  return b;
}

// dig's default query: the question, then an EDNS OPT record.
Bytes WithOpt(Bytes b) {
  b[11] = 1;
  b.insert(b.end(), {0, 0, 41, 0x04, 0xD0, 0, 0, 0, 0, 0, 0});
  return b;
}

struct Reply {
  int rcode = -1;
  int flags = 0;
  int qd = 0, an = 0, ns = 0, ar = 0;
  int length = 0;
};

Reply Ask(CDNSSession& s, const Bytes& query, BOOL* pending = nullptr) {
  std::memcpy(s.Message, query.data(), query.size());
  s.MessageLength = static_cast<int>(query.size());
  const BOOL p = s.ProcessQuery();
  if (pending != nullptr) *pending = p;
  Reply r;
  r.length = s.MessageLength;
  const unsigned char* m = s.Message;
  if (s.MessageLength >= 4) {
    r.flags = (m[2] << 8) | m[3];
    r.rcode = m[3] & 0x0F;
  }
  if (s.MessageLength >= 12) {
    r.qd = (m[4] << 8) | m[5];
    r.an = (m[6] << 8) | m[7];
    r.ns = (m[8] << 8) | m[9];
    r.ar = (m[10] << 8) | m[11];
  }
  return r;
}

// One answer record as a client reads it: the owner and a CNAME's target
// with their compression pointers followed, an A record's address dotted.
struct Record {
  std::string owner;
  int type = 0;
  std::string data;
  bool operator==(const Record& o) const {
    return owner == o.owner && type == o.type && data == o.data;
  }
};

std::ostream& operator<<(std::ostream& out, const Record& r) {
  return out << r.owner << " " << r.type << " " << r.data;
}

// The name at `at`; `at` moves past it. Empty with `ok` false when a
// pointer does not point back or the name runs past the message.
std::string ReadName(const unsigned char* m, int length, int& at, bool& ok) {
  std::string name;
  int pos = at;
  bool jumped = false;
  for (int steps = 0; steps < 128; ++steps) {
    if (pos >= length) break;
    const int label = m[pos];
    if (label == 0) {
      if (!jumped) at = pos + 1;
      return name;
    }
    if ((label & 0xC0) == 0xC0) {
      if (pos + 1 >= length) break;
      const int target = ((label & 0x3F) << 8) | m[pos + 1];
      if (target >= pos) break;
      if (!jumped) at = pos + 2;
      jumped = true;
      pos = target;
      continue;
    }
    if (pos + 1 + label > length) break;
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(m + pos + 1), static_cast<std::size_t>(label));
    pos += 1 + label;
  }
  ok = false;
  return std::string();
}

// The answer records of the reply in `s`, past its one question.
std::vector<Record> Answers(const CDNSSession& s) {
  const unsigned char* m = s.Message;
  const int length = s.MessageLength;
  std::vector<Record> records;
  bool ok = true;
  int at = 12;
  ReadName(m, length, at, ok);
  at += 4;
  const int count = (m[6] << 8) | m[7];
  for (int i = 0; i < count && ok; ++i) {
    Record r;
    r.owner = ReadName(m, length, at, ok);
    if (!ok || at + 10 > length) {
      ADD_FAILURE() << "record " << i << " runs past the reply";
      break;
    }
    r.type = (m[at] << 8) | m[at + 1];
    const int rdlength = (m[at + 8] << 8) | m[at + 9];
    at += 10;
    EXPECT_LE(at + rdlength, length);
    if (r.type == 5) {
      int rdata = at;
      r.data = ReadName(m, length, rdata, ok);
      EXPECT_EQ(at + rdlength, rdata) << "RDLENGTH of the CNAME";
    } else {
      EXPECT_EQ(4, rdlength);
      r.data = std::to_string(m[at]) + "." + std::to_string(m[at + 1]) + "." +
               std::to_string(m[at + 2]) + "." + std::to_string(m[at + 3]);
    }
    at += rdlength;
    records.push_back(r);
  }
  EXPECT_TRUE(ok) << "a name of the reply could not be read";
  if (((m[10] << 8) | m[11]) == 1) {
    // The reply's own OPT record, its size the proxy's, never the client's
    // record echoed.
    EXPECT_EQ(Bytes({0, 0, 41, CDNSSession::kMessageSize >> 8, CDNSSession::kMessageSize & 0xFF,
                     0, 0, 0, 0, 0, 0}),
              Bytes(m + at, m + std::min(at + 11, length)));
    at += 11;
  }
  EXPECT_EQ(at, length) << "bytes after the last record";
  return records;
}

std::vector<Record> AddressRecords(const std::string& owner, int first, int count) {
  std::vector<Record> records;
  for (int i = 0; i < count; ++i) {
    records.push_back({owner, 1, "10.0.0." + std::to_string(first + i)});
  }
  return records;
}

class DNSSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CDNSCache::RemoveAllForTesting();
    session_.AllowAutodial = 0;
  }
  void TearDown() override { CDNSCache::RemoveAllForTesting(); }
  std::unique_ptr<CDNSSession> owned_ = std::make_unique<CDNSSession>();
  CDNSSession& session_ = *owned_;
};

TEST(DNSSessionNames, EncodeNameMakesLabelsAndTheRoot) {
  EXPECT_EQ(std::string("\3www\7example\3com\0", 17), CDNSSession::EncodeName("www.example.com"));
  EXPECT_EQ(std::string("\3www\7example\3com\0", 17), CDNSSession::EncodeName("www.example.com."));
  EXPECT_EQ(std::string("\0", 1), CDNSSession::EncodeName(""));
  EXPECT_EQ(std::string("\0", 1), CDNSSession::EncodeName("."));
  EXPECT_EQ("", CDNSSession::EncodeName("a..b"));
  EXPECT_EQ("", CDNSSession::EncodeName(std::string(64, 'a') + ".com"));
}

TEST_F(DNSSessionTest, ACachedNameIsAnsweredRightAfterTheQuestionEvenWithAnOptRecord) {
  CDNSCache::Add("host.example", 0x0A000005);
  for (bool opt : {false, true}) {
    SCOPED_TRACE(opt ? "with EDNS" : "without EDNS");
    const Bytes plain = Query("host.example");
    const Reply r = Ask(session_, opt ? WithOpt(plain) : plain);
    EXPECT_EQ(0, r.rcode);
    EXPECT_EQ(0x8580, r.flags & 0xFF8F);  // QR AA RD RA
    EXPECT_EQ(1, r.qd);
    EXPECT_EQ(1, r.an);
    EXPECT_EQ(opt ? 1 : 0, r.ar);
    // Header, question, one A record whose owner points at the question,
    // and the reply's own OPT record when the query had one.
    ASSERT_EQ(static_cast<int>(plain.size()) + 16 + (opt ? 11 : 0), r.length);
    EXPECT_EQ(0, std::memcmp(session_.Message + 12, plain.data() + 12, plain.size() - 12));
    EXPECT_EQ(Bytes({0xC0, 12}), Bytes(session_.Message + plain.size(),
                                       session_.Message + plain.size() + 2));
    EXPECT_EQ(AddressRecords("host.example", 5, 1), Answers(session_));
  }
}

TEST_F(DNSSessionTest, ErrorsGetTheirCodeAndNoRecords) {
  struct Case {
    const char* what;
    Bytes query;
    int rcode;
  };
  Bytes pointer_loop = Header();
  pointer_loop.insert(pointer_loop.end(), {0xC0, 12, 0, 1, 0, 1});
  Bytes runs_past = Header();
  runs_past.insert(runs_past.end(), {5, 'a', 'b'});
  Bytes no_words = Header();
  no_words.insert(no_words.end(), {1, 'a', 0, 0});
  Bytes pointer_out = Header();
  pointer_out.insert(pointer_out.end(), {0xC3, 0xFF, 0, 1, 0, 1});
  Bytes eleven = Header();
  eleven.pop_back();
  // Labels that, joined with dots, would read as another name.
  auto raw_name = [](std::initializer_list<std::string> labels) {
    Bytes b = Header();
    for (const std::string& label : labels) {
      b.push_back(static_cast<unsigned char>(label.size()));
      b.insert(b.end(), label.begin(), label.end());
    }
    b.insert(b.end(), {0, 0, 1, 0, 1});
    return b;
  };
  const Case cases[] = {
      {"a label holding a dot", raw_name({"fresh.lan", "test"}), 2},
      {"a label holding a NUL", raw_name({std::string("www\0x", 5), "test"}), 2},
      {"eleven bytes", eleven, 1},
      {"a pointer to itself", pointer_loop, 1},
      {"a label past the end", runs_past, 1},
      {"type and class missing", no_words, 1},
      {"a pointer past the end", pointer_out, 1},
      {"class CH", Query("host.example", 1, 3), 1},
      {"MX", Query("host.example", 15), 4},
      {"AAAA", Query("host.example", 28), 4},
      {"TXT with EDNS", WithOpt(Query("host.example", 16)), 4},
      {"inverse query", Query("host.example", 1, 1, 0x0900), 4},
      {"status", Query("host.example", 1, 1, 0x1100), 4},
      {"a dotted address", Query("10.1.2.3"), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CDNSSession s;
    s.AllowAutodial = 0;
    const Reply r = Ask(s, c.query);
    EXPECT_EQ(c.rcode, r.rcode);
    EXPECT_EQ(0x8080, r.flags & 0x8080);
    EXPECT_EQ(0, r.an);
    EXPECT_EQ(0, r.ar);
    EXPECT_LE(r.length, static_cast<int>(c.query.size()));
  }
}

TEST_F(DNSSessionTest, AQuestionNamedByAPointerToItsOwnNameReadsLikeThePlainName) {
  CDNSCache::Add("host.example", 0x0A000006);
  // The first question's name, then a second copy of the header's space
  // holding a pointer back to offset 12 as the name actually asked.
  Bytes q = Query("host.example");
  std::string name;
  int type = 0, qclass = 0, end = 0;
  std::memcpy(session_.Message, q.data(), q.size());
  session_.MessageLength = static_cast<int>(q.size());
  ASSERT_TRUE(session_.ParseQuestion(name, type, qclass, end));
  EXPECT_EQ("host.example", name);
  Bytes pointed = Header();
  const std::size_t at = pointed.size();
  pointed.insert(pointed.end(), {0xC0, static_cast<unsigned char>(at + 6), 0, 1, 0, 1});
  for (unsigned char c : CDNSSession::EncodeName("host.example")) pointed.push_back(c);
  const Reply r = Ask(session_, pointed);
  EXPECT_EQ(0, r.rcode);
  EXPECT_EQ(1, r.an);
  EXPECT_EQ("host.example", session_.QueryName);
}

TEST_F(DNSSessionTest, AResponseIsNeverAnswered) {
  CDNSCache::Add("host.example", 0x0A000005);
  const Reply r = Ask(session_, Query("host.example", 1, 1, 0x8180));
  EXPECT_EQ(0, r.length);
}

TEST_F(DNSSessionTest, TheGatewaysOwnNameIsTheSocketsAddress) {
  GetEngine().SysInfo.ComputerName = "GateBox";
  session_.LocalAddress = 0xC0A80001;
  for (const char* name : {"TROVANE", "trovane", "gatebox", "GATEBOX"}) {
    SCOPED_TRACE(name);
    const Reply r = Ask(session_, Query(name));
    EXPECT_EQ(0, r.rcode);
    ASSERT_EQ(1, r.an);
    EXPECT_EQ(Bytes({192, 168, 0, 1}), Bytes(session_.Message + r.length - 4,
                                             session_.Message + r.length));
  }
}

TEST_F(DNSSessionTest, ADhcpClientsNameAnswersOnlyWithoutDots) {
  CDhcpLeaseTable& leases = GetEngine().Leases();
  leases.AddLease(new CDHCPLease(0xC0A8000A, 1, "laptop", "0A", 600, CDHCPLease::kBound));
  leases.AddLease(
      new CDHCPLease(0xC0A8000B, 1, "www.example.com", "0B", 600, CDHCPLease::kBound));
  const Reply r = Ask(session_, Query("laptop"));
  EXPECT_EQ(0, r.rcode);
  ASSERT_EQ(1, r.an);
  EXPECT_EQ(Bytes({192, 168, 0, 10}), Bytes(session_.Message + r.length - 4,
                                            session_.Message + r.length));
  // The client that called itself www.example.com takes nothing over: the
  // name goes to the resolver, which fails here without a callback window.
  CDNSSession other;
  other.AllowAutodial = 0;
  const Reply r2 = Ask(other, Query("www.example.com"));
  EXPECT_EQ(2, r2.rcode);
  EXPECT_EQ(0, r2.an);
  leases.DeleteAll();
}

// No lease may name "localhost", "wpad", "isatap" or the gateway, and
// "localhost" is loopback whatever a lease, the cache or a resolver says.
TEST_F(DNSSessionTest, NoLeaseTakesLocalhostWpadOrTheGatewaysNameOver) {
  GetEngine().SysInfo.ComputerName = "GateBox";
  CDhcpLeaseTable& leases = GetEngine().Leases();
  leases.DeleteAll();
  const char* names[] = {"localhost", "WPAD", "isatap.", "gatebox", "Trovane"};
  DWORD address = 0xC0A80014;
  for (const char* name : names) {
    leases.AddLease(new CDHCPLease(address++, 1, name, "0A", 600, CDHCPLease::kBound));
  }
  CDNSCache::AddAll("localhost", {0xC0A80063});
  session_.LocalAddress = 0xC0A80001;
  struct Case {
    const char* query;
    int rcode;
    Bytes address;  // empty: no answer
  } cases[] = {
      {"localhost", 0, {127, 0, 0, 1}},  {"LocalHost", 0, {127, 0, 0, 1}},
      {"wpad", 2, {}},                   {"isatap", 2, {}},
      {"gatebox", 0, {192, 168, 0, 1}},  {"TROVANE", 0, {192, 168, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    CDNSSession s;
    s.AllowAutodial = 0;
    s.LocalAddress = 0xC0A80001;
    const Reply r = Ask(s, Query(c.query));
    EXPECT_EQ(c.rcode, r.rcode);
    ASSERT_EQ(c.address.empty() ? 0 : 1, r.an);
    if (!c.address.empty()) {
      EXPECT_EQ(c.address, Bytes(s.Message + r.length - 4, s.Message + r.length));
    }
  }
  leases.DeleteAll();
}

TEST_F(DNSSessionTest, OnlyABoundLeaseNamesAHost) {
  struct Case {
    const char* what;
    DWORD status;
    DWORD duration;
    bool answered;
  } cases[] = {
      {"bound", CDHCPLease::kBound, 600, true},
      {"reserved", CDHCPLease::kReserved, CDHCPLease::kInfinite, true},
      {"offered", CDHCPLease::kOffered, 600, false},
      {"released", CDHCPLease::kReleased, 1, false},
      {"lapsed", CDHCPLease::kLapsed, 600, false},
  };
  CDhcpLeaseTable& leases = GetEngine().Leases();
  for (const Case& c : cases) {
    leases.DeleteAll();
    leases.AddLease(new CDHCPLease(0xC0A8000A, 1, "laptop", "0A", c.duration, c.status));
    CDNSSession s;
    s.AllowAutodial = 0;
    const Reply r = Ask(s, Query("laptop"));
    EXPECT_EQ(c.answered ? 0 : 2, r.rcode) << c.what;
    EXPECT_EQ(c.answered ? 1 : 0, r.an) << c.what;
  }
  // A DISCOVER with the name of another machine's bound lease leaves the
  // name with that machine.
  leases.DeleteAll();
  leases.AddLease(new CDHCPLease(0xC0A8000A, 1, "laptop", "0A", 600, CDHCPLease::kBound));
  leases.AddLease(new CDHCPLease(0xC0A8000C, 1, "LAPTOP", "0C", 600, CDHCPLease::kOffered));
  const Reply r = Ask(session_, Query("laptop"));
  ASSERT_EQ(1, r.an);
  EXPECT_EQ(Bytes({192, 168, 0, 10}), Bytes(session_.Message + r.length - 4,
                                            session_.Message + r.length));
  EXPECT_EQ(0xC0A8000Cu, leases.FindLease("laptop", "0C")->IPAddress)
      << "the offer is still the client's own, by its hardware address";
  leases.DeleteAll();
}

// The look-up's completion, with a host entry laid out in HostBuffer as the
// platform's look-up does.
void FillHost(CDNSSession& s, const char* official, const std::vector<DWORD>& addresses,
              const std::vector<const char*>& aliases = {}) {
  auto* host = reinterpret_cast<HOSTENT*>(s.HostBuffer);
  char* at = s.HostBuffer + sizeof(HOSTENT);
  auto** alias_list = reinterpret_cast<char**>(at);
  at += sizeof(char*) * (aliases.size() + 1);
  auto** list = reinterpret_cast<char**>(at);
  at += sizeof(char*) * (addresses.size() + 1);
  char* data = at;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    std::memcpy(data + 4 * i, &addresses[i], 4);
    list[i] = data + 4 * i;
  }
  list[addresses.size()] = nullptr;
  at += 4 * addresses.size();
  std::strcpy(at, official);
  host->h_name = at;
  at += std::strlen(official) + 1;
  for (std::size_t i = 0; i < aliases.size(); ++i) {
    std::strcpy(at, aliases[i]);
    alias_list[i] = at;
    at += std::strlen(aliases[i]) + 1;
  }
  alias_list[aliases.size()] = nullptr;
  host->h_aliases = alias_list;
  host->h_addrtype = AF_INET;
  host->h_length = 4;
  host->h_addr_list = list;
}

// The reply of a look-up of `name` that found `official` through
// `aliases` with `addresses`; the session then holds it.
void CompleteLookUp(CDNSSession& s, const Bytes& q, const char* name, const char* official,
                    const std::vector<DWORD>& addresses,
                    const std::vector<const char*>& aliases = {}) {
  // The question end is learnt by ProcessQuery: a cache miss that cannot
  // start a look-up (no callback window), then the completion.
  s.AllowAutodial = 0;
  Ask(s, q);
  s.QueryName = name;
  std::memcpy(s.Message, q.data(), q.size());
  FillHost(s, official, addresses, aliases);
  s.OnLookupDone(0);
}

std::vector<DWORD> Addresses(int first, int count) {
  std::vector<DWORD> addresses;
  for (int i = 0; i < count; ++i) addresses.push_back(htonl(0x0A000000 + first + i));
  return addresses;
}

// A look-up's answer and the cache's answer to the same question later are
// the same records: the CNAME chain, then the addresses of its last name.
TEST_F(DNSSessionTest, AnAliasChainIsAnsweredTheSameFromTheLookUpAndFromTheCache) {
  struct Case {
    const char* what;
    const char* asked;
    const char* official;
    std::vector<const char*> aliases;  // as the resolver lists them
    std::vector<Record> want;
  };
  const Case cases[] = {
      {"no alias", "plain.example.test", "plain.example.test", {},
       AddressRecords("plain.example.test", 1, 2)},
      {"one alias", "www.example.test", "real.example.test", {"www.example.test"}, {}},
      {"a chain of three", "a.example.test", "d.example.test",
       {"a.example.test", "b.example.test", "c.example.test"}, {}},
      {"a search domain's name", "short", "short.lan.test", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CDNSCache::RemoveAllForTesting();
    std::vector<Record> want = c.want;
    if (want.empty()) {
      std::vector<const char*> chain(c.aliases.begin(), c.aliases.end());
      if (chain.empty() || std::string(chain.front()) != c.asked) chain.insert(chain.begin(), c.asked);
      chain.push_back(c.official);
      for (std::size_t i = 0; i + 1 < chain.size(); ++i) want.push_back({chain[i], 5, chain[i + 1]});
      for (const Record& r : AddressRecords(c.official, 1, 2)) want.push_back(r);
    }
    const Bytes q = WithOpt(Query(c.asked));
    CDNSSession first;
    CompleteLookUp(first, q, c.asked, c.official, Addresses(1, 2), c.aliases);
    EXPECT_EQ(0, first.Message[3] & 0x0F);
    EXPECT_EQ(1, first.Message[11]) << "the reply's OPT record";
    EXPECT_EQ(want, Answers(first));
    DWORD cached = 0;
    EXPECT_TRUE(CDNSCache::LookupByName(c.asked, cached));
    EXPECT_EQ(0x0A000001u, cached);
    for (int round = 0; round < 2; ++round) {
      CDNSSession again;
      again.AllowAutodial = 0;
      BOOL pending = TRUE;
      const Reply r = Ask(again, q, &pending);
      EXPECT_FALSE(pending);
      EXPECT_EQ(0, r.rcode);
      EXPECT_EQ(want, Answers(again));
    }
  }
}

// A look-up that began before the hosts file changed may carry the file's
// old line: its client is answered, but the cache does not keep it.
TEST_F(DNSSessionTest, AnAnswerWhoseLookUpBeganBeforeTheHostsFileChangedIsNotCached) {
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "changed meanwhile" : "unchanged");
    CDNSCache::RemoveAllForTesting();
    const char* name = "moved.example.test";
    const Bytes q = Query(name);
    CDNSSession s;
    s.AllowAutodial = 0;
    Ask(s, q);  // a cache miss, whose look-up is then completed by hand
    if (changed) trovane::platform::AsyncResolver::NoteHostsFileChangedForTesting();
    s.QueryName = name;
    std::memcpy(s.Message, q.data(), q.size());
    FillHost(s, name, Addresses(1, 1), {});
    s.OnLookupDone(0);
    EXPECT_EQ(0, s.Message[3] & 0x0F);
    EXPECT_EQ(AddressRecords(name, 1, 1), Answers(s));
    DWORD cached = 0;
    EXPECT_EQ(!changed, CDNSCache::LookupByName(name, cached) == TRUE);
  }
}

// Owner names point back, so a name of twenty addresses fits a plain reply
// whole; a longer one keeps the whole records that fit the client's size
// (512 bytes, or what its OPT record gives) and is a complete answer
// without TC, since the proxy has no TCP to ask again over.
TEST_F(DNSSessionTest, ManyAddressesFillTheClientsReplySizeWithoutTruncation) {
  struct Case {
    int addresses;
    const char* aliased;  // the name's official name, or nullptr
    bool edns;            // the query carries an OPT record of 1,232 bytes
  };
  const Case cases[] = {
      {20, nullptr, false},  {40, nullptr, false}, {20, "the-real-name.example.test", false},
      {40, "the-real-name.example.test", false},   {40, nullptr, true},
      {100, nullptr, true},  {3000, "the-real-name.example.test", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.addresses) + (c.aliased ? " behind an alias" : "") +
                 (c.edns ? " with EDNS" : ""));
    CDNSCache::RemoveAllForTesting();
    const char* asked = "many.example.test";
    const char* official = c.aliased != nullptr ? c.aliased : asked;
    const Bytes q = c.edns ? WithOpt(Query(asked)) : Query(asked);
    const int question_end = static_cast<int>(q.size()) - (c.edns ? 11 : 0);
    const int limit = c.edns ? 1232 - 11 : CDNSSession::kPlainReplyLimit;
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round == 0 ? "the look-up" : "the cache");
      CDNSSession s;
      if (round == 0) {
        std::vector<const char*> aliases;
        if (c.aliased != nullptr) aliases.push_back(asked);
        // The platform cuts an answer to the host buffer: at most a few
        // hundred addresses arrive, more than any reply holds.
        CompleteLookUp(s, q, asked, official, Addresses(1, std::min(c.addresses, 500)), aliases);
      } else {
        s.AllowAutodial = 0;
        Ask(s, q);
      }
      // The CNAME: its owner a pointer, its target one label and a pointer
      // to the question's "example.test".
      const int cname = c.aliased != nullptr ? 2 + 10 + 1 + 13 + 2 : 0;
      const int fit = std::min(c.addresses, (limit - question_end - cname) / 16);
      EXPECT_LE(s.MessageLength, limit + (c.edns ? 11 : 0));
      const std::vector<Record> records = Answers(s);
      ASSERT_EQ(static_cast<std::size_t>(fit + (c.aliased != nullptr ? 1 : 0)), records.size());
      EXPECT_EQ(AddressRecords(official, 1, fit),
                std::vector<Record>(records.end() - fit, records.end()));
      EXPECT_EQ(0, s.Message[2] & 0x02) << "TC";
      EXPECT_EQ(c.edns ? 1 : 0, s.Message[11]) << "the OPT record answers the client's";
      if (c.addresses == 20) {
        EXPECT_EQ(20, fit);
      }
    }
  }
}

TEST(DNSSessionAliases, TheChainIsWhatFollowsTheNameAsked) {
  struct Case {
    const char* what;
    const char* asked;
    const char* official;
    std::vector<const char*> aliases;
    std::vector<std::string> chain;
  };
  const Case cases[] = {
      {"no alias", "a.test", "a.test", {}, {}},
      {"a CNAME chain", "a.test", "c.test", {"a.test", "b.test"}, {"b.test", "c.test"}},
      {"asked in another case", "A.Test", "c.test", {"a.test", "b.test"}, {"b.test", "c.test"}},
      {"a search domain made the name", "a", "a.lan", {}, {"a.lan"}},
      {"a hosts line asked by its official name", "host.lan", "host.lan", {"host"}, {}},
      {"a hosts line asked by its alias", "host", "host.lan", {"host"}, {"host.lan"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char*> aliases;
    for (const char* a : c.aliases) aliases.push_back(const_cast<char*>(a));
    aliases.push_back(nullptr);
    EXPECT_EQ(c.chain, CDNSSession::AliasChain(c.asked, c.official, aliases.data()));
  }
}

TEST_F(DNSSessionTest, LookupFailuresMapToTheirCodes) {
  struct Case {
    int error;
    int rcode;
  };
  for (const Case& c : {Case{WSAHOST_NOT_FOUND, 3}, Case{WSANO_DATA, 0}, Case{WSATRY_AGAIN, 2},
                        Case{WSANO_RECOVERY, 2}}) {
    SCOPED_TRACE(c.error);
    CDNSSession s;
    s.AllowAutodial = 0;
    const Bytes q = WithOpt(Query("gone.example.test"));
    Ask(s, q);
    std::memcpy(s.Message, q.data(), q.size());
    s.MessageLength = static_cast<int>(q.size());
    s.OnLookupDone(c.error);
    EXPECT_EQ(c.rcode, s.Message[3] & 0x0F);
    EXPECT_EQ(0, s.Message[7]);
    EXPECT_EQ(0, s.Message[11]);
    EXPECT_EQ(static_cast<int>(q.size()) - 11, s.MessageLength);
  }
}

}  // namespace
