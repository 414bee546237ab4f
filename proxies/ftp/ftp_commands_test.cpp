#include "proxies/ftp/ftp_commands.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(FTPCommands, CommandsAreKnownByTheirFirstFourCharactersInAnyCase) {
  const struct {
    const char* line;
    int expected;
  } cases[] = {
      {"", ftp_command::kEmpty},
      {"USER anna@host\r\n", ftp_command::kUser},
      {"user anna@host\r\n", ftp_command::kUser},
      {"USERanna@host\r\n", ftp_command::kUser},
      {"PORT 127,0,0,1,4,1\r\n", ftp_command::kPort},
      {"pasv\r\n", ftp_command::kPasv},
      {"EPSV\r\n", ftp_command::kEpsv},
      {"epsv ALL\r\n", ftp_command::kEpsv},
      {"EPRT |1|127.0.0.1|1025|\r\n", ftp_command::kEprt},
      {"RETR file\r\n", ftp_command::kOther},
      {"USE\r\n", ftp_command::kOther},
      {"\r\n", ftp_command::kOther},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyFTPCommand(c.line), c.expected) << c.line;
}

TEST(FTPCommands, TheLoginNamesUserHostAndPort) {
  const struct {
    const char* line;
    FTPLoginForm form;
    const char* user;
    const char* host;
    UINT port;
    bool port_given;
  } cases[] = {
      {"USER bob@host\r\n", FTPLoginForm::kProxyLogin, "bob", "host", 21, false},
      {"USER bob@host:21\r\n", FTPLoginForm::kProxyLogin, "bob", "host", 21, true},
      {"USER anna@corp@mirror:2121\r\n", FTPLoginForm::kProxyLogin, "anna@corp", "mirror", 2121,
       true},
      {"USERbob@host\r\n", FTPLoginForm::kProxyLogin, "bob", "host", 21, false},
      {"USER bob@10.0.0.5:65535  \r\n", FTPLoginForm::kProxyLogin, "bob", "10.0.0.5", 65535,
       true},
      {"USER @host\r\n", FTPLoginForm::kProxyLogin, "", "host", 21, false},
      {"USER anonymous\r\n", FTPLoginForm::kNoHost, "", "", 21, false},
      {"USER\r\n", FTPLoginForm::kNoHost, "", "", 21, false},
      {"USER bob@\r\n", FTPLoginForm::kBad, "", "", 0, false},
      {"USER bob@:21\r\n", FTPLoginForm::kBad, "", "", 0, false},
      {"USER bob@host:\r\n", FTPLoginForm::kBad, "", "", 0, false},
      {"USER bob@host:0\r\n", FTPLoginForm::kBad, "", "", 0, false},
      {"USER bob@host:65536\r\n", FTPLoginForm::kBad, "", "", 0, false},
      {"USER bob@host:21x\r\n", FTPLoginForm::kBad, "", "", 0, false},
      {"USER bob@ho st\r\n", FTPLoginForm::kBad, "", "", 0, false},
      {"USER bob@ho\tst:21\r\n", FTPLoginForm::kBad, "", "", 0, false},
  };
  for (const auto& c : cases) {
    FTPLogin login;
    const FTPLoginForm form = ParseFTPLogin(FTPUserArgument(c.line), login);
    EXPECT_EQ(form, c.form) << c.line;
    if (form != FTPLoginForm::kProxyLogin || c.form != FTPLoginForm::kProxyLogin) continue;
    EXPECT_EQ(login.user, c.user) << c.line;
    EXPECT_EQ(login.host, c.host) << c.line;
    EXPECT_EQ(login.port, c.port) << c.line;
    EXPECT_EQ(login.port_given, c.port_given) << c.line;
  }
}

TEST(FTPCommands, TheUserArgumentIsTheTextAfterTheFirstBlankOrFromTheFifthCharacter) {
  EXPECT_EQ(FTPUserArgument("USER anna\r\n"), "anna");
  EXPECT_EQ(FTPUserArgument("USER a b\r\n"), "a b");
  EXPECT_EQ(FTPUserArgument("USERanna \r\n"), "anna");
  EXPECT_EQ(FTPUserArgument("USER\r\n"), "");
}

TEST(FTPCommands, PortAndPassiveAddressesNeedSixNumbersOfOneByteEach) {
  const struct {
    const char* line;
    bool passive;
    BOOL ok;
    DWORD address;
    UINT port;
  } cases[] = {
      {"PORT 10,0,0,5,4,1", false, TRUE, 0x0A000005, 1025},
      {"PORT 127,0,0,1,255,255", false, TRUE, 0x7F000001, 65535},
      {"port 1, 2, 3, 4, 5, 6", false, TRUE, 0x01020304, 1286},
      {"PORT 10,0,0,5,4", false, FALSE, 0, 0},
      {"PORT 10,0,0,5,4,", false, FALSE, 0, 0},
      {"PORT 10,0,0,256,4,1", false, FALSE, 0, 0},
      {"PORT 10,0,0,5,4,1000", false, FALSE, 0, 0},
      {"PORT -1,0,0,5,4,1", false, FALSE, 0, 0},
      {"PORT", false, FALSE, 0, 0},
      {"PORT10,0,0,5,4,1", false, FALSE, 0, 0},
      {"227 Entering Passive Mode (1,2,3,4,19,137)", true, TRUE, 0x01020304, 19 * 256 + 137},
      {"227 Entering Passive Mode (1,2,3,4,19,137).", true, TRUE, 0x01020304, 19 * 256 + 137},
      {"227 =1,2,3,4,19,137", true, FALSE, 0, 0},
      {"227 (1,2,3,4,19)", true, FALSE, 0, 0},
      {"227 (1,2,3,4,19,999)", true, FALSE, 0, 0},
      {"(1,2,3,4,19,137)", true, FALSE, 0, 0},
  };
  for (const auto& c : cases) {
    DWORD address = 0;
    UINT port = 0;
    const BOOL ok = c.passive ? ParseFTPPassiveReply(c.line, address, port)
                              : ParseFTPPortCommand(c.line, address, port);
    EXPECT_EQ(ok, c.ok) << c.line;
    if (!ok || !c.ok) continue;
    EXPECT_EQ(address, c.address) << c.line;
    EXPECT_EQ(port, c.port) << c.line;
  }
}

TEST(FTPCommands, HostPortIsWrittenFirstOctetFirstHighPortByteFirst) {
  EXPECT_EQ(FormatFTPHostPort(0xC0A80102, 1025), "192,168,1,2,4,1");
  EXPECT_EQ(FormatFTPHostPort(0x7F000001, 65535), "127,0,0,1,255,255");
}

TEST(FTPCommands, ReplyCodesAreTheFirstThreeDigits) {
  EXPECT_EQ(FTPReplyCode("220 ready\r\n"), 220);
  EXPECT_EQ(FTPReplyCode("227-\r\n"), 227);
  EXPECT_EQ(FTPReplyCode("22\r\n"), -1);
  EXPECT_EQ(FTPReplyCode(" 220 x\r\n"), -1);
  EXPECT_EQ(FTPReplyCode("ab3 x"), -1);
}

}  // namespace
