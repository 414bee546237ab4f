#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "foundation/byte_buffer.h"
#include "foundation/hex_text.h"
#include "foundation/ipv4_address.h"
#include "foundation/md5.h"
#include "foundation/md5_test_support.h"
#include "foundation/text_conversions.h"

namespace {

std::string Md5Hex(const char* text) {
  MD5_CTX ctx;
  BYTE digest[16];
  MD5String(&ctx, text, digest);
  std::string hex;
  HexEncodeUpper(digest, 16, hex);
  return hex;
}

TEST(Md5, MatchesMd5sumDigests) {
  // Digests from md5sum.
  EXPECT_EQ(Md5Hex("abc"), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(Md5Hex(""), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(Md5Hex("The quick brown fox jumps over the lazy dog"),
            "9E107D9D372BB6826BD81D3542A419D6");
}

TEST(Md5, IncrementalUpdatesGiveTheSameDigestAndTheContextCanBeReused) {
  MD5_CTX ctx;
  MD5Init(&ctx);
  MD5Update(&ctx, "The quick brown ", 16);
  MD5Update(&ctx, "fox jumps over the lazy dog", 27);
  BYTE digest[16];
  MD5Final(digest, &ctx);
  std::string hex;
  HexEncodeUpper(digest, 16, hex);
  EXPECT_EQ(hex, "9E107D9D372BB6826BD81D3542A419D6");
  MD5String(&ctx, "abc", digest);
  HexEncodeUpper(digest, 16, hex);
  EXPECT_EQ(hex, "900150983CD24FB0D6963F7D28E17F72");
}

// A context that digested before and cannot start again must not reach
// the library's update, which has no digest to add to.
TEST(Md5, AContextThatCannotStartAgainWritesNoDigest) {
  MD5_CTX ctx;
  BYTE digest[16];
  MD5String(&ctx, "abc", digest);
  std::memset(digest, 0xAB, sizeof digest);
  {
    md5test::Md5Unavailable refused;
    MD5String(&ctx, "abc", digest);
  }
  for (BYTE b : digest) EXPECT_EQ(b, 0xAB);
}

TEST(Md5, ADigestThatCannotBeComputedIsAFailureAndWritesNothing) {
  MD5_CTX ctx;
  BYTE digest[16];
  std::memset(digest, 0xAB, sizeof digest);
  const BYTE untouched[16] = {0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB,
                              0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB, 0xAB};
  {
    md5test::Md5Unavailable refused;
    EXPECT_FALSE(MD5String(&ctx, "abc", digest));
    EXPECT_EQ(std::memcmp(digest, untouched, 16), 0);
    EXPECT_FALSE(MD5Init(&ctx));
    EXPECT_FALSE(MD5Update(&ctx, "abc", 3)) << "nothing to add to";
    EXPECT_FALSE(MD5Final(digest, &ctx));
    EXPECT_EQ(std::memcmp(digest, untouched, 16), 0);
  }
  // A digest started before it failed is not finished by a later call.
  ASSERT_TRUE(MD5Init(&ctx));
  ASSERT_TRUE(MD5Final(digest, &ctx));
  EXPECT_FALSE(MD5Update(&ctx, "abc", 3)) << "a finished digest takes no more";
  EXPECT_FALSE(MD5Final(digest, &ctx));
  // The same context works again once the library gives MD5.
  ASSERT_TRUE(MD5String(&ctx, "abc", digest));
  std::string hex;
  HexEncodeUpper(digest, 16, hex);
  EXPECT_EQ(hex, "900150983CD24FB0D6963F7D28E17F72");
}

TEST(HexText, LowerDropsLeadingZerosUpperKeepsTwoDigits) {
  const BYTE bytes[] = {0x0A, 0xFF, 0x00, 0x10};
  std::string out = "stale";
  HexEncodeLower(bytes, 4, out);
  EXPECT_EQ(out, "aff010");
  HexEncodeUpper(bytes, 4, out);
  EXPECT_EQ(out, "0AFF0010");
  HexEncodeUpper(bytes, 0, out);
  EXPECT_EQ(out, "");
}

DWORD Ip(const char* text) { return ParseDottedQuad(text); }

TEST(Ipv4Address, PrivateRanges) {
  struct Case {
    const char* address;
    bool is_private;
  } cases[] = {
      {"10.0.0.0", true},        {"10.255.255.255", true}, {"11.0.0.1", false},
      {"172.15.255.255", false}, {"172.16.0.0", true},     {"172.31.255.255", true},
      {"172.32.0.0", false},     {"192.168.0.1", true},    {"192.169.0.1", false},
      {"127.0.0.1", true},       {"127.0.0.2", false},     {"8.8.8.8", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPrivateAddress(Ip(c.address)) != 0, c.is_private) << c.address;
}

TEST(Ipv4Address, ClassfulMasksAndNetworks) {
  struct Case {
    const char* address;
    const char* mask;
  } cases[] = {
      {"10.1.2.3", "255.0.0.0"},       {"127.0.0.1", "255.0.0.0"},
      {"128.0.0.1", "255.255.0.0"},    {"191.255.0.1", "255.255.0.0"},
      {"192.168.1.1", "255.255.255.0"}, {"223.1.1.1", "255.255.255.0"},
      {"224.0.0.1", "255.255.255.224"}, {"250.0.0.1", "255.255.255.224"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetClassfulMask(Ip(c.address)), Ip(c.mask)) << c.address;
  EXPECT_TRUE(IsSameClassfulNetwork(Ip("10.1.2.3"), Ip("10.200.0.1")));
  EXPECT_FALSE(IsSameClassfulNetwork(Ip("192.168.1.5"), Ip("192.168.2.5")));
  // The first address's class decides.
  EXPECT_TRUE(IsSameClassfulNetwork(Ip("172.16.9.9"), Ip("172.16.200.1")));
}

TEST(Ipv4Address, ParseAcceptsTheInetAddrFormsAndRejectsTheRest) {
  struct Case {
    const char* text;
    DWORD value;
  } cases[] = {
      {"192.168.1.2", 0xC0A80102u},
      {"0.0.0.0", 0u},
      {"255.255.255.255", 0xFFFFFFFFu},
      {"10.1", 0x0A000001u},          // a.b: b fills the last 24 bits
      {"0x7f.1", 0x7F000001u},        // hex part
      {"010.0.0.1", 0x08000001u},     // octal part
      {"not an address", 0xFFFFFFFFu},
      {"", 0xFFFFFFFFu},
      {"1.2.3.256", 0xFFFFFFFFu},
      {"1.2.3.4.5", 0xFFFFFFFFu},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDottedQuad(c.text), c.value) << '"' << c.text << '"';
  EXPECT_EQ(ParseDottedQuad(nullptr), 0xFFFFFFFFu);
}

TEST(Ipv4Address, FormatWritesFirstOctetFirst) {
  EXPECT_EQ(FormatDottedQuad(0xC0A80102u), "192.168.1.2");
  EXPECT_EQ(FormatDottedQuad(0u), "0.0.0.0");
  EXPECT_EQ(FormatDottedQuad(0xFFFFFFFFu), "255.255.255.255");
  // Inner zero digits of 100 and 10 stay.
  EXPECT_EQ(FormatDottedQuad(0x0A006409u), "10.0.100.9");
}

TEST(TextConversions, UrlDecodeAgreesWithPythonsUnquotePlus) {
  // Expected values from urllib.parse.unquote_plus(text, encoding="latin-1").
  struct Case {
    const char* text;
    std::string decoded;
  } cases[] = {
      {"a+b", "a b"},         {"%41", "A"},        {"%4a%4A", "JJ"},
      {"100%", "100%"},       {"%", "%"},          {"%4", "%4"},
      {"abc%2", "abc%2"},     {"%%41", "%A"},      {"%zz", "%zz"},
      {"%g1", "%g1"},         {"a%20b+c", "a b c"}, {"%ff", "\xff"},
      {"+%2B+", " + "},       {"", ""},
      {"%00x", std::string("\0x", 2)},
  };
  for (const Case& c : cases) {
    std::string out;
    UrlDecode(c.text, out);
    EXPECT_EQ(out, c.decoded) << '"' << c.text << '"';
  }
}

TEST(TextConversions, UrlDecodeReadsOnlyTheLeadingHexDigitOfAHalfValidEscape) {
  // "%hx" stops at the first non-hex character, yet both are consumed.
  std::string out;
  UrlDecode("%4G!", out);
  EXPECT_EQ(out, std::string("\x04!"));
}

TEST(TextConversions, EscapeSpacesAndBackslashes) {
  std::string out;
  EscapeSpaces("a b  c", out);
  EXPECT_EQ(out, "a%20b%20%20c");
  std::string path = "dir\\sub\\file.htm";
  BackslashToSlash(path);
  EXPECT_EQ(path, "dir/sub/file.htm");
}

TEST(ByteBuffer, GrowsToWhatIsNeededPlus512) {
  CByteBuffer b;
  EXPECT_EQ(b.Capacity(), 0);
  ASSERT_TRUE(b.Append("0123456789", 10));
  EXPECT_EQ(b.Capacity(), 522);
  EXPECT_EQ(b.Length(), 10);
  std::string more(512, 'x');
  ASSERT_TRUE(b.Append(more.data(), 512));  // 522 holds 522 bytes exactly
  EXPECT_EQ(b.Capacity(), 522);
  ASSERT_TRUE(b.Append("y", 1));
  EXPECT_EQ(b.Capacity(), 523 + 512);
  EXPECT_EQ(std::memcmp(b.PointerAt(0), "0123456789", 10), 0);
  EXPECT_EQ(*b.PointerAt(522), 'y');
}

TEST(ByteBuffer, ConsumeDropsFromTheEndAndNeverBelowEmpty) {
  CByteBuffer b;
  b.Append("abcdef", 6);
  b.Consume(2);
  EXPECT_EQ(b.Length(), 4);
  EXPECT_EQ(b.Find("ef", 2), -1);
  b.Consume(100);
  EXPECT_EQ(b.Length(), 0);
  EXPECT_EQ(b.PointerAt(3), b.PointerAt(0));  // offsets are limited to Length
  b.Clear();
  EXPECT_EQ(b.Data(), nullptr);
  EXPECT_EQ(b.Capacity(), 0);
}

TEST(ByteBuffer, FindDoesNotMissAMatchStartingInsideAFailedOne) {
  CByteBuffer b;
  b.Append("x\n\n\r\n", 5);
  EXPECT_EQ(b.Find("\n\r\n", 3), 2);
  EXPECT_EQ(b.Find("", 0), -1);
  EXPECT_EQ(b.Find(nullptr, 3), -1);
  EXPECT_EQ(b.Find("x\n\n\r\n!", 6), -1);
}

TEST(ByteBuffer, RefusesBadCountsAndKeepsItsContent) {
  CByteBuffer b;
  b.Append("abc", 3);
  EXPECT_FALSE(b.Append("z", -1));
  EXPECT_FALSE(b.Append(nullptr, 5));
  EXPECT_FALSE(b.Append("z", INT32_MAX));
  EXPECT_EQ(b.Length(), 3);
}

}  // namespace
