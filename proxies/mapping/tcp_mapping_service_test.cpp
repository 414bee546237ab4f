// The TCP mapping service's settings: the registry form and the archive
// image carry the list and the connection settings, with both passwords
// scrambled where they are stored and plain in memory; a new session gets
// its own copy of them.
#include "proxies/mapping/tcp_mapping_service.h"

#include <gtest/gtest.h>

#include "engine/engine_test_util.h"
#include "foundation/password_scramblers.h"
#include "foundation/registry_helpers.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/mem_file.h"
#include "proxies/mapping/tcp_mapping_session.h"

namespace {

class TCPMappingServiceTest : public trovane::engine_testing::EngineHome {};

void Fill(CTCPMappingService& s) {
  s.EncryptConnectionsIn = TRUE;
  s.SpecifyUserForIncomingConnection = TRUE;
  s.UsernameIn = "inbound";
  s.PasswordIn = "in-secret";
  s.EncryptConnectionsOut = TRUE;
  s.UsernameOut = "outbound";
  s.PasswordOut = "out-secret";
  s.Mappings.Current()->AllowDefault = TRUE;
  s.Mappings.Current()->DefaultTarget.CopyFrom(CHostPort("mail.example", 25));
}

void ExpectFilled(const CTCPMappingService& s) {
  EXPECT_TRUE(s.EncryptConnectionsIn);
  EXPECT_TRUE(s.SpecifyUserForIncomingConnection);
  EXPECT_EQ("inbound", s.UsernameIn);
  EXPECT_EQ("in-secret", s.PasswordIn);
  EXPECT_TRUE(s.EncryptConnectionsOut);
  EXPECT_EQ("outbound", s.UsernameOut);
  EXPECT_EQ("out-secret", s.PasswordOut);
  EXPECT_TRUE(s.Mappings.Current()->AllowDefault);
  EXPECT_EQ("mail.example", s.Mappings.Current()->DefaultTarget.Host);
  EXPECT_EQ(25, s.Mappings.Current()->DefaultTarget.Port);
  // A session connects where the loaded setting says, and only there.
  EXPECT_EQ("mail.example", s.Mappings.Current()->DefaultTarget.Destination().Host());
  EXPECT_EQ(25u, s.Mappings.Current()->DefaultTarget.Destination().Port());
}

TEST_F(TCPMappingServiceTest, RegistryFormKeepsEverySettingAndNoPasswordInTheClear) {
  CTCPMappingService saved;
  Fill(saved);
  saved.SaveSettings("Services\\Mail");
  for (const char* value : {"PasswordIn", "PasswordOut"}) {
    const std::string stored = GetRegString("Services\\Mail", value, "");
    EXPECT_EQ(std::string::npos, stored.find("secret")) << value;
  }
  std::string scrambled = "in-secret";
  ScrambleString(scrambled);
  EXPECT_EQ(scrambled, GetRegString("Services\\Mail", "PasswordIn", ""));
  EXPECT_EQ("mail.example", GetRegString("Services\\Mail\\Mappings", "Host", ""));
  CTCPMappingService loaded;
  loaded.LoadSettings("Services\\Mail");
  ExpectFilled(loaded);
}

TEST_F(TCPMappingServiceTest, ArchiveImageKeepsEverySetting) {
  CTCPMappingService saved;
  Fill(saved);
  CMemFile file;
  {
    CArchive ar(&file, CArchive::store);
    saved.Serialize(ar);
    ar.Close();
  }
  std::vector<BYTE> bytes = file.Detach();
  const std::string image(bytes.begin(), bytes.end());
  EXPECT_EQ(std::string::npos, image.find("secret"));
  CTCPMappingService loaded;
  {
    CMemFile in(bytes.data(), bytes.size());
    CArchive ar(&in, CArchive::load);
    loaded.Serialize(ar);
  }
  ExpectFilled(loaded);
}

TEST_F(TCPMappingServiceTest, ASessionGetsTheListAndItsOwnCopyOfTheSettings) {
  CTCPMappingService service;
  Fill(service);
  EXPECT_EQ("TCP Mapping service", service.Name);
  EXPECT_EQ(1, service.ServiceKind);
  std::shared_ptr<CTCPSession> made = service.CreateSession(INVALID_SOCKET);
  auto* session = dynamic_cast<CTCPMappingSession*>(made.get());
  ASSERT_NE(nullptr, session);
  service.PasswordOut = "changed";
  EXPECT_EQ(service.Mappings.Current(), session->Mappings);
  EXPECT_EQ("out-secret", session->PasswordOut);
  EXPECT_EQ("inbound", session->UsernameIn);
  EXPECT_EQ(4, session->SessionKind);
  EXPECT_EQ("TCPMapping:", session->GetRequest());
}

}  // namespace
