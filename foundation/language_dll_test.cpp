#include "foundation/language_dll.h"

#include <gtest/gtest.h>

#include <fstream>

#include "foundation/resource_strings.h"
#include "platform/os/command_line.h"
#include "platform/os/registry_test_util.h"

namespace {

// A home folder (and registry) of its own, a fresh language choice, and a
// German language file under the test's base name.
class LanguageChoice : public trovane::platform::registry_testing::RegistryHome {
 protected:
  void SetUp() override {
    RegistryHome::SetUp();
    CLanguageDLL::ResetChoiceForTesting();
    base_ = home_ + "/trovane-engine";
    std::ofstream(base_ + "_DEU.lng") << "32196\tAuthentifizierung\n";
    std::ofstream(base_ + "_FRA.lng") << "32196\tAuthentification\n";
    saved_lang_ = getenv("LANG") ? getenv("LANG") : "";
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    setenv("LANG", "C", 1);
  }
  void TearDown() override {
    setenv("LANG", saved_lang_.c_str(), 1);
    trovane::platform::CommandLine().clear();
    RegistryHome::TearDown();
  }

  void SetUserLanguage(const char* code) {
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "SOFTWARE\\Vorn Software\\Settings", 0, nullptr, 0,
                             KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    trovane::platform::registry_testing::SetText(k, "Language", code);
    RegCloseKey(k);
  }

  void SetCommandLine(const std::string& line) { trovane::platform::CommandLine() = line; }

  std::string base_;
  std::string saved_lang_;
};

TEST_F(LanguageChoice, CommandLineOptionWinsAndIsRemoved) {
  SetUserLanguage("FRA");
  SetCommandLine("trovane-engine -v language  =   DEU -x");
  CLanguageDLL language(base_.c_str());
  EXPECT_EQ(language.Language(), "DEU");
  EXPECT_EQ(LoadStringText(32196), "Authentifizierung");
  EXPECT_EQ(trovane::platform::CommandLine(), "trovane-engine -v  -x");
}

TEST_F(LanguageChoice, EnglishNeedsNoFile) {
  SetCommandLine("trovane-engine LANGUAGE=ENG");
  CLanguageDLL language(base_.c_str());
  EXPECT_EQ(language.Language(), "ENG");
  EXPECT_EQ(language.ModulePath(), "");
  EXPECT_EQ(LoadStringText(32196), "Authentication");
}

TEST_F(LanguageChoice, UserSettingComesNextThenTheLocale) {
  SetCommandLine("trovane-engine LANGUAGE=XYZ");  // no such file
  SetUserLanguage("FRA");
  {
    CLanguageDLL language(base_.c_str());
    EXPECT_EQ(language.Language(), "FRA");
    EXPECT_EQ(LoadStringText(32196), "Authentification");
  }
  EXPECT_EQ(LoadStringText(32196), "Authentication");  // unloaded with the object

  CLanguageDLL::ResetChoiceForTesting();
  SetUserLanguage("");
  setenv("LANG", "de_AT.UTF-8", 1);
  CLanguageDLL language(base_.c_str());
  EXPECT_EQ(language.Language(), "DEU");
}

TEST_F(LanguageChoice, TheChoiceRunsOncePerProcess) {
  SetCommandLine("x LANGUAGE=DEU");
  CLanguageDLL first(base_.c_str());
  SetCommandLine("x LANGUAGE=FRA");
  CLanguageDLL second(base_.c_str());
  EXPECT_EQ(second.Language(), "");
  EXPECT_EQ(trovane::platform::CommandLine(), "x LANGUAGE=FRA");
}

TEST_F(LanguageChoice, CodesThatCouldNameAPathAreRefused) {
  CLanguageDLL language(base_.c_str());
  language.Unload();
  for (const char* code : {"", "../DEU", "DE/U", "TOOLONGXX", "D1"}) EXPECT_FALSE(language.TryLanguage(code)) << code;
  EXPECT_TRUE(language.TryLanguage("deu"));  // finds the file named in capitals
  EXPECT_EQ(LoadStringText(32196), "Authentifizierung");
}

TEST(LanguageOption, FoundAnywhereInAnyCaseAndOnlyWithEquals) {
  struct Case {
    const char* line;
    const char* code;
    const char* rest;
  } cases[] = {
      {"prog LANGUAGE=DEU", "DEU", "prog "},
      {"prog -i Language = fra tail", "fra", "prog -i  tail"},
      {"prog LANGUAGE DEU LANGUAGE=ITA", "ITA", "prog LANGUAGE DEU "},
      {"prog LANGUAGE=", "", "prog LANGUAGE="},
      {"prog", "", "prog"},
  };
  for (const Case& c : cases) {
    std::string line = c.line;
    EXPECT_EQ(TakeLanguageOption(line), c.code) << c.line;
    EXPECT_EQ(line, c.rest) << c.line;
  }
}

}  // namespace
