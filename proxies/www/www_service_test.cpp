#include "proxies/www/www_service.h"

#include <gtest/gtest.h>

#include "foundation/registry_helpers.h"
#include "foundation/registry_form_test_support.h"
#include "foundation/tk_data_object.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/mem_file.h"
#include "proxies/www/www_session.h"
#include "test_support/service_settings_test.h"

namespace {

const char kSection[] = "Services\\WWWUnitTest";

class WWWService : public trovane::test_support::ServiceSettingsTest {
 protected:
  WWWService() : ServiceSettingsTest(kSection) {}
};

TEST_F(WWWService, ConstructedWithItsNamePortAndKind) {
  CWWWService s;
  EXPECT_EQ(s.Name, "WWW Proxy server");
  EXPECT_EQ(s.Description, "WWW Proxy server");
  EXPECT_EQ(s.PortNumber, 80);
  EXPECT_EQ(s.ServiceKind, 2);
  EXPECT_EQ(s.DefaultFilename, "");
  EXPECT_EQ(s.CGILabel, "");
  trovane::test_support::ExpectCreatableByName({"CWWWService"});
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

TEST_F(WWWService, ClassDefaultsAreTheLoadDefaultsAndASaveKeepsThem) {
  // As a new installation makes the service: constructed, given its class's
  // defaults, saved before it was ever loaded.
  CWWWService installed;
  installed.Name = "WWWUnitTest";
  installed.SetClassDefaults();
  EXPECT_EQ(installed.DefaultFilename, "index.html");
  EXPECT_EQ(installed.CGILabel, "cgi-bin");
  EXPECT_EQ(installed.PortNumber, 80) << "the constructor's values stay";
  EXPECT_FALSE(installed.EnableCGI);
  installed.SaveSettings(kSection);
  CWWWService loaded;
  loaded.LoadSettings(kSection);
  EXPECT_EQ(loaded.DefaultFilename, "index.html");
  EXPECT_EQ(loaded.CGILabel, "cgi-bin");
}

void SetEveryWebSetting(CWWWService& s) {
  s.Name = "WWWUnitTest";
  s.CacheNonProxyRequests = TRUE;
  s.PrependResource = TRUE;
  s.PrependInfo = "/pre";
  s.RedirectURL = "http://127.0.0.1/r";
  s.ServerRoot = "/srv/www";
  s.DefaultFilename = "home.htm";
  s.AllowDirectoryBrowsing = TRUE;
  s.EnableCGI = TRUE;
  s.CGIRoot = "/srv/cgi";
  s.CGILabel = "run";
  s.UseJavaClient = TRUE;
}

// The stored form value by value: names, types, encodings, sub-keys and
// the order the values are first written in (the web-server values after
// the base's); a load and a save give it back unchanged.
TEST_F(WWWService, StoredFormKeepsEveryValueNameTypeAndOrder) {
  CWWWService saved;
  SetEveryWebSetting(saved);
  saved.SaveSettings(kSection);
  const std::vector<std::string> expected = {
      ". | ServiceType | 1 | 435757575365727669636500",
      ". | Name | 1 | 575757556E69745465737400",
      ". | Description | 1 | 5757572050726F78792073657276657200",
      ". | PortNumber | 4 | 50000000",
      ". | Enabled | 4 | 01000000",
      ". | TimeOutSessions | 4 | 01000000",
      ". | SessionTimeout | 4 | 3C000000",
      ". | NonProxyRequestAction | 4 | 00000000",
      ". | NonProxyRequestHost | 1 | 00",
      ". | NonProxyRequestPort | 4 | 00000000",
      ". | LoggingEnabled | 4 | 01000000",
      ". | LogOptions | 4 | DB000000",
      ". | LimitSessions | 4 | 00000000",
      ". | SessionLimit | 4 | 05000000",
      ". | BindingOption | 4 | 00000000",
      ". | SpecificBinding | 1 | 00",
      ". | ReuseAddr | 4 | 00000000",
      ". | InterfaceMethod | 4 | 00000000",
      ". | InterfaceType | 4 | 01000000",
      ". | InterfaceName | 1 | 302E302E302E3000",
      ". | InterfaceIP | 1 | 302E302E302E3000",
      ". | ConnectMethod | 4 | 00000000",
      ". | ProxyServer | 1 | 00",
      ". | ProxyPort | 4 | 00000000",
      ". | SOCKS4Password | 1 | 00",
      ". | BypassProxyOnLocal | 4 | 00000000",
      ". | CacheNonProxyRequests | 4 | 01000000",
      ". | PrependResource | 4 | 01000000",
      ". | PrependInfo | 1 | 2F70726500",
      ". | RedirectURL | 1 | 687474703A2F2F3132372E302E302E312F7200",
      ". | ServerRoot | 1 | 2F7372762F77777700",
      ". | DefaultFilename | 1 | 686F6D652E68746D00",
      ". | AllowDirectoryBrowsing | 4 | 01000000",
      ". | UseJavaClient | 4 | 01000000",
      ". | EnableCGI | 4 | 01000000",
      ". | CGIRoot | 1 | 2F7372762F63676900",
      ". | CGILabel | 1 | 72756E00",
      "AccessRights | RightType | 4 | 00000000",
      "AccessRights | Description | 1 | 55736572732063616E206163636573732074686973207365727669636500",
      "AccessRights | IncludeDefaultRights | 4 | 01000000",
      "EditRights | RightType | 4 | 02000000",
      "EditRights | Description | 1 | 55736572732063616E206D6F646966792074686973207365727669636500",
      "EditRights | IncludeDefaultRights | 4 | 01000000",
      "StartStopRights | RightType | 4 | 01000000",
      "StartStopRights | Description | 1 | 55736572732063616E2073746172742F73746F702074686973207365727669636500",
      "StartStopRights | IncludeDefaultRights | 4 | 01000000",
  };
  const std::vector<std::string> form = registry_form::SectionForm(kSection);
  EXPECT_EQ(form, expected) << registry_form::Joined(form);

  CWWWService back;
  back.LoadSettings(kSection);
  DeleteRegTree(kSection);
  back.SaveSettings(kSection);
  EXPECT_EQ(registry_form::SectionForm(kSection), expected);
}

TEST(WWWSession, TakesEveryWebServerSettingOfItsService) {
  CWWWService service;
  SetEveryWebSetting(service);
  service.NonProxyRequestAction = 2;
  service.NonProxyRequestHost = "inner";
  service.NonProxyRequestPort = 8083;
  CWWWSession session;
  session.CopyNonProxySettings(service);
  EXPECT_EQ(session.NonProxyRequestAction, 2);
  EXPECT_EQ(session.NonProxyRequestHost, "inner");
  EXPECT_EQ(session.NonProxyRequestPort, 8083);
  EXPECT_TRUE(session.CacheNonProxyRequests);
  EXPECT_TRUE(session.PrependResource);
  EXPECT_EQ(session.PrependInfo, "/pre");
  EXPECT_EQ(session.RedirectURL, "http://127.0.0.1/r");
  EXPECT_EQ(session.ServerRoot, "/srv/www");
  EXPECT_EQ(session.DefaultFilename, "home.htm");
  EXPECT_TRUE(session.AllowDirectoryBrowsing);
  EXPECT_TRUE(session.EnableCGI);
  EXPECT_EQ(session.CGIRoot, "/srv/cgi");
  EXPECT_EQ(session.CGILabel, "run");
  EXPECT_TRUE(session.UseJavaClient);
  EXPECT_EQ(session.GetLoginLevel(), 2);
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
