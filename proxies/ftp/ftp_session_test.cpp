#include "proxies/ftp/ftp_session.h"

#include <gtest/gtest.h>

#include "foundation/tk_data_object.h"

namespace {

TEST(FTPSession, TheLoginSetsServerPortUpstreamUserAndDescription) {
  const struct {
    const char* line;
    const char* user;
    const char* server;
    DWORD port;
    const char* description;
  } cases[] = {
      {"USER anna@corp@mirror:2121\r\n", "anna@corp", "mirror", 2121,
       "FTP: anna@corp at mirror:2121"},
      {"USER bob@host:21\r\n", "bob", "host", 21, "FTP: bob at host:21"},
      {"USER bob@host\r\n", "bob", "host", 21, "FTP: bob at host"},
      {"USERbob@host\r\n", "bob", "host", 21, "FTP: bob at host"},
  };
  for (const auto& c : cases) {
    CFTPSession s;
    ASSERT_TRUE(s.ParseUserHost(c.line)) << c.line;
    EXPECT_EQ(s.FTPUserName, c.user) << c.line;
    EXPECT_EQ(s.ServerName, c.server) << c.line;
    EXPECT_EQ(s.ServerPort, c.port) << c.line;
    EXPECT_EQ(s.GetRequest(), c.description) << c.line;
    EXPECT_FALSE(s.IsNonProxyRequest) << c.line;
  }
}

TEST(FTPSession, ALoginWithoutAHostIsANonProxyRequestForTheConfiguredTargetOnly) {
  const struct {
    int action;
    const char* host;
    int port;
    BOOL accepted;
    const char* description;
  } cases[] = {
      {0, "", 0, FALSE, "FTP:"},
      {1, "ftp.internal", 21, TRUE, "FTP: anonymous at ftp.internal"},
      {1, "ftp.internal", 2121, TRUE, "FTP: anonymous at ftp.internal:2121"},
      {1, "", 21, FALSE, "FTP:"},  // a target without a host is none
      {2, "ftp.internal", 21, FALSE, "FTP:"},
  };
  for (const auto& c : cases) {
    CFTPSession s;
    s.NonProxyRequestAction = c.action;
    s.NonProxyRequestHost = c.host;
    s.NonProxyRequestPort = c.port;
    EXPECT_EQ(s.ParseUserHost("USER anonymous\r\n"), c.accepted) << c.action << c.host;
    EXPECT_TRUE(s.IsNonProxyRequest);
    CTKDataObject value;
    s.GetVariable(29, value);
    EXPECT_EQ(value.DataType, CTKDataObject::kInt);
    EXPECT_EQ(value.nData, 1) << c.action;
    EXPECT_EQ(s.GetRequest(), c.description);
    if (!c.accepted) continue;
    EXPECT_EQ(s.FTPUserName, "anonymous");
    EXPECT_EQ(s.ServerName, c.host);
    EXPECT_EQ(s.ServerPort, static_cast<DWORD>(c.port));
  }
}

TEST(FTPSession, ALoginWithABadHostOrPortIsRefused) {
  for (const char* line : {"USER bob@\r\n", "USER bob@host:x\r\n", "USER bob@host:0\r\n"}) {
    CFTPSession s;
    EXPECT_FALSE(s.ParseUserHost(line)) << line;
    EXPECT_EQ(s.GetRequest(), "FTP:") << line;
  }
}

}  // namespace
