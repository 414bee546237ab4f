#include "platform/os/registry_key.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/os/registry_test_util.h"

namespace trovane::platform {
namespace {

using namespace registry_testing;

using RegistryKeyTest = registry_testing::RegistryHome;

std::vector<std::string> Names(RegistryKey::SubKeyRange& range) {
  std::vector<std::string> names;
  for (const std::string& name : range) names.push_back(name);
  return names;
}

std::vector<RegistryValue> Read(RegistryKey::ValueRange& range) {
  std::vector<RegistryValue> values;
  for (const RegistryValue& v : range) values.push_back(v);
  return values;
}

TEST_F(RegistryKeyTest, WalksGiveEverySubKeyAndEveryValueWhole) {
  struct Value {
    const char* name;
    DWORD type;
    std::string data;
  };
  struct Case {
    const char* what;
    std::vector<const char*> sub_keys;  // as created
    std::vector<std::string> expected_keys;
    std::vector<Value> values;
  };
  const std::string big(70000, 'x');  // far beyond any first guess of a buffer
  const std::vector<Case> cases = {
      {"empty key", {}, {}, {}},
      {"several sub-keys", {"beta", "Alpha", "gamma\\deeper"}, {"Alpha", "beta", "gamma"}, {}},
      {"values of each type",
       {},
       {},
       {{"", REG_SZ, std::string("default\0", 8)},
        {"Text", REG_SZ, std::string("abc\0", 4)},
        {"Path", REG_EXPAND_SZ, std::string("%HOME%\0", 7)},
        {"Bytes", REG_BINARY, std::string("\x00\x01\xFF", 3)},
        {"Number", REG_DWORD, std::string("\x2A\x00\x00\x00", 4)},
        {"List", REG_MULTI_SZ, std::string("a\0bc\0\0", 6)},
        {"Nothing", REG_BINARY, ""},
        {"Other", 0x1234, "kept"},
        {"Big", REG_BINARY, big}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = "Walk" + std::to_string(n++);
    HKEY base = Key(path);
    for (const char* sub : c.sub_keys) Key(path + "\\" + sub);
    for (const Value& v : c.values) {
      ASSERT_EQ(RegSetValueEx(base, v.name, 0, v.type,
                              reinterpret_cast<const BYTE*>(v.data.data()),
                              static_cast<DWORD>(v.data.size())),
                ERROR_SUCCESS);
    }

    RegistryKey key = RegistryKey::Open(HKEY_LOCAL_MACHINE, ("SOFTWARE\\" + path).c_str(), KEY_READ);
    ASSERT_TRUE(key);
    auto sub_keys = key.SubKeys();
    EXPECT_EQ(Names(sub_keys), c.expected_keys);
    EXPECT_EQ(sub_keys.error(), ERROR_SUCCESS);
    auto values = key.Values();
    std::vector<RegistryValue> got = Read(values);
    EXPECT_EQ(values.error(), ERROR_SUCCESS);
    ASSERT_EQ(got.size(), c.values.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.values[i].name);
      EXPECT_EQ(got[i].type, c.values[i].type) << got[i].name;
      EXPECT_EQ(got[i].data, c.values[i].data) << got[i].name;
    }
  }
}

TEST_F(RegistryKeyTest, KeyClosesWhenDestroyedOrAssignedOverAndMovesItsHandle) {
  Key("Moves\\A");
  Key("Moves\\B");
  HKEY first = nullptr;
  {
    RegistryKey a = RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Moves\\A", KEY_READ);
    ASSERT_TRUE(a);
    first = a.get();
    RegistryKey moved(std::move(a));
    EXPECT_FALSE(a);  // NOLINT(bugprone-use-after-move): the moved-from state is the point
    EXPECT_EQ(moved.get(), first);

    RegistryKey b = RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Moves\\B", KEY_READ);
    HKEY second = b.get();
    moved = std::move(b);  // closes A's handle, takes B's
    EXPECT_EQ(RegCloseKey(first), ERROR_INVALID_HANDLE);
    EXPECT_EQ(moved.get(), second);
    first = second;
  }
  EXPECT_EQ(RegCloseKey(first), ERROR_INVALID_HANDLE);  // closed by the destructor

  RegistryKey parent = RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Moves", KEY_ALL_ACCESS);
  DWORD how = 0;
  RegistryKey made = RegistryKey::Create(parent.get(), "C\\D", KEY_ALL_ACCESS, &how);
  ASSERT_TRUE(made);
  EXPECT_EQ(how, static_cast<DWORD>(REG_CREATED_NEW_KEY));
  EXPECT_TRUE(parent.OpenSubKey("C\\D", KEY_READ));
  HKEY released = made.Release();
  EXPECT_FALSE(made);
  EXPECT_EQ(RegCloseKey(released), ERROR_SUCCESS);
}

TEST_F(RegistryKeyTest, WalkEndsWithTheErrorThatStoppedIt) {
  Key("Errors\\Child");
  SetDword(Key("Errors"), "v", 1);

  // A key that did not open walks nothing and says why.
  RegistryKey missing = RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Nowhere", KEY_READ);
  EXPECT_FALSE(missing);
  EXPECT_EQ(missing.error(), ERROR_FILE_NOT_FOUND);
  auto none = missing.SubKeys();
  EXPECT_TRUE(Names(none).empty());
  EXPECT_EQ(none.error(), ERROR_FILE_NOT_FOUND);
  auto no_values = missing.Values();
  EXPECT_TRUE(Read(no_values).empty());
  EXPECT_EQ(no_values.error(), ERROR_FILE_NOT_FOUND);

  // A handle without the right to enumerate.
  RegistryKey values_only =
      RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Errors", KEY_QUERY_VALUE);
  ASSERT_TRUE(values_only);
  auto denied = values_only.SubKeys();
  EXPECT_TRUE(Names(denied).empty());
  EXPECT_EQ(denied.error(), ERROR_ACCESS_DENIED);

  // A key deleted while open.
  RegistryKey child = RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\Errors\\Child", KEY_READ);
  ASSERT_TRUE(child);
  ASSERT_EQ(RegDeleteKey(HKEY_LOCAL_MACHINE, "SOFTWARE\\Errors\\Child"), ERROR_SUCCESS);
  auto gone = child.Values();
  EXPECT_TRUE(Read(gone).empty());
  EXPECT_EQ(gone.error(), ERROR_KEY_DELETED);
}

}  // namespace
}  // namespace trovane::platform
