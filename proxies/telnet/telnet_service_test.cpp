#include "proxies/telnet/telnet_service.h"

#include <gtest/gtest.h>

#include "foundation/registry_helpers.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/mem_file.h"
#include "proxies/telnet/telnet_session.h"
#include "test_support/service_settings_test.h"

namespace {

const char kSection[] = "Services\\TelnetUnitTest";

class TelnetService : public trovane::test_support::ServiceSettingsTest {
 protected:
  TelnetService() : ServiceSettingsTest(kSection) {}
};

TEST_F(TelnetService, ConstructedWithItsNamePortKindPromptAndLogin) {
  CTelnetService s;
  EXPECT_EQ(s.Name, "Telnet Proxy server");
  EXPECT_EQ(s.Description, "Telnet Proxy server");
  EXPECT_EQ(s.PortNumber, 23);
  EXPECT_EQ(s.ServiceKind, 4);
  EXPECT_EQ(s.Prompt, "Trovane>");
  EXPECT_TRUE(s.EnableLogin);
  trovane::test_support::ExpectCreatableByName({"CTelnetService", "CTelnetSession"});
}

TEST_F(TelnetService, PromptAndLoginFlagGoThroughTheRegistryWithTheirDefaults) {
  WriteRegString(kSection, "Name", "TelnetUnitTest");
  CTelnetService loaded;
  loaded.Prompt = "x";
  loaded.EnableLogin = FALSE;
  loaded.LoadSettings(kSection);
  EXPECT_EQ(loaded.Prompt, "Trovane>");
  EXPECT_TRUE(loaded.EnableLogin);

  loaded.Prompt = "gw> ";
  loaded.EnableLogin = FALSE;
  loaded.SaveSettings(kSection);
  EXPECT_EQ(GetRegString(kSection, "Prompt", ""), "gw> ");
  EXPECT_EQ(GetRegInt(kSection, "EnableLogin", 7), 0);
  EXPECT_EQ(GetRegString(kSection, "ServiceType", ""), "CTelnetService");
  CTelnetService back;
  back.LoadSettings(kSection);
  EXPECT_EQ(back.Prompt, "gw> ");
  EXPECT_FALSE(back.EnableLogin);
}

TEST_F(TelnetService, TheImageEndsWithThePromptAndTheLoginFlag) {
  CTelnetService s;
  s.Name = "Imaged";
  s.Prompt = "gw>";
  s.EnableLogin = FALSE;
  CMemFile file;
  {
    CArchive ar(&file, CArchive::store);
    s.Serialize(ar);
    ar.Close();
  }
  std::vector<BYTE> bytes = file.Detach();
  // An archive string of three characters (one length byte), then the flag
  // as a 4-byte little-endian integer.
  ASSERT_GE(bytes.size(), 8u);
  const std::vector<BYTE> tail(bytes.end() - 8, bytes.end());
  EXPECT_EQ(tail, (std::vector<BYTE>{3, 'g', 'w', '>', 0, 0, 0, 0}));

  CTelnetService back;
  CMemFile in(bytes.data(), bytes.size());
  CArchive ar(&in, CArchive::load);
  back.Serialize(ar);
  EXPECT_EQ(back.Name, "Imaged");
  EXPECT_EQ(back.Prompt, "gw>");
  EXPECT_FALSE(back.EnableLogin);
}

TEST(TelnetSession, CanLogInToLevelOneUntilItHas) {
  CTelnetSession session(INVALID_SOCKET, "p>", TRUE);
  EXPECT_EQ(session.SessionKind, 10);
  EXPECT_EQ(session.ServerPort, 23u);
  EXPECT_EQ(session.GetRequest(), "Telnet:");
  EXPECT_EQ(session.GetLoginLevel(), 1);
  CTelnetSession without(INVALID_SOCKET, "p>", FALSE);
  EXPECT_EQ(without.GetLoginLevel(), 0);
}

}  // namespace
