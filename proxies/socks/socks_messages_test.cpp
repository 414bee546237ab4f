// The SOCKS wire messages: whole, partial and malformed, as a client's
// bytes may arrive.
#include "proxies/socks/socks_messages.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/os/errors.h"

namespace {

using socks::Parse;

std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

struct MessageCase {
  const char* name;
  std::string bytes;
  Parse expected;
  std::size_t used;  // when complete
};

class GreetingTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(GreetingTest, TellsWholeFromPartialFromForeign) {
  const MessageCase& c = GetParam();
  socks::Greeting greeting;
  std::size_t used = 0;
  EXPECT_EQ(c.expected, socks::ParseGreeting(c.bytes, greeting, used));
  if (c.expected == Parse::kComplete) {
    EXPECT_EQ(c.used, used);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GreetingTest,
    ::testing::Values(MessageCase{"Empty", "", Parse::kIncomplete, 0},
                      MessageCase{"VersionOnly", Bytes({5}), Parse::kIncomplete, 0},
                      MessageCase{"MethodsMissing", Bytes({5, 2, 0}), Parse::kIncomplete, 0},
                      MessageCase{"Whole", Bytes({5, 2, 0, 2}), Parse::kComplete, 4},
                      // The request that follows in the same packet is left.
                      MessageCase{"WithRequestBehind", Bytes({5, 1, 0, 5, 1, 0}), Parse::kComplete,
                                  3},
                      MessageCase{"NoMethods", Bytes({5, 0}), Parse::kComplete, 2},
                      MessageCase{"NotVersion5", Bytes({4, 1, 0}), Parse::kMalformed, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

class RequestTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(RequestTest, CountsTheAddressItNames) {
  const MessageCase& c = GetParam();
  socks::Request request;
  std::size_t used = 0;
  EXPECT_EQ(c.expected, socks::ParseSocks5Request(c.bytes, request, used));
  if (c.expected == Parse::kComplete) {
    EXPECT_EQ(c.used, used);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestTest,
    ::testing::Values(
        MessageCase{"IPv4", Bytes({5, 1, 0, 1, 10, 0, 0, 1, 0, 80}), Parse::kComplete, 10},
        MessageCase{"IPv4PortMissing", Bytes({5, 1, 0, 1, 10, 0, 0, 1, 0}), Parse::kIncomplete, 0},
        MessageCase{"Name", Bytes({5, 1, 0, 3, 3, 'a', '.', 'b', 1, 187}), Parse::kComplete, 10},
        MessageCase{"NameCut", Bytes({5, 1, 0, 3, 9, 'a', '.', 'b'}), Parse::kIncomplete, 0},
        MessageCase{"EmptyName", Bytes({5, 1, 0, 3, 0, 0, 80}), Parse::kMalformed, 0},
        MessageCase{"NameWithNul", Bytes({5, 1, 0, 3, 2, 'a', 0, 0, 80}), Parse::kMalformed, 0},
        MessageCase{"IPv6", Bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0,
                                   80}),
                    Parse::kComplete, 22},
        // Its length cannot be known: complete, for the type's own reply.
        MessageCase{"UnknownType", Bytes({5, 1, 0, 7}), Parse::kComplete, 4},
        MessageCase{"NotVersion5", Bytes({4, 1, 0, 1}), Parse::kMalformed, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Socks4Request, NeedsItsUserIdAndItsEnd) {
  socks::Request request;
  std::size_t used = 0;
  const std::string head = Bytes({4, 1, 0, 80, 192, 168, 1, 9});
  EXPECT_EQ(Parse::kIncomplete, socks::ParseSocks4Request(head.substr(0, 5), request, used));
  EXPECT_EQ(Parse::kComplete, socks::ParseSocks4Head(head));
  EXPECT_EQ(Parse::kIncomplete, socks::ParseSocks4Request(head + "bob", request, used));
  ASSERT_EQ(Parse::kComplete, socks::ParseSocks4Request(head + "bob" + '\0' + "GET", request, used));
  EXPECT_EQ(12u, used);
  EXPECT_EQ("192.168.1.9", request.host);
  EXPECT_EQ(80u, request.port);
  EXPECT_EQ("bob", request.user_id);
  EXPECT_EQ(Parse::kMalformed,
            socks::ParseSocks4Request(head + std::string(socks::kMaxUserId + 1, 'u'), request, used));
}

TEST(Login, ReadsNameAndPasswordOfTheirLengths) {
  socks::Login login;
  std::size_t used = 0;
  const std::string whole = Bytes({1, 5, 'a', 'l', 'i', 'c', 'e', 3, 'p', 'w', 'd'});
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    EXPECT_EQ(Parse::kIncomplete, socks::ParseLogin(whole.substr(0, cut), login, used)) << cut;
  }
  ASSERT_EQ(Parse::kComplete, socks::ParseLogin(whole, login, used));
  EXPECT_EQ(whole.size(), used);
  EXPECT_EQ("alice", login.user);
  EXPECT_EQ("pwd", login.password);
  EXPECT_EQ(Parse::kMalformed, socks::ParseLogin(Bytes({5, 1, 'a', 0}), login, used));
}

TEST(UdpHeader, RefusesShortDatagramsAndUnknownTypes) {
  const std::string v4 = Bytes({0, 0, 0, 1, 127, 0, 0, 1, 0x1F, 0x90, 'x'});
  socks::UdpHeader header;
  ASSERT_TRUE(socks::ParseUdpHeader(reinterpret_cast<const BYTE*>(v4.data()), v4.size(), header));
  EXPECT_EQ(10u, header.size);
  EXPECT_EQ(8080u, header.port);
  EXPECT_EQ(0x7F000001u, header.address);
  EXPECT_FALSE(socks::ParseUdpHeader(reinterpret_cast<const BYTE*>(v4.data()), 9, header));
  const std::string v6 = Bytes({0, 0, 0, 4, 0, 0});
  EXPECT_FALSE(socks::ParseUdpHeader(reinterpret_cast<const BYTE*>(v6.data()), v6.size(), header));
  const std::string name = Bytes({0, 0, 1, 3, 1, 'h', 0, 53});
  ASSERT_TRUE(socks::ParseUdpHeader(reinterpret_cast<const BYTE*>(name.data()), name.size(), header));
  EXPECT_EQ(1, header.fragment);  // for the session to drop
  EXPECT_EQ("h", header.host);
}

TEST(Replies, AreTheTenAndEightByteForms) {
  EXPECT_EQ(Bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x04, 0x38}),
            socks::Socks5Reply(socks::kSucceeded, 0x0A000001, 1080));
  EXPECT_EQ(Bytes({0, 91, 0, 0, 0, 0, 0, 0}), socks::Socks4Reply(socks::kRefused4, 0, 0));
  EXPECT_EQ(Bytes({5, 0xFF}), socks::MethodReply(socks::kNoAcceptableMethod));
  EXPECT_EQ(Bytes({1, 1}), socks::LoginReply(1));
}

TEST(ReplyCodes, FitTheConnectFailure) {
  EXPECT_EQ(socks::kNetworkUnreachable, socks::ReplyCodeForError(WSAENETUNREACH));
  EXPECT_EQ(socks::kHostUnreachable, socks::ReplyCodeForError(WSAEHOSTUNREACH));
  EXPECT_EQ(socks::kHostUnreachable, socks::ReplyCodeForError(WSAETIMEDOUT));
  EXPECT_EQ(socks::kConnectionRefused, socks::ReplyCodeForError(WSAECONNREFUSED));
  EXPECT_EQ(socks::kGeneralFailure, socks::ReplyCodeForError(WSAENOBUFS));
}

}  // namespace
