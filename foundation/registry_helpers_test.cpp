#include "foundation/registry_helpers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/registry_test_util.h"

namespace {

using trovane::platform::RegistryTransaction;
using trovane::platform::registry_testing::GetDword;

constexpr const char* kAppPath = "SOFTWARE\\Vorn Software\\Trovane";

class RegistryHelpers : public trovane::platform::registry_testing::RegistryHome {
 protected:
  void SetUp() override {
    RegistryHome::SetUp();
    SetRegistryRoot("Vorn Software", "Trovane");
  }
  void TearDown() override {
    SetRegistryRoot("Vorn Software", "Trovane");
    RegistryHome::TearDown();
  }

  // Stores raw bytes in a section of the application key, as another
  // program (or an older version) might have left them.
  static void StoreRaw(const char* section, const char* name, DWORD type, const std::string& b) {
    HKEY k = OpenAppSubKey(section);
    ASSERT_NE(k, nullptr);
    ASSERT_EQ(RegSetValueEx(k, name, 0, type, reinterpret_cast<const BYTE*>(b.data()),
                            static_cast<DWORD>(b.size())),
              ERROR_SUCCESS);
    RegCloseKey(k);
  }
  // The raw bytes and type of a stored value; type 0 when missing.
  static std::string StoredBytes(const char* section, const char* name, DWORD* type) {
    std::string path = std::string(kAppPath) + "\\" + section;
    HKEY k = nullptr;
    *type = 0;
    if (RegOpenKeyEx(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return "";
    std::string b(64, '\0');
    DWORD size = static_cast<DWORD>(b.size());
    if (RegQueryValueEx(k, name, nullptr, type, reinterpret_cast<BYTE*>(b.data()), &size) !=
        ERROR_SUCCESS) {
      *type = 0;
    }
    RegCloseKey(k);
    b.resize(size);
    return b;
  }
  static bool SectionExists(const std::string& path) {
    return RegKeyExists(HKEY_LOCAL_MACHINE, (std::string(kAppPath) + "\\" + path).c_str()) != FALSE;
  }
};

TEST_F(RegistryHelpers, IntegerIsReadOnlyFromExactlyFourStoredBytes) {
  struct Case {
    const char* name;
    DWORD type;
    std::string bytes;
    int want;
  };
  const Case cases[] = {
      {"Dword", REG_DWORD, std::string("\xD2\x04\x00\x00", 4), 1234},
      {"Negative", REG_DWORD, std::string("\xFF\xFF\xFF\xFF", 4), -1},
      {"AnyTypeOfFourBytes", REG_SZ, std::string("abc\0", 4), 0x00636261},
      {"Longer", REG_BINARY, std::string(8, '\x01'), -7},
      {"Shorter", REG_BINARY, std::string("\x05\x00", 2), -7},
      {"Empty", REG_BINARY, "", -7},
  };
  for (const Case& c : cases) StoreRaw("Ints", c.name, c.type, c.bytes);
  for (const Case& c : cases) EXPECT_EQ(GetRegInt("Ints", c.name, -7), c.want) << c.name;
  EXPECT_EQ(GetRegInt("Ints", "Missing", -7), -7);
}

TEST_F(RegistryHelpers, WritesStoreTheDocumentedEncodings) {
  ASSERT_TRUE(WriteRegInt("Services\\WWW\\Bindings", "Count", 0x01020304));
  ASSERT_TRUE(WriteRegString("Services\\WWW", "Name", "WWW Proxy"));
  ASSERT_TRUE(WriteRegDouble("Services\\WWW", "Ratio", 1.5));
  const BYTE block[] = {9, 8, 7};
  ASSERT_TRUE(WriteRegBinary("Services\\WWW", "Block", block, sizeof(block)));

  DWORD type = 0;
  EXPECT_EQ(StoredBytes("Services\\WWW\\Bindings", "Count", &type), std::string("\x04\x03\x02\x01", 4));
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(StoredBytes("Services\\WWW", "Name", &type), std::string("WWW Proxy\0", 10));
  EXPECT_EQ(type, REG_SZ);
  double d = 1.5;
  EXPECT_EQ(StoredBytes("Services\\WWW", "Ratio", &type), std::string(reinterpret_cast<char*>(&d), 8));
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(StoredBytes("Services\\WWW", "Block", &type), std::string("\x09\x08\x07", 3));
  EXPECT_EQ(type, REG_BINARY);
  EXPECT_EQ(GetRegInt("services\\www\\BINDINGS", "count", 0), 0x01020304);
}

TEST_F(RegistryHelpers, DoubleRoundTripsBitForBit) {
  double nan_with_payload;
  const std::uint64_t bits = 0x7FF8000000012345ull;
  std::memcpy(&nan_with_payload, &bits, sizeof(bits));
  const double cases[] = {0.1, -0.0, 1e-310, DBL_MAX, -std::numeric_limits<double>::infinity(),
                          nan_with_payload};
  for (double v : cases) {
    ASSERT_TRUE(WriteRegDouble("Doubles", "V", v));
    double got = GetRegDouble("Doubles", "V", 42.0);
    EXPECT_EQ(std::memcmp(&got, &v, sizeof(v)), 0) << v;
  }
  StoreRaw("Doubles", "Short", REG_BINARY, std::string(4, '\0'));
  EXPECT_EQ(GetRegDouble("Doubles", "Short", 42.0), 42.0);
  EXPECT_EQ(GetRegDouble("Doubles", "Missing", 42.0), 42.0);
}

TEST_F(RegistryHelpers, StringEndsAtItsFirstNulAndMissingOnesGiveTheDefault) {
  StoreRaw("Text", "Embedded", REG_SZ, std::string("ab\0cd\0", 6));
  StoreRaw("Text", "NoNul", REG_SZ, "raw");
  StoreRaw("Text", "Empty", REG_SZ, std::string("\0", 1));
  StoreRaw("Text", "ZeroBytes", REG_SZ, "");
  ASSERT_TRUE(WriteRegString("Text", "Plain", "Hello"));
  EXPECT_EQ(GetRegString("Text", "Embedded", "dflt"), "ab");
  EXPECT_EQ(GetRegString("Text", "NoNul", "dflt"), "raw");
  EXPECT_EQ(GetRegString("Text", "Empty", "dflt"), "");
  EXPECT_EQ(GetRegString("Text", "ZeroBytes", "dflt"), "");
  EXPECT_EQ(GetRegString("Text", "Plain", "dflt"), "Hello");
  EXPECT_EQ(GetRegString("Text", "Missing", "dflt"), "dflt");
  EXPECT_EQ(GetRegString("Text", "Missing", nullptr), "");
}

TEST_F(RegistryHelpers, ReadsWithoutASectionGiveTheDefaultEvenWhenTheAppKeyHoldsTheValue) {
  ASSERT_TRUE(WriteRegInt(nullptr, "InAppKey", 5));
  ASSERT_TRUE(WriteRegString(nullptr, "Text", "t"));
  HKEY app = OpenAppKey();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(GetDword(app, "InAppKey"), 5u);
  RegCloseKey(app);
  EXPECT_EQ(GetRegInt(nullptr, "InAppKey", 9), 9);
  EXPECT_EQ(GetRegString(nullptr, "Text", "d"), "d");
  EXPECT_FALSE(RegValueExists(nullptr, "InAppKey"));
}

TEST_F(RegistryHelpers, ReadsNeverCreateASection) {
  BYTE buf[8];
  std::vector<std::string> list;
  EXPECT_EQ(GetRegInt("Absent", "V", 1), 1);
  EXPECT_EQ(GetRegString("Absent\\Deeper", "V", "d"), "d");
  EXPECT_EQ(GetRegDouble("Absent", "V", 2.0), 2.0);
  EXPECT_EQ(GetRegBinary("Absent", "V", buf, sizeof(buf)), 0u);
  EXPECT_FALSE(RegValueExists("Absent", "V"));
  HKEY app = OpenAppKey();
  ReadRegStringList(app, "Absent", "V", list);
  EXPECT_FALSE(RegKeyExists(app, "Absent"));
  RegCloseKey(app);
  EXPECT_TRUE(list.empty());
  // The application key itself is made by the first helper that opens it.
  EXPECT_TRUE(RegKeyExists(HKEY_LOCAL_MACHINE, kAppPath));
}

TEST_F(RegistryHelpers, BinaryIsReadOnlyWhenItFitsTheBuffer) {
  const BYTE block[] = {1, 2, 3, 4, 5};
  ASSERT_TRUE(WriteRegBinary("Bin", "Block", block, sizeof(block)));
  BYTE buf[5] = {};
  EXPECT_EQ(GetRegBinary("Bin", "Block", buf, 5), 5u);
  EXPECT_EQ(std::memcmp(buf, block, 5), 0);
  EXPECT_EQ(GetRegBinary("Bin", "Block", buf, 4), 0u);
  EXPECT_EQ(GetRegBinary("Bin", "Missing", buf, 5), 0u);
  EXPECT_EQ(GetRegBinary("Bin", "Block", nullptr, 5), 0u);
  EXPECT_FALSE(WriteRegBinary("Bin", "Bad", nullptr, 3));
}

TEST_F(RegistryHelpers, WriteRegStringWithoutTextDeletesTheValue) {
  ASSERT_TRUE(WriteRegString("Del", "Name", "x"));
  ASSERT_TRUE(RegValueExists("Del", "Name"));
  EXPECT_TRUE(WriteRegString("Del", "Name", nullptr));
  EXPECT_FALSE(RegValueExists("Del", "Name"));
  EXPECT_FALSE(WriteRegString("Del", "Name", nullptr));  // nothing left to delete
}

TEST_F(RegistryHelpers, WriteRegStringWithoutValueNameDeletesTheSectionKey) {
  ASSERT_TRUE(WriteRegInt("Gone", "V", 1));
  EXPECT_TRUE(WriteRegString("Gone", nullptr, "ignored"));
  EXPECT_FALSE(SectionExists("Gone"));

  ASSERT_TRUE(WriteRegInt("Parent\\Child", "V", 1));
  EXPECT_FALSE(WriteRegString("Parent", nullptr, nullptr));  // has a sub-key
  EXPECT_TRUE(SectionExists("Parent\\Child"));

  EXPECT_FALSE(WriteRegString(nullptr, nullptr, "x"));
  EXPECT_FALSE(WriteRegString("", nullptr, "x"));
  EXPECT_TRUE(RegKeyExists(HKEY_LOCAL_MACHINE, kAppPath));
}

TEST_F(RegistryHelpers, DeleteRegValueCreatesTheSectionAndTellsWhetherAValueWent) {
  EXPECT_FALSE(DeleteRegValue("Fresh", "V"));
  EXPECT_TRUE(SectionExists("Fresh"));
  ASSERT_TRUE(WriteRegInt("Fresh", "V", 1));
  EXPECT_TRUE(DeleteRegValue("Fresh", "v"));
  EXPECT_FALSE(RegValueExists("Fresh", "V"));
}

TEST_F(RegistryHelpers, DeleteRegTreeRemovesEveryLevelBelowTheSection) {
  ASSERT_TRUE(WriteRegInt("Services\\WWW", "PortNumber", 80));
  ASSERT_TRUE(WriteRegInt("Services\\WWW\\Bindings\\LAN", "Enabled", 1));
  ASSERT_TRUE(WriteRegInt("Services\\WWW\\Bindings\\WAN", "Enabled", 0));
  ASSERT_TRUE(WriteRegInt("Services\\FTP\\Bindings\\LAN\\Deep\\Deeper", "X", 1));
  ASSERT_TRUE(WriteRegInt("Services", "Count", 2));
  ASSERT_TRUE(WriteRegInt("Settings", "AutoSaveChanges", 1));

  DeleteRegTree("Services");
  EXPECT_FALSE(SectionExists("Services"));
  EXPECT_EQ(GetRegInt("Settings", "AutoSaveChanges", 0), 1);
  EXPECT_EQ(GetRegInt("Services\\WWW", "PortNumber", 0), 0);

  DeleteRegTree("NeverThere");  // harmless
  EXPECT_FALSE(SectionExists("NeverThere"));
}

TEST_F(RegistryHelpers, DeleteRegTreeWithoutSectionRemovesTheApplicationKey) {
  ASSERT_TRUE(WriteRegInt("Services\\WWW\\Bindings\\LAN", "Enabled", 1));
  ASSERT_TRUE(WriteRegInt(nullptr, "Top", 1));
  DeleteRegTree(nullptr);
  EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, kAppPath));
  EXPECT_TRUE(RegKeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vorn Software"));
}

TEST_F(RegistryHelpers, SectionRewrittenInAScopeIsOneStep) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(WriteRegInt(("List\\Item" + std::to_string(i)).c_str(), "N", i));
  }
  {
    RegistryTransaction txn;
    DeleteRegTree("List");
    ASSERT_TRUE(WriteRegInt("List\\Item0", "N", 100));
    // left without Commit: the old list must be back, whole
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(GetRegInt(("List\\Item" + std::to_string(i)).c_str(), "N", -1), i);
  }
  {
    RegistryTransaction txn;
    DeleteRegTree("List");
    ASSERT_TRUE(WriteRegInt("List\\Item0", "N", 100));
    ASSERT_EQ(txn.Commit(), ERROR_SUCCESS);
  }
  EXPECT_EQ(GetRegInt("List\\Item0", "N", -1), 100);
  EXPECT_FALSE(SectionExists("List\\Item1"));
}

