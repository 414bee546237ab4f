#include <gtest/gtest.h>

#include <string>

#include "proxies/streaming/realaudio_messages.h"
#include "proxies/streaming/vdolive_messages.h"
#include "proxies/streaming/wire_fields.h"
#include "proxies/streaming/xdma_datagram.h"

namespace {

std::string BE32(std::uint32_t v) {
  std::string s(4, '\0');
  WriteBE32(s, 0, v);
  return s;
}

std::string VDOString(const std::string& text) {
  return BE32(static_cast<std::uint32_t>(text.size())) + text +
         std::string((4 - text.size() % 4) % 4, '\0');
}

std::string VDOMessage(std::uint32_t type, const std::string& fields) {
  return BE32(static_cast<std::uint32_t>(fields.size() + 4)) + BE32(type) + fields;
}

TEST(RealAudioMessages, ControlLengthsMustSuitTheirCommand) {
  const struct {
    int command;
    std::size_t length;
    bool valid;
  } cases[] = {
      {realaudio::kConnect, 1, true},          {realaudio::kConnect, 0, false},
      {realaudio::kHello, 2, true},            {realaudio::kHello, 3, false},
      {realaudio::kServer, 1, true},           {realaudio::kServer, 256, true},
      {realaudio::kServer, 257, false},        {realaudio::kServerPort, 3, true},
      {realaudio::kServerPort, 2, false},      {realaudio::kClientPortOffset, 4, false},
      {realaudio::kTCPMode, 2, true},          {realaudio::kTCPMode, 1, false},
      {realaudio::kPlayerStatus, 256, true},   {realaudio::kPlayerStatus, 300, false},
      {9, 40, true},                           {9, 257, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(realaudio::IsControlLengthValid(c.command, c.length), c.valid)
        << c.command << " " << c.length;
  }
}

TEST(RealAudioMessages, StatusReplyIsLengthSixCodeAndText) {
  EXPECT_EQ(realaudio::BuildStatusReply(0, "Connected OK"),
            std::string("\x00\x0e\x06\x00", 4) + "Connected OK");
  EXPECT_EQ(realaudio::BuildStatusReply(2, "Bad Info Passed").size(), 4u + 15u);
}

TEST(RealAudioMessages, OnlyOEightTypeSevenAcceptsRobustUDP) {
  const struct {
    const char* bytes;
    bool accepts;
  } cases[] = {
      {"O\x08\x00\x07\x12\x34\0\0\0\0", true},
      {"N\x08\x00\x07\x12\x34\0\0\0\0", false},
      {"O\x09\x00\x07\x12\x34\0\0\0\0", false},
      {"O\x08\x00\x06\x12\x34\0\0\0\0", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(realaudio::IsRobustUDPAcceptance(reinterpret_cast<const unsigned char*>(c.bytes)),
              c.accepts);
  }
}

TEST(VDOLiveMessages, ProxyRequestStringsArePaddedToFourBytes) {
  // A server name of 5 bytes is followed by 3 zero bytes.
  const std::string message =
      VDOMessage(vdolive::kProxyRequest, BE32(7000) + VDOString("vhost") + BE32(1) + "f");
  EXPECT_EQ(message.substr(16, 8), std::string("vhost\0\0\0", 8));
  vdolive::ProxyRequest r;
  ASSERT_TRUE(vdolive::ParseProxyRequest(message, r));
  EXPECT_EQ(r.port, 7000u);
  EXPECT_EQ(r.server, "vhost");
  EXPECT_EQ(r.file, "f");
}

TEST(VDOLiveMessages, FieldsPastTheMessageEndAreMalformed) {
  const std::string cases[] = {
      VDOMessage(vdolive::kProxyRequest, BE32(80)),                               // no name
      VDOMessage(vdolive::kProxyRequest, BE32(80) + BE32(9) + "abc"),             // name too long
      VDOMessage(vdolive::kProxyRequest, BE32(80) + VDOString("host")),           // no file
      VDOMessage(vdolive::kProxyRequest, BE32(80) + VDOString("host") + BE32(5)),  // file too long
      VDOMessage(vdolive::kProxyRequest, BE32(80) + BE32(0xFFFFFFFF)),            // huge length
  };
  for (const std::string& message : cases) {
    vdolive::ProxyRequest r;
    EXPECT_FALSE(vdolive::ParseProxyRequest(message, r)) << message.size();
  }
}

TEST(VDOLiveMessages, PortRequestPortIsTheThirdValueAfterItsString) {
  const std::string message =
      VDOMessage(vdolive::kPortRequest, VDOString("clip") + BE32(1) + BE32(2) + BE32(4000));
  std::string text;
  std::size_t at = 0;
  ASSERT_TRUE(vdolive::FindAnnouncedPort(message, text, at));
  EXPECT_EQ(text, "clip");
  EXPECT_EQ(ReadBE32(message, at), 4000u);
  // One value short: the port lies past the end.
  const std::string short_message =
      VDOMessage(vdolive::kPortRequest, VDOString("clip") + BE32(1) + BE32(2));
  EXPECT_FALSE(vdolive::FindAnnouncedPort(short_message, text, at));
}

TEST(VDOLiveMessages, LengthMustHoldTheTypeAndFitTheBuffer) {
  EXPECT_FALSE(vdolive::IsLengthValid(3));
  EXPECT_TRUE(vdolive::IsLengthValid(4));
  EXPECT_TRUE(vdolive::IsLengthValid(2044));
  EXPECT_FALSE(vdolive::IsLengthValid(2045));
}

TEST(VDOLiveMessages, StreamStartNeedsVDOLiveAndThePort) {
  EXPECT_TRUE(vdolive::IsStreamStart(VDOMessage(1, std::string("VDO Live") + BE32(9))));
  EXPECT_FALSE(vdolive::IsStreamStart(VDOMessage(1, std::string("VDO Dead") + BE32(9))));
  EXPECT_FALSE(vdolive::IsStreamStart(VDOMessage(1, std::string("VDO Live"))));
}

TEST(XDMADatagram, TargetPortDropsALastDigitFour) {
  const struct {
    std::uint32_t named;
    std::uint32_t target;
  } cases[] = {{8004, 800}, {8000, 8000}, {7004, 700}, {4, 0}, {44, 4}, {1000, 1000}, {65534, 6553}};
  for (const auto& c : cases) EXPECT_EQ(xdma::TargetPort(c.named), c.target) << c.named;
}

TEST(XDMADatagram, TooShortOrUnterminatedDatagramsAreMalformed) {
  std::string named(52, 'x');
  named[0] = 'X';
  const struct {
    std::string bytes;
    bool needs_name;
    bool well_formed;
  } cases[] = {
      {std::string(9, 'D'), false, false},
      {std::string(10, 'D'), false, true},
      {named + "f", true, false},                 // no NUL after the name
      {named + std::string("f\0", 2), true, true},
      {named, true, false},                       // no name at all
      {named + "f", false, true},                 // a later datagram's name is not read
      {std::string(10, 'R'), true, true},         // only 'X' carries a name
  };
  for (const auto& c : cases) {
    EXPECT_EQ(xdma::IsWellFormed(c.bytes.data(), c.bytes.size(), c.needs_name), c.well_formed)
        << c.bytes.size();
  }
  const std::string with_name = named + std::string("clip\0rest", 9);
  EXPECT_EQ(xdma::FileName(with_name.data(), with_name.size()), "clip");
}

}  // namespace
