// The NAT driver layer: the request layouts and their checks, the report
// records, the simulated driver behind a handle and its script, and the
// Linux backend's pieces (its rules in a namespace of the test's own, the
// connection-tracking events it reads).
#include "platform/os/nat_driver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "platform/os/errors.h"
#include "platform/os/handles.h"
#include "platform/os/nat_driver_nftables.h"
#include "platform/os/nat_driver_simulator.h"
#include "test_support/netns.h"
#include "test_support/temp_home.h"
#include "test_support/wait_for.h"

namespace {

using namespace trovane::platform;

std::vector<BYTE> Le32s(std::initializer_list<DWORD> values) {
  std::vector<BYTE> out;
  for (DWORD v : values) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(v >> (8 * i)));
  }
  return out;
}

DWORD Le32At(const std::vector<BYTE>& v, std::size_t at) {
  return v[at] | v[at + 1] << 8 | v[at + 2] << 16 | static_cast<DWORD>(v[at + 3]) << 24;
}

std::vector<BYTE> HandshakeRequest(DWORD address, WORD port) {
  std::vector<BYTE> in = Le32s({IOCTL_TKNAT_HANDSHAKE});
  for (int shift : {24, 16, 8, 0}) in.push_back(static_cast<BYTE>(address >> shift));
  in.push_back(static_cast<BYTE>(port >> 8));
  in.push_back(static_cast<BYTE>(port));
  for (BYTE b : {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}) in.push_back(b);
  return in;
}

// A UDP socket on 127.0.0.1 that stands for the gateway's report socket.
class ReportReceiver {
 public:
  ReportReceiver() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~ReportReceiver() { ::close(fd_); }
  WORD port() const { return port_; }
  // One datagram and its source port; empty on a time-out.
  std::vector<BYTE> Receive(WORD* from_port = nullptr) {
    std::vector<BYTE> buffer(4096);
    sockaddr_in from{};
    socklen_t n = sizeof from;
    const ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &n);
    if (got < 0) return {};
    buffer.resize(static_cast<std::size_t>(got));
    if (from_port != nullptr) *from_port = ntohs(from.sin_port);
    return buffer;
  }

 private:
  int fd_ = -1;
  WORD port_ = 0;
};

class NatDriverHandle : public ::testing::Test {
 protected:
  void SetUp() override {
    simulator_ = std::make_shared<NatDriverSimulator>();
    EnableNatDriverSimulator(simulator_);
    handle_ = OpenNatDriver("Simulated");
    ASSERT_NE(INVALID_HANDLE_VALUE, handle_);
  }
  void TearDown() override {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
    EnableNatDriverSimulator(nullptr);
  }
  BOOL Control(std::vector<BYTE> in, DWORD code, std::vector<BYTE>& out, DWORD out_size) {
    out.assign(out_size, 0xEE);
    DWORD returned = 0;
    const BOOL ok = DeviceIoControl(handle_, code, in.data(), static_cast<DWORD>(in.size()),
                                    out.data(), out_size, &returned, nullptr);
    if (ok) out.resize(returned);
    return ok;
  }