TEST_F(RegistryHelpers, StringListAppendsUntilTheEmptyStringOrTheEndOfTheData) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"Closed", std::string("one\0two\0\0", 9), {"keep", "one", "two"}},
      {"Unclosed", std::string("one\0two\0", 8), {"keep", "one", "two"}},
      {"LastWithoutNul", std::string("one\0tw", 6), {"keep", "one", "tw"}},
      {"StopsAtEmpty", std::string("one\0\0hidden\0\0", 13), {"keep", "one"}},
      {"Empty", "", {"keep"}},
  };
  for (const Case& c : cases) StoreRaw("Lists", c.name, REG_MULTI_SZ, c.bytes);
  HKEY app = OpenAppKey();
  for (const Case& c : cases) {
    std::vector<std::string> list = {"keep"};
    ReadRegStringList(app, "Lists", c.name, list);
    EXPECT_EQ(list, c.want) << c.name;
  }
  std::vector<std::string> list = {"keep"};
  ReadRegStringList(app, nullptr, "Closed", list);
  EXPECT_EQ(list, std::vector<std::string>{"keep"});
  RegCloseKey(app);
}

TEST_F(RegistryHelpers, KeyBasedHelpersLeaveTheCallersKeyOpen) {
  HKEY own = OpenAppSubKey("Own");
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(OpenRegSubKey(own, nullptr), own);
  EXPECT_FALSE(RegKeyExists(own, nullptr));

  EXPECT_TRUE(WriteRegIntTo(own, nullptr, "V", 1));
  EXPECT_TRUE(WriteRegStringTo(own, nullptr, "S", "s"));
  EXPECT_TRUE(WriteRegDoubleTo(own, nullptr, "D", 2.5));
  EXPECT_TRUE(WriteRegIntTo(own, "Sub", "V", 2));
  EXPECT_EQ(GetRegIntFrom(own, "Sub", "V", 0), 2);
  EXPECT_EQ(GetRegIntFrom(own, nullptr, "V", 7), 7);
  EXPECT_TRUE(RegValueExistsIn(own, "Sub", "V"));
  EXPECT_TRUE(DeleteRegValueIn(own, nullptr, "S"));

  EXPECT_EQ(GetDword(own, "V"), 1u);  // still open after all of the above
  EXPECT_EQ(RegCloseKey(own), ERROR_SUCCESS);
  EXPECT_EQ(GetRegInt("Own\\Sub", "V", 0), 2);
}

