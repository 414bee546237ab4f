#include "foundation/x1_socket_exception.h"

#include <gtest/gtest.h>

#include "foundation/registry_helpers.h"
#include "platform/os/registry_test_util.h"

#include <map>
#include <stdexcept>
#include <string>

namespace {

struct TextCase {
  int code;
  const char* text;
};

class BuiltInTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(BuiltInTextTest, CodeWithoutTextOrOverrideGetsItsText) {
  X1SocketException e(GetParam().code);
  EXPECT_EQ(GetParam().code, e.ErrorCode);
  EXPECT_EQ(GetParam().text, e.ErrorText);
  EXPECT_STREQ(GetParam().text, e.what());
}

INSTANTIATE_TEST_SUITE_P(
    Codes, BuiltInTextTest,
    ::testing::Values(TextCase{0, "You should never get this error"},
                      TextCase{10022, "Could not connect to remote host"},
                      TextCase{10050, "Remote Network Down"},
                      TextCase{10051, "Remote Network Unreachable"},
                      TextCase{10053, "Timed Out"},
                      TextCase{10054, "Connection Reset by Remote Host"},
                      TextCase{10055, "Out of buffers"},
                      TextCase{10060, "Connection to Remote Host timed out"},
                      TextCase{10061, "Connection refused by Remote Host"},
                      TextCase{10065, "Host unreachable"},
                      TextCase{10035, "Socket Error 10035"}, TextCase{108, "Socket Error 108"},
                      TextCase{-5, "Socket Error -5"}));

// The registry as the tests see it: value name to text. A name that is not
// in the map is missing.
std::map<std::string, std::string>& Overrides() {
  static std::map<std::string, std::string> values;
  return values;
}
std::string FakeReader(const std::string& name, const std::string& default_text) {
  auto it = Overrides().find(name);
  return it == Overrides().end() ? default_text : it->second;
}
std::string BrokenReader(const std::string&, const std::string&) {
  throw std::runtime_error("registry unreadable");
}

class OverrideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Overrides().clear();
    SetSocketErrorsReaderForTesting(&FakeReader);
  }
  void TearDown() override { SetSocketErrorsReaderForTesting(nullptr); }
};

TEST_F(OverrideTest, NonEmptyOverrideReplacesTheTableText) {
  Overrides()["10054"] = "The other side hung up";
  EXPECT_EQ("The other side hung up", X1SocketException(10054).ErrorText);
}

TEST_F(OverrideTest, EmptyOverrideIsIgnored) {
  Overrides()["10054"] = "";
  EXPECT_EQ("Connection Reset by Remote Host", X1SocketException(10054).ErrorText);
}

TEST_F(OverrideTest, OverrideOfAnUnlistedCodeReplacesTheGenericText) {
  Overrides()["108"] = "Wrong password";
  EXPECT_EQ("Wrong password", X1SocketException(108).ErrorText);
}

TEST_F(OverrideTest, ValueIsNamedByTheCodeInUnsignedDecimal) {
  Overrides()["4294967291"] = "minus five";
  EXPECT_EQ("minus five", X1SocketException(-5).ErrorText);
}

TEST_F(OverrideTest, ThrowersTextWinsOverAnOverrideEvenWhenEmpty) {
  Overrides()["10022"] = "override";
  EXPECT_EQ("Host name lookup for 'x' failed",
            X1SocketException(10022, "Host name lookup for 'x' failed").ErrorText);
  EXPECT_EQ("", X1SocketException(10022, "").ErrorText);
}

TEST_F(OverrideTest, OverrideIsPlainTextNotAFormat) {
  Overrides()["10061"] = "refused %s %d %n %%";
  EXPECT_EQ("refused %s %d %n %%", X1SocketException(10061).ErrorText);
}

TEST_F(OverrideTest, UnreadableRegistryCountsAsMissing) {
  SetSocketErrorsReaderForTesting(&BrokenReader);
  EXPECT_EQ("Timed Out", X1SocketException(10053).ErrorText);
}

class RegistryOverride : public trovane::platform::registry_testing::RegistryHome {};

TEST_F(RegistryOverride, TextsComeFromErrorStringsSocketErrorsByDecimalCode) {
  EXPECT_EQ("Connection Reset by Remote Host", X1SocketException(10054).ErrorText);
  ASSERT_TRUE(WriteRegString("ErrorStrings\\SocketErrors", "10054", "Die Gegenseite hat aufgelegt"));
  EXPECT_EQ("Die Gegenseite hat aufgelegt", X1SocketException(10054).ErrorText);
  ASSERT_TRUE(WriteRegString("ErrorStrings\\SocketErrors", "HostnameLookupFailed", "Kein Name: '%s'"));
  EXPECT_EQ("Kein Name: '%s'", GetSocketErrorsString("HostnameLookupFailed", "Host name lookup for '%s' failed"));
}

TEST(SocketErrorsString, GivesTheDefaultWithoutAValue) {
  EXPECT_EQ("Host name lookup for '%s' failed",
            GetSocketErrorsString("HostnameLookupFailed", "Host name lookup for '%s' failed"));
}

}  // namespace