  std::shared_ptr<NatDriverSimulator> simulator_;
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

TEST_F(NatDriverHandle, RequestsOfTheWrongShapeAreRefusedWithTheirError) {
  struct Case {
    const char* what;
    DWORD code;
    std::vector<BYTE> in;
    DWORD out_size;
    DWORD error;
  } cases[] = {
      {"unknown code", 0x120044, Le32s({0x120044, 0, 0}), 8, ERROR_INVALID_PARAMETER},
      {"code field differs", IOCTL_TKNAT_DRIVER_OPTION, Le32s({IOCTL_TKNAT_ENABLE_PROTOCOL, 1, 6}),
       8, ERROR_INVALID_PARAMETER},
      {"enable too short", IOCTL_TKNAT_ENABLE_PROTOCOL, Le32s({IOCTL_TKNAT_ENABLE_PROTOCOL, 1}), 8,
       ERROR_INVALID_PARAMETER},
      {"remove too long", IOCTL_TKNAT_REMOVE_MAPPING, Le32s({IOCTL_TKNAT_REMOVE_MAPPING, 1, 2}), 12,
       ERROR_INVALID_PARAMETER},
      {"table count says more than is there", IOCTL_TKNAT_INTERFACE_TABLE,
       {0x30, 0x00, 0x12, 0x00, 0x01, 0x00}, 8, ERROR_INVALID_PARAMETER},
      {"handshake answer does not fit", IOCTL_TKNAT_HANDSHAKE, HandshakeRequest(1, 2), 8,
       ERROR_INSUFFICIENT_BUFFER},
  };
  for (const Case& c : cases) {
    std::vector<BYTE> out;
    SetLastError(0);
    EXPECT_FALSE(Control(c.in, c.code, out, c.out_size)) << c.what;
    EXPECT_EQ(c.error, GetLastError()) << c.what;
  }
  EXPECT_EQ(0, simulator_->Handshakes());
  EXPECT_TRUE(simulator_->Requests().empty()) << "nothing reached the driver";
  std::vector<BYTE> out(8);
  DWORD returned = 0;
  EXPECT_FALSE(DeviceIoControl(reinterpret_cast<HANDLE>(0x7777), IOCTL_TKNAT_REMOVE_MAPPING,
                               out.data(), 8, out.data(), 8, &returned, nullptr));
  EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
}

TEST_F(NatDriverHandle, EachRequestIsAnsweredInItsLayoutAndReportsComeFromTheDriversPort) {
  simulator_->SetVersion(3, 1);
  ReportReceiver receiver;
  std::vector<BYTE> out;
  ASSERT_TRUE(Control(HandshakeRequest(0xC0A84D01, receiver.port()), IOCTL_TKNAT_HANDSHAKE, out, 12));
  ASSERT_EQ(12u, out.size());
  EXPECT_EQ(IOCTL_TKNAT_HANDSHAKE, Le32At(out, 0));
  EXPECT_EQ(0u, Le32At(out, 4)) << "result";
  EXPECT_EQ(3, out[8] | out[9] << 8);
  EXPECT_EQ(1, out[10] | out[11] << 8);
  EXPECT_EQ(0xC0A84D01u, simulator_->LastHandshake().internal_address);
  EXPECT_EQ(receiver.port(), simulator_->LastHandshake().report_port);
  EXPECT_EQ((std::array<BYTE, 6>{0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}),
            simulator_->LastHandshake().physical_address);

  ASSERT_TRUE(Control(Le32s({IOCTL_TKNAT_ENABLE_PROTOCOL, 1, 17}), IOCTL_TKNAT_ENABLE_PROTOCOL,
                      out, 8));
  EXPECT_EQ(8u, out.size());
  ASSERT_TRUE(Control(Le32s({IOCTL_TKNAT_DRIVER_OPTION, 3, 1}), IOCTL_TKNAT_DRIVER_OPTION, out, 8));
  ASSERT_TRUE(Control(Le32s({IOCTL_TKNAT_REMOVE_MAPPING, 42}), IOCTL_TKNAT_REMOVE_MAPPING, out, 12));
  EXPECT_EQ(12u, out.size());
  NatRouteEntry route;
  route.destination = 0x0A000000;
  route.mask = 0xFF000000;
  route.interface_kind = 1;
  std::vector<BYTE> table = {0x30, 0x00, 0x12, 0x00, 0x01, 0x00};
  table.resize(6 + kNatRouteEntrySize);
  EncodeNatRouteEntry(route, table.data() + 6);
  ASSERT_TRUE(Control(table, IOCTL_TKNAT_INTERFACE_TABLE, out, 8));
  EXPECT_EQ(std::set<DWORD>{17}, simulator_->EnabledProtocols());
  EXPECT_EQ((std::map<DWORD, DWORD>{{3, 1}}), simulator_->Options());
  EXPECT_EQ(std::vector<DWORD>{42}, simulator_->RemovedMappings());
  EXPECT_EQ(std::vector<NatRouteEntry>{route}, simulator_->LastTable());

  DWORD address = 0;
  WORD source = 0;
  ASSERT_TRUE(GetNatDriverReportSource(handle_, &address, &source));
  EXPECT_EQ(0x7F000001u, address);
  ASSERT_TRUE(simulator_->ReportMappingClosed(42));
  WORD from = 0;
  EXPECT_EQ(NatMappingClosedRecord(42), receiver.Receive(&from));
  EXPECT_EQ(source, from) << "the gateway tells the driver's reports by their source port";

  CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
  EXPECT_FALSE(simulator_->IsOpen());
  EXPECT_TRUE(simulator_->EnabledProtocols().empty()) << "a closed driver translates nothing";
}

TEST(NatDriverLayout, RouteEntryAndRecordsPutEachFieldAtItsOffset) {
  NatRouteEntry e;
  e.destination = 0x0A010000;
  e.mask = 0xFFFF0000;
  e.next_hop = 0x0A010001;
  e.metric1 = 0x11223344;
  e.type = 4;
  e.interface_address = 0xC0A80001;
  e.physical_address = {1, 2, 3, 4, 5, 6};
  e.interface_kind = 2;
  BYTE wire[kNatRouteEntrySize];
  EncodeNatRouteEntry(e, wire);
  const std::vector<BYTE> want = {
      0x0A, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x0A, 0x01, 0x00, 0x01,  // network order
      0, 0, 0, 0, 0, 0,                                                         // zero
      0x44, 0x33, 0x22, 0x11, 0x04, 0x00, 0x00, 0x00,                           // little-endian
      0xC0, 0xA8, 0x00, 0x01, 1, 2, 3, 4, 5, 6, 0x02, 0x00, 0, 0, 0, 0};
  EXPECT_EQ(want, std::vector<BYTE>(wire, wire + sizeof wire));
  EXPECT_EQ(e, DecodeNatRouteEntry(wire));

  const auto added = NatNewMappingRecord(7, 6, 0xC0A80005, 1100, 0x0A010101, 80);
  ASSERT_EQ(kNatNewMappingSize, added.size());
  EXPECT_EQ(76u, Le32At(added, 0));
  EXPECT_EQ(1u, Le32At(added, 4));
  EXPECT_EQ(7u, Le32At(added, 12));
  EXPECT_EQ(6u, Le32At(added, 16));
  EXPECT_EQ((std::vector<BYTE>{0xC0, 0xA8, 0x00, 0x05, 0x04, 0x4C}),
            std::vector<BYTE>(added.begin() + 28, added.begin() + 34));
  EXPECT_EQ((std::vector<BYTE>{0x0A, 0x01, 0x01, 0x01, 0x00, 0x50}),
            std::vector<BYTE>(added.begin() + 70, added.begin() + 76));
  const auto line = NatNeedsLineRecord(0xC0A80005, 1100, 0x0A010101, 80);
  ASSERT_EQ(kNatNeedsLineSize, line.size());
  EXPECT_EQ(3u, Le32At(line, 4));
  EXPECT_EQ((std::vector<BYTE>{0xC0, 0xA8, 0x00, 0x05, 0x0A, 0x01, 0x01, 0x01, 0x04, 0x4C, 0x00,
                               0x50}),
            std::vector<BYTE>(line.begin() + 12, line.end()));
}

TEST(NatDriverKind, NamesChooseTheDriverAndNoneOrUnknownOpensNothing) {
  struct Case {
    const char* name;
    NatDriverKind kind;
  } cases[] = {{"", NatDriverKind::kNone},           {"none", NatDriverKind::kNone},
               {"SIMULATED", NatDriverKind::kSimulated}, {"nftables", NatDriverKind::kNftables},
               {"iptables", NatDriverKind::kUnknown}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.kind, ParseNatDriverKind(c.name)) << c.name;
    if (c.kind == NatDriverKind::kNone || c.kind == NatDriverKind::kUnknown) {
      EXPECT_EQ(INVALID_HANDLE_VALUE, OpenNatDriver(c.name)) << c.name;
      EXPECT_EQ(ERROR_FILE_NOT_FOUND, GetLastError()) << c.name;
    }
  }
}