TEST_F(RegistryHelpers, RegistryRootNamesTheApplicationKey) {
  SetRegistryRoot("Vorn Software", "Trovane 2");
  ASSERT_TRUE(WriteRegInt("Settings", "Old", 2));
  SetRegistryRoot("Vorn Software", "Trovane");
  EXPECT_EQ(GetRegInt("Settings", "Old", 0), 0);
  EXPECT_TRUE(RegKeyExists(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vorn Software\\Trovane 2\\Settings"));

  SetRegistryRoot("Vorn Software", "");
  EXPECT_EQ(OpenAppKey(), nullptr);
  EXPECT_FALSE(WriteRegInt("Settings", "V", 1));
  EXPECT_EQ(GetRegInt("Settings", "V", 3), 3);
}

TEST_F(RegistryHelpers, ReadersOfOtherThreadsSeeOneRootOrTheOtherWhileItChanges) {
  ASSERT_TRUE(WriteRegInt("S", "V", 1));
  SetRegistryRoot("Vorn Software", "Trovane 2");
  ASSERT_TRUE(WriteRegInt("S", "V", 2));
  std::atomic<bool> stop{false};
  std::atomic<int> odd{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        int v = GetRegInt("S", "V", -1);
        if (v != 1 && v != 2) ++odd;
      }
    });
  }
  for (int i = 0; i < 300; ++i) {
    SetRegistryRoot("Vorn Software", i % 2 ? "Trovane" : "Trovane 2");
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(odd.load(), 0);
}

TEST_F(RegistryHelpers, UnusableStoreMakesReadsGiveDefaultsAndWritesFail) {
  std::ofstream(home_ + "/file") << "x";
  ::setenv("TROVANE_HOME", (home_ + "/file/home").c_str(), 1);
  BYTE buf[4];
  EXPECT_EQ(OpenAppKey(), nullptr);
  EXPECT_EQ(GetRegInt("S", "V", 4), 4);
  EXPECT_EQ(GetRegString("S", "V", "d"), "d");
  EXPECT_EQ(GetRegBinary("S", "V", buf, 4), 0u);
  EXPECT_FALSE(WriteRegInt("S", "V", 1));
  EXPECT_FALSE(WriteRegString("S", "V", "x"));
  EXPECT_FALSE(WriteRegDouble("S", "V", 1.0));
  EXPECT_FALSE(RegValueExists("S", "V"));
  EXPECT_FALSE(DeleteRegValue("S", "V"));
  DeleteRegTree("S");
  DeleteRegTree(nullptr);
}

}  // namespace
