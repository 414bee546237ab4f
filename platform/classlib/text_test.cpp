#include "platform/classlib/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Text, MidLeftRightClipToTheText) {
  const std::string s = "abcdef";
  struct Case {
    std::string got;
    const char* expected;
  } cases[] = {
      {cstr::Mid(s, 2), "cdef"},      {cstr::Mid(s, 6), ""},      {cstr::Mid(s, 60), ""},
      {cstr::Mid(s, -3), "abcdef"},   {cstr::Mid(s, 1, 2), "bc"}, {cstr::Mid(s, 4, 10), "ef"},
      {cstr::Mid(s, 7, 1), ""},       {cstr::Mid(s, 1, -1), ""},  {cstr::Left(s, 2), "ab"},
      {cstr::Left(s, 20), "abcdef"},  {cstr::Left(s, -1), ""},    {cstr::Right(s, 2), "ef"},
      {cstr::Right(s, 20), "abcdef"}, {cstr::Right(s, 0), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(Text, CaseInsensitiveCompareFoldsOnlyAsciiLetters) {
  EXPECT_EQ(cstr::CompareNoCase("GET", "get"), 0);
  EXPECT_LT(cstr::CompareNoCase("abc", "ABD"), 0);
  EXPECT_GT(cstr::CompareNoCase("abcd", "ABC"), 0);
  EXPECT_LT(cstr::CompareNoCase("", "a"), 0);
  EXPECT_NE(cstr::CompareNoCase("\xC4", "\xE4"), 0);
  EXPECT_TRUE(cstr::EqualsNoCase("Administrators", "ADMINISTRATORS"));
  std::string s = "Mixed Case 1\xE4";
  cstr::MakeUpper(s);
  EXPECT_EQ(s, "MIXED CASE 1\xE4");
  cstr::MakeLower(s);
  EXPECT_EQ(s, "mixed case 1\xE4");
}

TEST(Text, FindGivesPositionOrMinusOne) {
  EXPECT_EQ(cstr::Find("user@host@proxy", '@'), 4);
  EXPECT_EQ(cstr::Find("user@host@proxy", '@', 5), 9);
  EXPECT_EQ(cstr::Find("user@host", '#'), -1);
  EXPECT_EQ(cstr::Find("abcabc", "ca"), 2);
  EXPECT_EQ(cstr::Find("abc", "c", 10), -1);
  EXPECT_EQ(cstr::ReverseFind("user@host@proxy", '@'), 9);
  EXPECT_EQ(cstr::ReverseFind("user", '@'), -1);
}

TEST(Text, TrimRemovesWhiteSpaceOrTheGivenCharacters) {
  std::string s = " \t value \r\n";
  cstr::TrimLeft(s);
  EXPECT_EQ(s, "value \r\n");
  cstr::TrimRight(s);
  EXPECT_EQ(s, "value");
  std::string t = "//path//";
  cstr::TrimLeft(t, "/");
  cstr::TrimRight(t, "/");
  EXPECT_EQ(t, "path");
  std::string all = "////";
  cstr::TrimRight(all, "/");
  EXPECT_EQ(all, "");
}

TEST(Text, FormatHasPrintfSemanticsAndNoLengthLimit) {
  EXPECT_EQ(cstr::Format("%s\\%s.%s.log", "Logs", "WWW", "17Dec26"), "Logs\\WWW.17Dec26.log");
  EXPECT_EQ(cstr::Format("%010u|%x|%-3d|", 42u, 255u, 7), "0000000042|ff|7  |");
  std::string big(1000, 'z');
  EXPECT_EQ(cstr::Format("<%s>", big.c_str()), "<" + big + ">");
}

}  // namespace