TEST(NatDriverSimulatorScript, StatementsBecomeReportsAfterTheFirstTableAndErrorsNameTheirLine) {
  NatDriverSimulator simulator;
  std::string error;
  ASSERT_TRUE(simulator.LoadScript("# a comment\n"
                                   "version 3 1\n"
                                   "new 7 tcp 192.168.0.5:1100 10.1.1.1:80\n"
                                   "line 192.168.0.5:1101 10.1.1.1:80 delay=5\n"
                                   "closed 7\n"
                                   "short 2\n",
                                   &error))
      << error;
  ReportReceiver receiver;
  std::vector<BYTE> in = HandshakeRequest(0x0A4D0001, receiver.port());
  std::vector<BYTE> out(12);
  DWORD returned = 0;
  ASSERT_TRUE(simulator.Dispatch(IOCTL_TKNAT_HANDSHAKE, in.data(), 16, out.data(), 12, &returned));
  std::vector<BYTE> table = {0x30, 0x00, 0x12, 0x00, 0x00, 0x00};
  ASSERT_TRUE(simulator.Dispatch(IOCTL_TKNAT_INTERFACE_TABLE, table.data(), 6, out.data(), 8,
                                 &returned));
  EXPECT_EQ(NatNewMappingRecord(7, 6, 0xC0A80005, 1100, 0x0A010101, 80), receiver.Receive());
  EXPECT_EQ(NatNeedsLineRecord(0xC0A80005, 1101, 0x0A010101, 80), receiver.Receive());
  EXPECT_EQ(NatMappingClosedRecord(7), receiver.Receive());
  const auto cut = receiver.Receive();
  ASSERT_EQ(12u, cut.size());
  EXPECT_EQ(12u, Le32At(cut, 0));
  EXPECT_EQ(2u, Le32At(cut, 4));

  struct Bad {
    const char* text;
    const char* error;
  } bad[] = {
      {"new 1 tcp 1.2.3.4 5.6.7.8:80\n", "line 1: expected: new ID PROTOCOL"},
      {"version 3\n", "line 1: unknown statement 'version'"},
      {"\nclosed x\n", "line 2: expected: closed ID"},
      {"line 1.2.3.4:70000 5.6.7.8:1\n", "line 1: expected: line"},
      {"closed 1 delay=soon\n", "line 1: bad delay"},
      {"flood\n", "line 1: unknown statement 'flood'"},
  };
  for (const Bad& b : bad) {
    NatDriverSimulator other;
    EXPECT_FALSE(other.LoadScript(b.text, &error)) << b.text;
    EXPECT_EQ(0u, error.find(b.error)) << error;
  }
}

