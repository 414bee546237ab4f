#include "proxies/pop3/pop3_service.h"

#include <gtest/gtest.h>

#include "foundation/registry_helpers.h"
#include "foundation/tk_data_object.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/mem_file.h"
#include "proxies/pop3/pop3_session.h"
#include "test_support/service_settings_test.h"

namespace {

const char kSection[] = "Services\\POP3UnitTest";

class POP3Service : public trovane::test_support::ServiceSettingsTest {
 protected:
  POP3Service() : ServiceSettingsTest(kSection) {}
};

TEST_F(POP3Service, ConstructedWithItsNamePortKindAndDelimiter) {
  CPOP3Service s;
  EXPECT_EQ(s.Name, "POP3 Proxy server");
  EXPECT_EQ(s.Description, "POP3 Proxy server");
  EXPECT_EQ(s.PortNumber, 110);
  EXPECT_EQ(s.ServiceKind, 3);
  EXPECT_EQ(s.Delimiter, '#');
  trovane::test_support::ExpectCreatableByName({"CPOP3Service", "CPOP3Session"});
}

TEST_F(POP3Service, TheDelimiterIsStoredSignExtendedAndReadByItsLowByte) {
  CPOP3Service s;
  s.Name = "POP3UnitTest";
  s.Delimiter = static_cast<char>(0xE9);
  s.SaveSettings(kSection);
  EXPECT_EQ(GetRegInt(kSection, "Delimiter", 0), -23);
  EXPECT_EQ(GetRegString(kSection, "ServiceType", ""), "CPOP3Service");
  CPOP3Service back;
  back.LoadSettings(kSection);
  EXPECT_EQ(back.Delimiter, static_cast<char>(0xE9));

  WriteRegInt(kSection, "Delimiter", 0x1225);  // only '%' counts
  back.LoadSettings(kSection);
  EXPECT_EQ(back.Delimiter, '%');
  DeleteRegValue(kSection, "Delimiter");
  back.LoadSettings(kSection);
  EXPECT_EQ(back.Delimiter, '#');
}

TEST_F(POP3Service, TheImageIsTheTcpServicesThenOneByte) {
  CPOP3Service s;
  s.Name = "Imaged";
  s.Delimiter = '%';
  CMemFile file;
  {
    CArchive ar(&file, CArchive::store);
    s.Serialize(ar);
    ar.Close();
  }
  std::vector<BYTE> bytes = file.Detach();

  CTCPService plain;
  plain.Name = "Imaged";
  plain.PortNumber = 110;
  plain.ServiceKind = 3;
  plain.Description = "POP3 Proxy server";
  CMemFile base_file;
  {
    CArchive ar(&base_file, CArchive::store);
    plain.CTCPService::Serialize(ar);
    ar.Close();
  }
  const std::vector<BYTE> base = base_file.Detach();
  ASSERT_EQ(bytes.size(), base.size() + 1);
  EXPECT_EQ(bytes.back(), '%');

  CPOP3Service back;
  CMemFile in(bytes.data(), bytes.size());
  CArchive ar(&in, CArchive::load);
  back.Serialize(ar);
  EXPECT_EQ(back.Name, "Imaged");
  EXPECT_EQ(back.Delimiter, '%');
}

TEST(POP3Session, AnswersTheMailboxNameAndStartsDescribedAsPOP3) {
  CPOP3Session session;
  EXPECT_EQ(session.SessionKind, 7);
  EXPECT_EQ(session.GetRequest(), "POP3:");
  session.MailboxName = "anna";
  CTKDataObject v;
  session.GetVariable(19, v);
  EXPECT_EQ(v.strData, "anna");
  session.IsNonProxyRequest = TRUE;
  session.GetVariable(29, v);
  EXPECT_EQ(v.nData, 1);
}

}  // namespace
