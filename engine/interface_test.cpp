// Interfaces and bindings: addresses by type, availability, and their
// archive and registry forms.
#include "engine/interface.h"

#include <gtest/gtest.h>

#include "engine/engine_test_util.h"
#include "foundation/registry_helpers.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/mem_file.h"

namespace {

using trovane::engine_testing::EngineHome;

// A dial-up line the tests switch on and off.
std::atomic<bool> g_line_up{false};
BOOL TestLine(const std::string& entry, DWORD& address) {
  if (!g_line_up || entry != "MyISP") return FALSE;
  address = 0x0A000105;  // 10.0.1.5
  return TRUE;
}

struct LineGuard {
  LineGuard() { SetDialUpAddressSource(&TestLine); }
  ~LineGuard() {
    SetDialUpAddressSource(nullptr);
    g_line_up = false;
  }
};

TEST(InterfaceAddress, FollowsTheType) {
  struct Case {
    int type;
    const char* name;
    DWORD address;
    BOOL available;
  } cases[] = {
      {CInterface::kLan, "192.168.1.7", 0xC0A80107, TRUE},
      {CInterface::kLan, "not an address", 0xFFFFFFFF, TRUE},  // caught by ValidateBindings
      {CInterface::kLoopback, "anything", 0x7F000001, TRUE},
      {7, "10.0.0.1", 0, FALSE},  // other types keep the cached value
  };
  for (const Case& c : cases) {
    CInterface i(c.type, c.name);
    EXPECT_EQ(c.address, i.GetAddress()) << c.name;
    EXPECT_EQ(c.available, i.IsAvailable()) << c.name;
  }
}

TEST(InterfaceAddress, DialUpKeepsItsLastAddressWhileTheLineIsDown) {
  LineGuard guard;
  CInterface dial(CInterface::kDialUp, "MyISP");
  EXPECT_EQ(0u, dial.GetAddress()) << "a new object has none";
  EXPECT_FALSE(dial.IsAvailable());
  g_line_up = true;
  EXPECT_TRUE(dial.IsAvailable());
  EXPECT_EQ(0x0A000105u, dial.Address) << "refreshed by the availability check";
  g_line_up = false;
  EXPECT_FALSE(dial.IsAvailable());
  EXPECT_EQ(0x0A000105u, dial.GetAddress());
}

TEST(InterfaceImage, ArchiveCarriesTheFlagsInOrder) {
  CInterface i(CInterface::kLan, "10.1.2.3");
  i.Address = 0x0A010203;
  i.IsAdapter = TRUE;
  i.IsExternal = TRUE;
  CMemFile file;
  {
    CArchive ar(&file, CArchive::store);
    i.Serialize(ar);
    ar.Close();
  }
  std::vector<BYTE> bytes = file.Detach();
  // type, name (length byte and text), address, the two flags.
  std::vector<BYTE> expected = {1, 0, 0, 0, 8, '1', '0', '.', '1', '.', '2', '.', '3',
                                3, 2, 1, 10, 1, 0, 0, 0, 1, 0, 0, 0};
  EXPECT_EQ(expected, bytes);
  CMemFile in(bytes.data(), bytes.size());
  CArchive ar(&in, CArchive::load);
  CInterface back;
  back.Serialize(ar);
  EXPECT_EQ("10.1.2.3", back.InterfaceName);
  EXPECT_EQ(0x0A010203u, back.Address);
  EXPECT_TRUE(back.IsAdapter);
  EXPECT_TRUE(back.IsExternal);
}

class InterfaceRegistry : public EngineHome {};

TEST_F(InterfaceRegistry, StoresTypeNameAndAddressButNeverTheFlags) {
  CInterface i(CInterface::kLan, "10.1.2.3");
  i.Address = 0x0A010203;
  i.IsAdapter = TRUE;
  i.IsExternal = TRUE;
  i.SaveToRegistry("Services\\X\\Interfaces\\10.1.2.3");
  EXPECT_EQ("10.1.2.3", GetRegString("Services\\X\\Interfaces\\10.1.2.3", "InterfaceIP", ""));
  EXPECT_FALSE(RegValueExists("Services\\X\\Interfaces\\10.1.2.3", "IsAdapter"));
  CInterface back;
  back.LoadFromRegistry("Services\\X\\Interfaces\\10.1.2.3");
  EXPECT_EQ(CInterface::kLan, back.InterfaceType);
  EXPECT_EQ("10.1.2.3", back.InterfaceName);
  EXPECT_EQ(0x0A010203u, back.Address);
  EXPECT_FALSE(back.IsAdapter);
  EXPECT_FALSE(back.IsExternal);
}

TEST_F(InterfaceRegistry, BindingWithOnlyANameLoadsAsALanBindingToBeStarted) {
  WriteRegString("Services\\X\\Bindings\\b", "InterfaceName", "192.168.0.1");
  CBinding b;
  b.State = CBinding::kFailed;
  b.Interface.InterfaceType = CInterface::kDialUp;
  b.LoadFromRegistry("Services\\X\\Bindings\\b");
  CBinding fresh;
  fresh.LoadFromRegistry("Services\\X\\Bindings\\b");
  EXPECT_EQ(CInterface::kLan, fresh.Interface.InterfaceType);
  EXPECT_EQ("192.168.0.1", fresh.Interface.InterfaceName);
  EXPECT_EQ(CBinding::kToBeStarted, fresh.State);
  EXPECT_EQ(CInterface::kLan, b.Interface.InterfaceType) << "the type's default is 1";
}

TEST(BindingImage, IsTheStateThenTheInterface) {
  CBinding b(CInterface::kLoopback, "127.0.0.1");
  b.State = CBinding::kFailed;
  CMemFile file;
  {
    CArchive ar(&file, CArchive::store);
    b.Serialize(ar);
    ar.Close();
  }
  std::vector<BYTE> bytes = file.Detach();
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ((std::vector<BYTE>{2, 0, 0, 0, 4, 0, 0, 0}),
            std::vector<BYTE>(bytes.begin(), bytes.begin() + 8));
}

}  // namespace