TEST(NatDriverSimulatorScript, HomeFolderFileMakesTheSimulatedDriverTheDefaultAndLogsRequests) {
  trovane::test_support::TempHome home;
  EXPECT_EQ("", DefaultNatDriverName()) << "by default no driver, no firewall touched";
  std::ofstream(home.path() + "/" + kNatSimulatorFile) << "version 3 2\n";
  EXPECT_EQ("simulated", DefaultNatDriverName());
  HANDLE handle = OpenNatDriver("simulated");
  ASSERT_NE(INVALID_HANDLE_VALUE, handle);
  std::vector<BYTE> in = HandshakeRequest(0x0A4D0001, 4321);
  std::vector<BYTE> out(12);
  DWORD returned = 0;
  ASSERT_TRUE(DeviceIoControl(handle, IOCTL_TKNAT_HANDSHAKE, in.data(), 16, out.data(), 12,
                              &returned, nullptr));
  EXPECT_EQ(2, out[10]) << "the script's version";
  CloseHandle(handle);
  std::ifstream log(home.path() + "/" + kNatSimulatorLog);
  std::string first, second;
  std::getline(log, first);
  std::getline(log, second);
  EXPECT_EQ("handshake 10.77.0.1 port 4321", first);
  EXPECT_EQ("close", second);

  std::ofstream(home.path() + "/" + kNatSimulatorFile) << "bogus\n";
  EXPECT_EQ(INVALID_HANDLE_VALUE, OpenNatDriver("simulated")) << "a broken script opens nothing";
}

// ---- the Linux backend ----

void PutAttr(std::vector<BYTE>& m, unsigned short type, const void* data, std::size_t n) {
  nlattr head{static_cast<__u16>(NLA_HDRLEN + n), type};
  const BYTE* h = reinterpret_cast<const BYTE*>(&head);
  m.insert(m.end(), h, h + sizeof head);
  const BYTE* d = static_cast<const BYTE*>(data);
  m.insert(m.end(), d, d + n);
  m.resize(NLA_ALIGN(m.size()));
}

// A nested attribute around what `fill` appends.
template <class F>
void PutNest(std::vector<BYTE>& m, unsigned short type, F fill) {
  const std::size_t at = m.size();
  m.resize(at + NLA_HDRLEN);
  fill(m);
  nlattr head{static_cast<__u16>(m.size() - at), static_cast<__u16>(type | NLA_F_NESTED)};
  std::memcpy(m.data() + at, &head, sizeof head);
}

