#include "proxies/www/http_error_page.h"

#include <gtest/gtest.h>

#include "foundation/registry_helpers.h"
#include "platform/os/errors.h"

namespace {

class ErrorPages : public testing::Test {
 protected:
  void SetUp() override { DeleteRegTree("ErrorStrings\\HTTP"); }
  void TearDown() override { DeleteRegTree("ErrorStrings\\HTTP"); }
};

TEST_F(ErrorPages, EachPageHasAStatusThatFitsAndItsOwnTexts) {
  const struct {
    HttpErrorPage page;
    const char* status;
    const char* title;
    const char* text;
  } cases[] = {
      {HttpErrorPage::kAccessDenied, "403 Forbidden", "Access Denied",
       "You do not have sufficient rights for access to this resource"},
      {HttpErrorPage::kMalformedRequest, "400 Bad Request", "Browser Error",
       "Your Browser sent a malformed request"},
      {HttpErrorPage::kProtocolError, "501 Not Implemented", "Protocol Error",
       "Only HTTP, FTP and SSL are currently supported"},
      {HttpErrorPage::kAnonymousAccessDenied, "403 Forbidden", "Access Denied",
       "Anonymous Access Denied"},
      {HttpErrorPage::kGatewayTimeout, "504 Gateway Timeout", "FTP Error",
       "FTP Session has timed out"},
      {HttpErrorPage::kFileAccessDenied, "404 Not Found", "Access Denied",
       "File not found or access denied"},
      {HttpErrorPage::kMethodNotImplemented, "501 Not Implemented", "Method not implemented",
       "This HTTP server does not support this method"},
      {HttpErrorPage::kCgiDisabled, "403 Forbidden", "Access Denied",
       "CGI is not enabled on this server"},
      {HttpErrorPage::kLengthRequired, "411 Length Required", "Length Required",
       "A request body must be sent with its Content-Length"},
  };
  for (const auto& c : cases) {
    const std::string page = BuildErrorPage(c.page);
    const std::string t = c.title;
    EXPECT_EQ(page, std::string("HTTP/1.0 ") + c.status +
                        "\r\nPragma: no-cache\r\nContent-type: text/html\r\n\r\n<HTML><HEAD><TITLE>" +
                        t + "</TITLE></HEAD>\r\n<BODY><H1>" + t + "</H1><P><P>" + c.text +
                        "\r\n</BODY></HTML>\r\n");
  }
}

TEST_F(ErrorPages, SocketErrorsCarryTheFailureEscapedAndATimeOutIs504) {
  const std::string text = "Host name lookup for '<script>x</script>' failed & more";
  const std::string page = BuildErrorPage(HttpErrorPage::kSocketError, &text, WSAECONNREFUSED);
  EXPECT_EQ(page.rfind("HTTP/1.0 502 Bad Gateway\r\n", 0), 0u);
  EXPECT_NE(page.find("<H1>Socket Error</H1><P><P>Host name lookup for &#39;&lt;script&gt;x&lt;/"
                      "script&gt;&#39; failed &amp; more\r\n"),
            std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(ErrorPageStatus(HttpErrorPage::kSocketError, WSAETIMEDOUT), "504 Gateway Timeout");
  const std::string busy = "Too many connections from your computer";
  EXPECT_EQ(BuildErrorPage(HttpErrorPage::kSocketError, &busy, WSAEUSERS)
                .rfind("HTTP/1.0 503 Service Unavailable\r\n", 0),
            0u);
}

TEST_F(ErrorPages, AdministratorsTextsReplaceTheDefaults) {
  WriteRegString("ErrorStrings\\HTTP", "MalformedRequestTitle", "Bad <Request>");
  WriteRegString("ErrorStrings\\HTTP", "MalformedRequestDescription", "Try again");
  const std::string page = BuildErrorPage(HttpErrorPage::kMalformedRequest);
  EXPECT_NE(page.find("<TITLE>Bad &lt;Request&gt;</TITLE>"), std::string::npos);
  EXPECT_NE(page.find("<H1>Bad &lt;Request&gt;</H1><P><P>Try again\r\n"), std::string::npos);
}

}  // namespace
