#include "netservices/redirector/wrp_protocol.h"

#include <gtest/gtest.h>

#include <cstring>

#include "foundation/ipv4_address.h"

namespace {

struct LameCase {
  const char* destination;
  const char* client;
  BOOL redirect_private;
  BOOL forced;
  BOOL lame;
};

TEST(WRPConnect, IsSentBackToTheClientForItsOwnNetworkAndLoopback) {
  const LameCase cases[] = {
      {"127.0.0.1", "192.168.1.5", TRUE, TRUE, TRUE},        // loopback even when forced
      {"127.0.0.1", "192.168.1.5", TRUE, FALSE, TRUE},
      {"127.0.0.2", "192.168.1.5", TRUE, TRUE, TRUE},        // all of 127/8
      {"0.0.0.0", "192.168.1.5", TRUE, FALSE, TRUE},         // 0/8 is the same machine
      {"0.0.0.0", "192.168.1.5", FALSE, TRUE, TRUE},
      {"0.1.2.3", "192.168.1.5", TRUE, TRUE, TRUE},
      {"192.168.1.9", "192.168.1.5", TRUE, FALSE, TRUE},     // the client's class C
      {"192.168.1.9", "192.168.1.5", TRUE, TRUE, FALSE},     // ... unless forced
      {"192.168.2.9", "192.168.1.5", TRUE, FALSE, FALSE},    // another class C, private allowed
      {"192.168.2.9", "192.168.1.5", FALSE, FALSE, TRUE},    // every private one while not
      {"10.9.9.9", "192.168.1.5", FALSE, TRUE, FALSE},
      {"172.20.0.1", "192.168.1.5", FALSE, FALSE, TRUE},
      {"10.200.0.1", "10.1.1.1", TRUE, FALSE, TRUE},         // class A: the whole 10/8
      {"198.51.100.7", "192.168.1.5", FALSE, FALSE, FALSE},  // the Internet
      {"198.51.100.7", "198.51.100.9", FALSE, FALSE, TRUE},  // a public client's own network
  };
  for (const LameCase& c : cases) {
    EXPECT_EQ(c.lame, wrp::IsLameConnect(ParseDottedQuad(c.destination), ParseDottedQuad(c.client),
                                         c.redirect_private, c.forced))
        << c.destination << " from " << c.client << " private " << c.redirect_private
        << " forced " << c.forced;
  }
}

TEST(WRPRelayHeader, HandleComesLittleEndianAndGoesBigEndianAddressAndPortInNetworkOrder) {
  const BYTE from_client[10] = {0x34, 0x12, 0, 0, 198, 51, 100, 7, 0x1F, 0x90};
  const wrp::RelayHeader in = wrp::ReadRelayHeader(from_client);
  EXPECT_EQ(in.socket, 0x1234u);
  EXPECT_EQ(in.address, ParseDottedQuad("198.51.100.7"));
  EXPECT_EQ(in.port, 8080);

  BYTE to_client[10] = {};
  wrp::WriteRelayHeader(to_client, in);
  const BYTE expected[10] = {0, 0, 0x12, 0x34, 198, 51, 100, 7, 0x1F, 0x90};
  EXPECT_EQ(0, std::memcmp(to_client, expected, sizeof expected));
}

TEST(WRPSocketOptionText, NamesEachOptionWithItsValue) {
  const struct {
    int option;
    DWORD value;
    const char* text;
  } cases[] = {
      {1, 1, "TCP_NODELAY ON"},        {2, 0, "SO_ACCEPTCONN OFF"},
      {4, 7, "SO_REUSEADDR ON"},       {8, 0, "SO_KEEPALIVE OFF"},
      {16, 1, "SO_DONTROUTE ON"},      {32, 1, "SO_BROADCAST ON"},
      {256, 0, "SO_OOBINLINE OFF"},    {-129, 1, "SO_DONTLINGER ON"},
      {128, 99, "SO_LINGER"},          {4097, 8192, "SO_SNDBUF 8192"},
      {4098, 4096, "SO_RCVBUF 4096"},  {4099, 1, "SO_SNDLOWAT 1"},
      {4100, 2, "SO_RCVLOWAT 2"},      {4101, 1500, "SO_SNDTIMEO 1500"},
      {4102, 30000, "SO_RCVTIMEO 30000"}, {4103, 0, "SO_ERROR 0"},
      {4104, 1, "SO_TYPE 1"},          {0x4242, 5, "UNKNOWN OPTION 4242 VALUE 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wrp::GetSocketOptionText(c.option, c.value), c.text) << c.option;
  }
}

}  // namespace