std::vector<BYTE> ConntrackMessage(int type, int family, DWORD id, DWORD src, DWORD dst,
                                   WORD sport, WORD dport, BYTE protocol, DWORD status) {
  std::vector<BYTE> m(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(nfgenmsg)));
  PutNest(m, CTA_TUPLE_ORIG, [&](std::vector<BYTE>& t) {
    PutNest(t, CTA_TUPLE_IP, [&](std::vector<BYTE>& ip) {
      const DWORD s = htonl(src), d = htonl(dst);
      PutAttr(ip, CTA_IP_V4_SRC, &s, 4);
      PutAttr(ip, CTA_IP_V4_DST, &d, 4);
    });
    PutNest(t, CTA_TUPLE_PROTO, [&](std::vector<BYTE>& p) {
      PutAttr(p, CTA_PROTO_NUM, &protocol, 1);
      const WORD s = htons(sport), d = htons(dport);
      PutAttr(p, CTA_PROTO_SRC_PORT, &s, 2);
      PutAttr(p, CTA_PROTO_DST_PORT, &d, 2);
    });
  });
  const DWORD st = htonl(status), i = htonl(id);
  PutAttr(m, CTA_STATUS, &st, 4);
  PutAttr(m, CTA_ID, &i, 4);
  nlmsghdr head{};
  head.nlmsg_len = static_cast<__u32>(m.size());
  head.nlmsg_type = static_cast<__u16>((NFNL_SUBSYS_CTNETLINK << 8) | type);
  std::memcpy(m.data(), &head, sizeof head);
  nfgenmsg g{};
  g.nfgen_family = static_cast<__u8>(family);
  std::memcpy(m.data() + NLMSG_HDRLEN, &g, sizeof g);
  return m;
}

TEST(NatDriverNftables, ConntrackEventsAreReadWithTheirTupleAndTranslation) {
  ConntrackEvent e;
  auto added = ConntrackMessage(IPCTNL_MSG_CT_NEW, AF_INET, 0xDEADBEEF, 0x0A580002, 0xC6336402,
                                40000, 8080, IPPROTO_TCP, IPS_SRC_NAT | IPS_CONFIRMED);
  ASSERT_TRUE(ParseConntrackEvent(added.data(), added.size(), e));
  EXPECT_TRUE(e.is_new);
  EXPECT_EQ(0xDEADBEEFu, e.id);
  EXPECT_EQ(6u, e.protocol);
  EXPECT_EQ(0x0A580002u, e.source);
  EXPECT_EQ(0xC6336402u, e.destination);
  EXPECT_EQ(40000, e.source_port);
  EXPECT_EQ(8080, e.destination_port);
  EXPECT_TRUE(e.source_translated);

  auto gone = ConntrackMessage(IPCTNL_MSG_CT_DELETE, AF_INET, 5, 1, 2, 3, 4, IPPROTO_UDP, 0);
  ASSERT_TRUE(ParseConntrackEvent(gone.data(), gone.size(), e));
  EXPECT_FALSE(e.is_new);
  EXPECT_FALSE(e.source_translated);

  auto v6 = ConntrackMessage(IPCTNL_MSG_CT_NEW, AF_INET6, 5, 1, 2, 3, 4, IPPROTO_UDP, 0);
  EXPECT_FALSE(ParseConntrackEvent(v6.data(), v6.size(), e)) << "IPv4 only";
  auto cut = added;
  cut.resize(cut.size() - 6);
  reinterpret_cast<nlmsghdr*>(cut.data())->nlmsg_len = static_cast<__u32>(cut.size());
  EXPECT_FALSE(ParseConntrackEvent(cut.data(), cut.size(), e)) << "an attribute cut short";
  EXPECT_FALSE(ParseConntrackEvent(added.data(), 10, e));
}

TEST(NatDriverNftables, ScriptReplacesTheTableAndMasqueradesOnlyWhatIsAsked) {
  const std::string empty = NftablesNatScript(0, 32, {}, {});
  EXPECT_EQ("table ip trovane_nat {}\ndelete table ip trovane_nat\ntable ip trovane_nat {\n}\n", empty);
  const std::string script = NftablesNatScript(0x0A580000, 24, {"wan0", "ppp0"}, {1, 6, 17});
  EXPECT_NE(std::string::npos,
            script.find("ip saddr 10.88.0.0/24 oifname { \"wan0\", \"ppp0\" } meta l4proto { 1, 6, "
                        "17 } masquerade"))
      << script;
  EXPECT_EQ(empty, NftablesNatScript(0x0A580000, 24, {"wan0"}, {})) << "no protocol, no rule";
}

