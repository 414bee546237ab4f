#include "netservices/dhcp/dhcp_message.h"

#include <gtest/gtest.h>

#include "foundation/ipv4_address.h"
#include "netservices/dhcp/dhcp_test_util.h"

namespace {

using dhcp_testing::MessageBuilder;

TEST(DHCPMessage, AMessageShorterThan241BytesIsDroppedUnread) {
  MessageBuilder builder(dhcp_wire::kDiscover);
  std::vector<BYTE> packet = builder.Build();
  CDhcpRequest request;
  EXPECT_FALSE(ParseDhcpRequest(packet.data(), 240, request));
  EXPECT_EQ(0, request.message_type);
  EXPECT_TRUE(ParseDhcpRequest(packet.data(), 243, request));
  EXPECT_EQ(dhcp_wire::kDiscover, request.message_type);
}

TEST(DHCPMessage, OptionsOfAWrongLengthAreIgnoredAndAnOverrunEndsTheWalk) {
  MessageBuilder builder(0);
  builder.Option(53, {3, 3})                  // type with two bytes: ignored
      .Option(50, {10, 0, 0})                 // requested address of three: ignored
      .Option(54, {10, 0, 0, 1, 0})           // server id of five: ignored
      .Option(53, {1})
      .Raw({55, 200, 1, 3});                  // runs past the end
  std::vector<BYTE> packet = builder.Build();
  CDhcpRequest request;
  ASSERT_TRUE(ParseDhcpRequest(packet.data(), builder.length, request));
  EXPECT_EQ(1, request.message_type);
  EXPECT_EQ(0u, request.requested);
  EXPECT_FALSE(request.has_server_id);
  EXPECT_TRUE(request.requested_options.empty());
}

TEST(DHCPMessage, AHugeHardwareLengthReadsSixteenBytesOnly) {
  MessageBuilder builder(dhcp_wire::kDiscover, std::vector<BYTE>(16, 0xAB));
  std::vector<BYTE> packet = builder.Build();
  packet[2] = 255;
  CDhcpRequest request;
  ASSERT_TRUE(ParseDhcpRequest(packet.data(), builder.length, request));
  EXPECT_EQ(std::string(32, 'A').replace(1, 1, "B").size(), request.hardware.size());
  EXPECT_EQ("ABABABABABABABABABABABABABABABAB", request.hardware);
}

TEST(DHCPMessage, HostNamesAreCheckedBeforeTheyAreKept) {
  struct Case {
    std::string name;
    std::string kept;
  } cases[] = {
      {"alpha", "alpha"},
      {"pc-7.home", "pc-7.home"},
      {std::string("pc\0junk", 7), "pc"},
      {"a b", ""},
      {"x;rm", ""},
      {"-%s%n", ""},
      {std::string(63, 'a'), std::string(63, 'a')},
      {std::string(64, 'a'), ""},
      {"a..b", ""},
      {"\x1b[2J", ""},
  };
  for (const Case& c : cases) {
    MessageBuilder builder(dhcp_wire::kDiscover);
    builder.Name(c.name);
    std::vector<BYTE> packet = builder.Build();
    CDhcpRequest request;
    ASSERT_TRUE(ParseDhcpRequest(packet.data(), builder.length, request));
    EXPECT_EQ(c.kept, request.host_name) << c.name;
  }
  // Five bytes followed directly by option 55.
  MessageBuilder builder(dhcp_wire::kDiscover);
  builder.Name("abcde").Option(55, {1, 3});
  std::vector<BYTE> packet = builder.Build();
  CDhcpRequest request;
  ASSERT_TRUE(ParseDhcpRequest(packet.data(), builder.length, request));
  EXPECT_EQ("abcde", request.host_name);
  EXPECT_EQ((std::vector<BYTE>{1, 3}), request.requested_options);
}

TEST(DHCPMessage, OptionsThatDoNotFitMoveIntoFileThenSnameBehindAnOverload) {
  std::vector<BYTE> packet(1024, 0);
  CDHCPReplyBuilder reply(packet.data());
  reply.ClearOptions();
  std::vector<BYTE> big(200, 7);
  reply.AddOption(43, 200, big.data());       // options area: 105 bytes left
  reply.AddOption(60, 101, big.data());       // 101 + 5 > 105: into file
  EXPECT_EQ(52, packet[240 + 202]);
  EXPECT_EQ(1, packet[240 + 204]);
  EXPECT_EQ(60, packet[108]);
  reply.AddOption(61, 60, big.data());        // file has 25 left: into sname
  EXPECT_EQ(3, packet[240 + 204]);
  EXPECT_EQ(61, packet[44]);
  reply.AddOption(62, 10, big.data());        // sname has 1 left: dropped
  EXPECT_EQ(255, packet[44 + 62]);
  reply.AddOption(43, 1, big.data());         // written already: not again
  EXPECT_TRUE(reply.HasOption(43));
}

TEST(DHCPMessage, AnOptionThatFitsNowhereIsTheOnlyOneDropped) {
  struct Case {
    const char* what;
    int first;     // length of the option that fills the options area
    int huge;      // the option that fits no area
    int overload;  // option 52's value afterwards, 0 for none
  } cases[] = {
      {"too long for the file field, options area still open", 200, 130, 0},
      {"too long for sname, in the file field", 250, 70, 1},
  };
  for (const Case& c : cases) {
    std::vector<BYTE> packet(1024, 0);
    CDHCPReplyBuilder reply(packet.data());
    reply.ClearOptions();
    std::vector<BYTE> bytes(255, 7);
    reply.AddOption(43, static_cast<BYTE>(c.first), bytes.data());
    if (c.overload == 1) reply.AddOption(44, 60, bytes.data());  // into the file field
    reply.AddOption(60, static_cast<BYTE>(c.huge), bytes.data());
    EXPECT_FALSE(packet[44] == 60 || packet[108] == 60) << c.what;
    // The next small option goes where there is room, and the areas
    // already in use stay as they were.
    reply.AddOption(61, 4, bytes.data());
    const int overload_at = 240 + 2 + c.first + 2;
    if (c.overload == 0) {
      EXPECT_EQ(61, packet[240 + 2 + c.first]) << c.what;
    } else {
      EXPECT_EQ(c.overload, packet[overload_at]) << c.what << ": sname stays unused";
      EXPECT_EQ(44, packet[108]) << c.what;
      EXPECT_EQ(61, packet[108 + 62]) << c.what;
      EXPECT_EQ(0, packet[44]) << c.what;
    }
  }
}

}  // namespace
