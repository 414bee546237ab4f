#include "foundation/resource_strings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace {

using trovane::foundation::CStringModule;
using trovane::foundation::SetStringModule;

std::string WriteFile(const std::string& text) {
  char path[] = "/tmp/trovane-lng-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  close(fd);
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(ResourceStrings, BuiltInTextsByIdAndMissingIds) {
  std::string text;
  EXPECT_TRUE(LoadString(32196, text));
  EXPECT_EQ(text, "Authentication");
  EXPECT_TRUE(LoadString(32478, text));
  EXPECT_EQ(text, "from #time1%s# to #time2%s#");
  EXPECT_FALSE(LoadString(1, text));
  EXPECT_EQ(text, "");
}

TEST(ResourceStrings, BuiltInTableIsSortedWithoutDuplicates) {
  using trovane::foundation::kBuiltinStringCount;
  using trovane::foundation::kBuiltinStrings;
  for (std::size_t i = 1; i < kBuiltinStringCount; ++i)
    EXPECT_LT(kBuiltinStrings[i - 1].id, kBuiltinStrings[i].id);
}

TEST(ResourceStrings, DisplayTablesHoldTheirTextsAndRefuseOutOfRange) {
  EXPECT_STREQ(GetOperatorName(6), "is empty");
  EXPECT_STREQ(GetOperatorName(8), "is FALSE");
  EXPECT_STREQ(GetVariableName(0), "Client IP number");
  EXPECT_STREQ(GetVariableName(37), "Client application name");
  EXPECT_STREQ(GetCacheVariableName(6), "Relative Cache efficiency (%)");
  EXPECT_STREQ(GetScheduleActionName(15), "Purge history database");
  EXPECT_STREQ(GetVariableName(38), "");
  EXPECT_STREQ(GetOperatorName(-1), "");
}

TEST(ResourceStrings, ALanguageFileReplacesTextsAndFallsBackForTheRest) {
  std::string path = WriteFile(
      "# German texts\n"
      "32196\tAuthentifizierung\n"
      "\n"
      "32478\tvon #time1%s# bis #time2%s#\\tEnde\r\n");
  std::string error;
  auto module = CStringModule::LoadFile(path, &error);
  ASSERT_NE(module, nullptr) << error;
  SetStringModule(std::move(module));
  std::string text;
  LoadString(32196, text);
  EXPECT_EQ(text, "Authentifizierung");
  LoadString(32478, text);
  EXPECT_EQ(text, "von #time1%s# bis #time2%s#\tEnde");
  LoadString(32197, text);
  EXPECT_EQ(text, "User Database");
  SetStringModule(nullptr);
  LoadString(32196, text);
  EXPECT_EQ(text, "Authentication");
  std::remove(path.c_str());
}

TEST(ResourceStrings, MalformedLanguageFilesAreRefusedWithTheLine) {
  const char* bad[] = {"32196 no tab\n", "abc\ttext\n", "\ttext\n", "99999999\ttext\n",
                       "32196\tbad escape \\q\n"};
  for (const char* content : bad) {
    std::string path = WriteFile(content);
    std::string error;
    EXPECT_EQ(CStringModule::LoadFile(path, &error), nullptr) << content;
    EXPECT_NE(error.find("line 1"), std::string::npos) << error;
    std::remove(path.c_str());
  }
  std::string error;
  EXPECT_EQ(CStringModule::LoadFile("/nonexistent/x.lng", &error), nullptr);
  EXPECT_FALSE(error.empty());
}

}  // namespace