TEST(NatDriverNftables, TranslatedFtpControlConnectionsGetTheKernelsFtpHelper) {
  const std::string helper = "ct helper set \"ftp-standard\"";
  const std::string tcp = NftablesNatScript(0x0A580000, 24, {"wan0"}, {6, 17});
  EXPECT_NE(std::string::npos, tcp.find("type \"ftp\" protocol tcp")) << tcp;
  EXPECT_NE(std::string::npos, tcp.find("ip saddr 10.88.0.0/24 tcp dport 21 " + helper)) << tcp;
  EXPECT_EQ(std::string::npos, NftablesNatScript(0x0A580000, 24, {"wan0"}, {1, 17}).find(helper))
      << "no TCP, no FTP";
  EXPECT_EQ(std::string::npos,
            NftablesNatScript(0x0A580000, 24, {"wan0"}, {6}, false).find("ct helper"))
      << "a kernel without the helper gets the masquerade alone";
}

std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  ::pclose(p);
  return out;
}

TEST(NatDriverNftables, RulesFollowTheTableInANamespaceAndGoWithTheDriver) {
  if (::geteuid() != 0) GTEST_SKIP() << "the nftables driver needs root";
  if (Shell("command -v nft").empty()) GTEST_SKIP() << "needs nft to look at the rules";
  std::string why;
  bool ran = trovane::test_support::NetnsThread::Run(
      [&] {
        using trovane::test_support::NetnsThread;
        ASSERT_EQ(0, NetnsThread::Shell("ip link add lan0 type veth peer name lan1 && "
                                        "ip addr add 10.88.0.1/24 dev lan0 && ip link set lan0 up && "
                                        "ip link add wan0 type veth peer name wan1 && "
                                        "ip addr add 198.51.100.1/24 dev wan0 && ip link set wan0 up"));
        HANDLE handle = OpenNatDriver("nftables");
        if (handle == INVALID_HANDLE_VALUE) {
          why = "nftables driver did not open: error " + std::to_string(GetLastError());
          return;
        }
        EXPECT_NE(std::string::npos, Shell("nft list tables").find("trovane_nat"));
        auto send = [&](std::vector<BYTE> in, DWORD code, DWORD out_size) {
          std::vector<BYTE> out(out_size);
          DWORD returned = 0;
          EXPECT_TRUE(DeviceIoControl(handle, code, in.data(), static_cast<DWORD>(in.size()),
                                      out.data(), out_size, &returned, nullptr));
          return Le32At(out, 4);
        };
        EXPECT_EQ(0u, send(HandshakeRequest(0x0A580001, 4000), IOCTL_TKNAT_HANDSHAKE, 12));
        for (DWORD p : {1u, 6u, 17u}) {
          EXPECT_EQ(0u, send(Le32s({IOCTL_TKNAT_ENABLE_PROTOCOL, 1, p}), IOCTL_TKNAT_ENABLE_PROTOCOL, 8));
        }
        NatRouteEntry lan, wan;
        lan.destination = 0x0A580000;
        lan.mask = 0xFFFFFF00;
        lan.interface_address = 0x0A580001;
        lan.interface_kind = 1;
        wan.destination = 0xC6336400;
        wan.mask = 0xFFFFFF00;
        wan.interface_address = 0xC6336401;
        wan.interface_kind = 2;
        std::vector<BYTE> table = {0x30, 0x00, 0x12, 0x00, 0x02, 0x00};
        table.resize(6 + 2 * kNatRouteEntrySize);
        EncodeNatRouteEntry(lan, table.data() + 6);
        EncodeNatRouteEntry(wan, table.data() + 6 + kNatRouteEntrySize);
        EXPECT_EQ(0u, send(table, IOCTL_TKNAT_INTERFACE_TABLE, 8));
        const std::string rules = Shell("nft list table ip trovane_nat");
        EXPECT_NE(std::string::npos, rules.find("ip saddr 10.88.0.0/24 oifname \"wan0\"")) << rules;
        EXPECT_NE(std::string::npos, rules.find("masquerade")) << rules;
        EXPECT_EQ(std::string::npos, rules.find("lan0")) << "a private interface is no way out";
        CloseHandle(handle);
        EXPECT_EQ(std::string::npos, Shell("nft list tables").find("trovane_nat"))
            << "the driver's table goes with it";
      },
      &why);
  if (!ran) GTEST_SKIP() << why;
  EXPECT_EQ("", why);
}

}  // namespace
