#include "proxies/ftp/ftp_service.h"

#include <gtest/gtest.h>

#include "foundation/tk_data_object.h"
#include "proxies/ftp/ftp_session.h"
#include "test_support/service_settings_test.h"

namespace {

TEST(FTPService, ConstructedWithItsNamePortAndKindAndCreatableByClassName) {
  CFTPService s;
  EXPECT_EQ(s.Name, "FTP Proxy server");
  EXPECT_EQ(s.Description, "FTP Proxy server");
  EXPECT_EQ(s.PortNumber, 21);
  EXPECT_EQ(s.ServiceKind, 5);
  trovane::test_support::ExpectCreatableByName({"CFTPService", "CFTPSession"});
}

TEST(FTPService, ItsSessionsAreFTPSessionsThatAnswerTheFTPUserName) {
  CFTPService s;
  std::shared_ptr<CTCPSession> made = s.CreateSession(INVALID_SOCKET);
  auto* session = dynamic_cast<CFTPSession*>(made.get());
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->SessionKind, 6);
  EXPECT_EQ(session->GetRequest(), "FTP:");
  session->FTPUserName = "anna@corp";
  CTKDataObject value;
  session->GetVariable(20, value);
  EXPECT_EQ(value.DataType, CTKDataObject::kString);
  EXPECT_EQ(value.strData, "anna@corp");
}

}  // namespace
