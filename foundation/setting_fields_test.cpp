#include "foundation/setting_fields.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "foundation/registry_form_test_support.h"
#include "platform/os/registry_test_util.h"

namespace {

struct Sample {
  int Flag = 0;
  int Port = 0;
  int OtherPort = 0;
  DWORD Counter = 0;
  std::atomic<int> Options{0};
  std::string Text;
  COleCurrency Money;
};

const SettingField<Sample> kSampleFields[] = {
    {"Flag", &Sample::Flag, 1},
    {"Port", &Sample::Port, 80},
    {"OtherPort", &Sample::OtherPort, DefaultFrom(&Sample::Port)},
    {"Counter", &Sample::Counter, 7u},
    {"Options", &Sample::Options, 3},
    {"Text", &Sample::Text, "none"},
    {"Money", &Sample::Money},
};

class SettingFields : public trovane::platform::registry_testing::RegistryHome {
 protected:
  void SetUp() override {
    RegistryHome::SetUp();
    SetRegistryRoot("Vorn Software", "Trovane");
  }
};

TEST_F(SettingFields, AMissingValueGetsItsDefaultAndNothingIsCreated) {
  WriteRegInt("Sample", "Port", 8080);
  Sample loaded;
  loaded.Money = COleCurrency(5, 0);
  LoadSettingFields("Sample", loaded, kSampleFields);
  EXPECT_EQ(loaded.Flag, 1);
  EXPECT_EQ(loaded.Port, 8080);
  EXPECT_EQ(loaded.OtherPort, 8080) << "the default follows the field loaded before it";
  EXPECT_EQ(loaded.Counter, 7u);
  EXPECT_EQ(loaded.Options.load(), 3);
  EXPECT_EQ(loaded.Text, "none");
  EXPECT_EQ(loaded.Money, COleCurrency());
  EXPECT_EQ(registry_form::SectionForm("Sample"),
            std::vector<std::string>{". | Port | 4 | 901F0000"});
}

TEST_F(SettingFields, ASaveWritesEachKindInTableOrderAndALoadTakesItBack) {
  Sample saved;
  saved.Flag = 0;
  saved.Port = 3128;
  saved.OtherPort = 3129;
  saved.Counter = 0xFFFFFFFF;
  saved.Options = -2;
  saved.Text = "";
  saved.Money = COleCurrency::FromHiLo(-1, 0x80000000u);
  SaveSettingFields("Sample", saved, kSampleFields);
  const std::vector<std::string> expected = {
      ". | Flag | 4 | 00000000",      ". | Port | 4 | 380C0000",
      ". | OtherPort | 4 | 390C0000", ". | Counter | 4 | FFFFFFFF",
      ". | Options | 4 | FEFFFFFF",   ". | Text | 1 | 00",
      ". | MoneyHi | 4 | FFFFFFFF",   ". | MoneyLo | 4 | 00000080",
  };
  EXPECT_EQ(registry_form::SectionForm("Sample"), expected);

  Sample loaded;
  LoadSettingFields("Sample", loaded, kSampleFields);
  EXPECT_EQ(loaded.Flag, 0);
  EXPECT_EQ(loaded.Port, 3128);
  EXPECT_EQ(loaded.OtherPort, 3129);
  EXPECT_EQ(loaded.Counter, 0xFFFFFFFFu);
  EXPECT_EQ(loaded.Options.load(), -2);
  EXPECT_EQ(loaded.Text, "");
  EXPECT_EQ(loaded.Money, saved.Money);

  Sample copy;
  CopySettingFields(copy, saved, kSampleFields);
  SaveSettingFields("Copy", copy, kSampleFields);
  EXPECT_EQ(registry_form::SectionForm("Copy"), expected);
}

}  // namespace
