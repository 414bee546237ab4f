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
#include "platform/os/host_lookup.h"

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
    EXPECT_EQ(0, r.ar);
    // Header, question, one A record with the name in label form.
    const int record = static_cast<int>(CDNSSession::EncodeName("host.example").size()) + 14;
    ASSERT_EQ(static_cast<int>(plain.size()) + record, r.length);
    EXPECT_EQ(0, std::memcmp(session_.Message + 12, plain.data() + 12, plain.size() - 12));
    const unsigned char* rdata = session_.Message + r.length - 4;
    EXPECT_EQ(Bytes({10, 0, 0, 5}), Bytes(rdata, rdata + 4));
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
  const Case cases[] = {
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
void FillHost(CDNSSession& s, const char* official, const std::vector<DWORD>& addresses) {
  auto* host = reinterpret_cast<HOSTENT*>(s.HostBuffer);
  char* at = s.HostBuffer + sizeof(HOSTENT);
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
  host->h_aliases = nullptr;
  host->h_addrtype = AF_INET;
  host->h_length = 4;
  host->h_addr_list = list;
}

TEST_F(DNSSessionTest, AnAliasAnswersWithACnameThenTheAddressesAndIsCached) {
  const Bytes q = WithOpt(Query("www.example.test"));
  // The question end is learnt by ProcessQuery: a cache miss that cannot
  // start a look-up (no callback window), then the completion.
  CDNSSession s;
  s.AllowAutodial = 0;
  Ask(s, q);
  s.QueryName = "www.example.test";
  std::memcpy(s.Message, q.data(), q.size());
  FillHost(s, "real.example.test", {htonl(0x0A000001), htonl(0x0A000002)});
  s.OnLookupDone(0);
  const unsigned char* m = s.Message;
  EXPECT_EQ(0, m[3] & 0x0F);
  EXPECT_EQ(3, (m[6] << 8) | m[7]);
  EXPECT_EQ(0, m[11]);
  const int question_end = static_cast<int>(q.size()) - 11;
  const std::string query_name = CDNSSession::EncodeName("www.example.test");
  const std::string official = CDNSSession::EncodeName("real.example.test");
  int at = question_end;
  EXPECT_EQ(0, std::memcmp(m + at, query_name.data(), query_name.size()));
  at += static_cast<int>(query_name.size());
  EXPECT_EQ(5, (m[at] << 8) | m[at + 1]);  // CNAME
  EXPECT_EQ(static_cast<int>(official.size()), (m[at + 8] << 8) | m[at + 9]);
  EXPECT_EQ(0, std::memcmp(m + at + 10, official.data(), official.size()));
  at += 10 + static_cast<int>(official.size());
  for (int address : {1, 2}) {
    EXPECT_EQ(0, std::memcmp(m + at, official.data(), official.size()));
    at += static_cast<int>(official.size());
    EXPECT_EQ(1, (m[at] << 8) | m[at + 1]);
    EXPECT_EQ(address, m[at + 13]);
    at += 14;
  }
  EXPECT_EQ(at, s.MessageLength);
  DWORD cached = 0;
  EXPECT_TRUE(CDNSCache::LookupByName("www.example.test", cached));
  EXPECT_EQ(0x0A000001u, cached);
}

TEST_F(DNSSessionTest, EveryAddressOfALookedUpNameIsAnsweredFromTheCacheToo) {
  const Bytes q = Query("multi.example.test");
  CDNSSession s;
  s.AllowAutodial = 0;
  Ask(s, q);
  s.QueryName = "multi.example.test";
  std::memcpy(s.Message, q.data(), q.size());
  FillHost(s, "multi.example.test", {htonl(0x0A000001), htonl(0x0A000002)});
  s.OnLookupDone(0);
  ASSERT_EQ(2, s.Message[7]);
  // Asked again, the cache answers: both addresses, in their order (each
  // record names its owner in full).
  for (int round = 0; round < 2; ++round) {
    CDNSSession again;
    again.AllowAutodial = 0;
    BOOL pending = TRUE;
    const Reply r = Ask(again, q, &pending);
    EXPECT_FALSE(pending);
    EXPECT_EQ(0, r.rcode);
    ASSERT_EQ(2, r.an);
    const int record = static_cast<int>(CDNSSession::EncodeName("multi.example.test").size()) + 14;
    EXPECT_EQ(Bytes({10, 0, 0, 1}), Bytes(again.Message + r.length - record - 4,
                                          again.Message + r.length - record));
    EXPECT_EQ(Bytes({10, 0, 0, 2}), Bytes(again.Message + r.length - 4,
                                          again.Message + r.length));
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
