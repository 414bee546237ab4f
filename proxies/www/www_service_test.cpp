#include "proxies/www/www_service.h"

#include <gtest/gtest.h>

#include "foundation/registry_helpers.h"
#include "foundation/tk_data_object.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/mem_file.h"
#include "proxies/www/www_session.h"

namespace {

const char kSection[] = "Services\\WWWUnitTest";

class WWWService : public testing::Test {
 protected:
  void SetUp() override { DeleteRegTree(kSection); }
  void TearDown() override { DeleteRegTree(kSection); }
};

TEST_F(WWWService, ConstructedWithItsNamePortAndKind) {
  CWWWService s;
  EXPECT_EQ(s.Name, "WWW Proxy server");
  EXPECT_EQ(s.Description, "WWW Proxy server");
  EXPECT_EQ(s.PortNumber, 80);
  EXPECT_EQ(s.ServiceKind, 2);
  EXPECT_EQ(s.DefaultFilename, "");
  EXPECT_EQ(s.CGILabel, "");
  const CRuntimeClass* cls = FindRuntimeClass("CWWWService");
  ASSERT_NE(cls, nullptr);
  EXPECT_TRUE(cls->IsCreatable());
}

TEST_F(WWWService, LoadGivesDefaultsForMissingValuesButAnEmptySavedTextStaysEmpty) {
  WriteRegString(kSection, "Name", "WWWUnitTest");
  CWWWService loaded;
  loaded.LoadSettings(kSection);
  EXPECT_EQ(loaded.DefaultFilename, "index.html");
  EXPECT_EQ(loaded.CGILabel, "cgi-bin");

  CWWWService fresh;
  fresh.Name = "WWWUnitTest";
  fresh.EnableCGI = TRUE;
  fresh.PrependInfo = "/pre";
  fresh.SaveSettings(kSection);
  CWWWService again;
  again.LoadSettings(kSection);
  EXPECT_EQ(again.DefaultFilename, "");
  EXPECT_EQ(again.CGILabel, "");
  EXPECT_TRUE(again.EnableCGI);
  EXPECT_EQ(again.PrependInfo, "/pre");
  EXPECT_EQ(GetRegString(kSection, "ServiceType", ""), "CWWWService");
}

TEST(WWWSession, AnswersItsRequestVariables) {
  CWWWSession session;
  EXPECT_EQ(session.SessionKind, 5);
  session.Method = "GET";
  session.URL = "h:8080/x";
  session.RequestHeaders.push_back({"Host", "h"});
  CTKDataObject v;
  session.GetVariable(13, v);
  EXPECT_EQ(v.strData, "GET");
  session.GetVariable(15, v);
  EXPECT_EQ(v.strData, "h:8080/x");
  CTKDataObject unset;
  session.GetVariable(18, unset);
  EXPECT_EQ(unset.DataType, CTKDataObject::kNone);
  session.GetVariable(31, v);
  EXPECT_EQ(v.nData, 0);
  session.HandedOver = TRUE;
  session.GetVariable(31, v);
  EXPECT_EQ(v.nData, 1);
  CTKDataObject header;
  session.GetHeaderVariable("HOST", header);
  EXPECT_EQ(header.strData, "h");
}

TEST(WWWSession, LoopbackAndTheUnspecifiedAddressAreTheGatewaysOwn) {
  EXPECT_TRUE(CWWWSession::IsGatewayAddress(0x7F000001));
  EXPECT_TRUE(CWWWSession::IsGatewayAddress(0x7F0000FE));
  EXPECT_TRUE(CWWWSession::IsGatewayAddress(0));
  EXPECT_FALSE(CWWWSession::IsGatewayAddress(0xC0000201));  // 192.0.2.1, documentation only
}

}  // namespace
