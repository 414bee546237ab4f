#include "foundation/named_args.h"

#include <gtest/gtest.h>

#include "foundation/resource_strings.h"

namespace {

TEST(NamedArgs, PairsMayComeInAnyOrder) {
  std::string out;
  FormatNamedArgs(out, "from #time1%s# to #time2%s#", {{"time2", "17:00"}, {"time1", "08:00"}});
  EXPECT_EQ(out, "from 08:00 to 17:00");
  FormatNamedArgs(out, "from #time1%s# to #time2%s#", {{"time1", "08:00"}, {"time2", "17:00"}});
  EXPECT_EQ(out, "from 08:00 to 17:00");
}

TEST(NamedArgs, ConversionsFlagsWidthAndPrecision) {
  struct Case {
    const char* tmpl;
    NamedArg arg;
    const char* expected;
  } cases[] = {
      {"[#n%d#]", {"n", -42}, "[-42]"},
      {"[#n%u#]", {"n", 4000000000u}, "[4000000000]"},
      {"[#n%04x#]", {"n", 255}, "[00ff]"},
      {"[#n%X#]", {"n", 255}, "[FF]"},
      {"[#n%c#]", {"n", 0x141}, "[A]"},  // the low byte
      {"[#n%-5s#]", {"n", "ab"}, "[ab   ]"},
      {"[#n%.2f#]", {"n", 3.14159}, "[3.14]"},
      {"[#n%g#]", {"n", 0.5}, "[0.5]"},
      {"[#n%E#]", {"n", 1.0}, "[1.000000E+00]"},
  };
  for (const Case& c : cases) {
    std::string out;
    FormatNamedArgs(out, c.tmpl, {c.arg});
    EXPECT_EQ(out, c.expected) << c.tmpl;
  }
}

TEST(NamedArgs, DoubleHashIsALiteralHash) {
  std::string out;
  FormatNamedArgs(out, "## #n%d# ##", {{"n", 7}});
  EXPECT_EQ(out, "# 7 #");
  FormatNamedArgs(out, "no placeholders ##1", {});
  EXPECT_EQ(out, "no placeholders #1");
}

TEST(NamedArgs, ANameUsedTwiceIsFilledAtItsFirstPlaceOnly) {
  std::string out;
  FormatNamedArgs(out, "#a%s#/#a%s#", {{"a", "x"}});
  EXPECT_EQ(out, "x/");
}

TEST(NamedArgs, AMissingPairLeavesItsPlaceholderEmpty) {
  std::string out;
  FormatNamedArgs(out, "from #time1%s# to #time2%s#", {{"time1", "08:00"}});
  EXPECT_EQ(out, "from 08:00 to ");
}

TEST(NamedArgs, MalformedTemplatesAndArgumentsGiveAnEmptyResult) {
  struct Case {
    const char* tmpl;
    const char* why;
  } cases[] = {
      {"from #time1%s to", "unclosed #"},
      {"#time1# #time2%s#", "no % in a placeholder"},
      {"#%s#", "% first"},
      {"#time1%#", "% last"},
      {"#time1%i# #time2%s#", "unsupported conversion"},
      {"#time1%n# #time2%s#", "unsupported conversion"},
      {"#time1%*s# #time2%s#", "width from the arguments"},
      {"#time1%ls# #time2%s#", "length modifier"},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    FormatNamedArgs(out, c.tmpl, {{"time1", "a"}, {"time2", "b"}});
    EXPECT_EQ(out, "") << c.why << ": " << c.tmpl;
  }
  std::string out = "stale";
  FormatNamedArgs(out, "from #time1%s# to #time2%s#", {{"time3", "x"}});
  EXPECT_EQ(out, "") << "a pair that names no placeholder";
  out = "stale";
  FormatNamedArgs(out, "#n%d#", {{"n", "text"}});
  EXPECT_EQ(out, "") << "a text for %d";
  out = "stale";
  FormatNamedArgs(out, "#a%s# #n%d#", {{"n", 1.5}, {"a", "x"}});
  EXPECT_EQ(out, "") << "a double for %d, found before its turn";
  out = "stale";
  FormatNamedArgs(out, nullptr, {});
  EXPECT_EQ(out, "");
}

TEST(NamedArgs, TemplateLimits) {
  std::string out;
  std::string long_template(1025, 'x');
  FormatNamedArgs(out, long_template.c_str(), {});
  EXPECT_EQ(out, "");
  std::string at_limit(1024, 'x');
  FormatNamedArgs(out, at_limit.c_str(), {});
  EXPECT_EQ(out, at_limit);
  std::string many;
  for (int i = 0; i < 257; ++i) many += "#a%s#";
  FormatNamedArgs(out, many.c_str(), {{"a", "x"}});
  EXPECT_EQ(out, "");
}

TEST(NamedArgs, ResourceTemplatesComeFromTheStringTable) {
  std::string out;
  FormatNamedArgsRes(out, 32449, {{"AutoConnect", "(disabled)"}, {"UserName", "bob"}, {"Profile", "ISP"}});
  EXPECT_EQ(out, "Account bob at ISP (disabled)");
}

}  // namespace
