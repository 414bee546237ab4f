#include "foundation/password_scramblers.h"

#include <gtest/gtest.h>

#include "foundation/registry_helpers.h"
#include "platform/os/registry_test_util.h"

namespace {

class Scramblers : public trovane::platform::registry_testing::RegistryHome {};

const char* const kPasswords[] = {"", "a", "secret", "P@ss w0rd!~", "\xe9t\xe9",
                                  "1234567890123456789012345678901234567"};  // 37

TEST_F(Scramblers, TextScramblerIsItsOwnInverseKeepsLengthAndNeverMakesNul) {
  for (const char* p : kPasswords) {
    std::string s = p;
    ScrambleString(s);
    EXPECT_EQ(s.size(), std::string(p).size());
    EXPECT_EQ(s.find('\0'), std::string::npos) << p;
    if (!s.empty()) {
      EXPECT_NE(s, p);
    }
    ScrambleString(s);
    EXPECT_EQ(s, p);
  }
  // Every printable character at every position of a long password.
  std::string all;
  for (int round = 0; round < 3; ++round)
    for (int c = 0x20; c < 0x100; ++c) all += static_cast<char>(c);
  std::string s = all;
  ScrambleString(s);
  EXPECT_EQ(s.find('\0'), std::string::npos);
}

TEST_F(Scramblers, BlockFormDiffersEachTimeAndRoundTrips) {
  for (const char* p : kPasswords) {
    std::string a = p, b = p;
    ASSERT_TRUE(ScramblePassword(a));
    ASSERT_TRUE(ScramblePassword(b));
    ASSERT_EQ(a.size(), 80u);
    EXPECT_EQ(a.find_first_not_of("0123456789ABCDEF"), std::string::npos) << a;
    EXPECT_NE(a, b);
    ASSERT_TRUE(UnscramblePassword(a));
    ASSERT_TRUE(UnscramblePassword(b));
    EXPECT_EQ(a, p);
    EXPECT_EQ(b, p);
  }
}

TEST_F(Scramblers, PasswordsTooLongForTheBlockAreRefused) {
  std::string p(38, 'x');
  EXPECT_FALSE(ScramblePassword(p));
  EXPECT_EQ(p, std::string(38, 'x'));
}

TEST_F(Scramblers, UnscrambleLeavesAnythingButAGoodBlockAlone) {
  std::string block = "secret";
  ASSERT_TRUE(ScramblePassword(block));
  struct Case {
    std::string text;
    const char* why;
  } cases[] = {
      {block.substr(0, 79), "79 characters"},
      {block + "0", "81 characters"},
      {"G" + block.substr(1), "not hex"},
      {"", "empty"},
  };
  for (const Case& c : cases) {
    std::string t = c.text;
    EXPECT_FALSE(UnscramblePassword(t)) << c.why;
    EXPECT_EQ(t, c.text) << c.why;
  }
}

TEST_F(Scramblers, ABlockWhoseLengthByteIsTooBigIsRefused) {
  // Find a corruption of the first byte that makes the length byte exceed 37;
  // most values of it do.
  std::string block = "secret";
  ASSERT_TRUE(ScramblePassword(block));
  int refused = 0;
  for (int v = 0; v < 256; ++v) {
    char hex[3];
    std::snprintf(hex, sizeof(hex), "%02X", v);
    std::string t = std::string(hex) + block.substr(2);
    std::string before = t;
    if (!UnscramblePassword(t)) {
      ++refused;
      EXPECT_EQ(t, before);
    } else {
      EXPECT_LE(t.size(), 37u);
    }
  }
  EXPECT_EQ(refused, 256 - 38);
}

TEST_F(Scramblers, KeysComeFromTheSettingsWithTheBuiltInAsDefault) {
  std::string builtin = "secret";
  ScrambleString(builtin);

  const BYTE text_key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(WriteRegBinary("Settings\\PasswordScramblers", "TextKey", text_key, 8));
  std::string custom = "secret";
  ScrambleString(custom);
  EXPECT_NE(custom, builtin);
  EXPECT_EQ(custom[0], static_cast<char>('s' ^ 1));

  // A key that could turn printable characters into NUL is not used.
  const BYTE bad_key[8] = {'s', 2, 3, 4, 5, 6, 7, 8};
  WriteRegBinary("Settings\\PasswordScramblers", "TextKey", bad_key, 8);
  std::string fallback = "secret";
  ScrambleString(fallback);
  EXPECT_EQ(fallback, builtin);

  // A block written under one key is not readable as the same password under
  // another.
  std::string block = "secret";
  ASSERT_TRUE(ScramblePassword(block));
  const BYTE block_key[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  WriteRegBinary("Settings\\PasswordScramblers", "BlockKey", block_key, 16);
  std::string other = block;
  if (UnscramblePassword(other)) {
    EXPECT_NE(other, "secret");
  }
  DeleteRegValue("Settings\\PasswordScramblers", "BlockKey");
  ASSERT_TRUE(UnscramblePassword(block));
  EXPECT_EQ(block, "secret");
}

}  // namespace
