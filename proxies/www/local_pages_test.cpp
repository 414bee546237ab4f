#include "proxies/www/local_pages.h"

#include <gtest/gtest.h>

#include <map>

namespace {

TEST(LocalPages, NamesAreEncodedAsOneUrlSegment) {
  EXPECT_EQ("plain-name_1.txt~", EncodeUrlSegment("plain-name_1.txt~"));
  EXPECT_EQ("a%20b%2Bc%25d%23e%3Ff%2Fg", EncodeUrlSegment("a b+c%d#e?f/g"));
  EXPECT_EQ("%3Cb%3E%22%26", EncodeUrlSegment("<b>\"&"));
  EXPECT_EQ("%C3%A9", EncodeUrlSegment("\xC3\xA9"));
  EXPECT_EQ(std::string(17, ' '), ListingPadding("abc"));
  EXPECT_EQ("", ListingPadding(std::string(25, 'x')));
}

TEST(LocalPages, LoginTemplateMarkersAreFilledAndEscaped) {
  LoginPageValues values;
  values.Url = "http://example.test/a?b=1&c=<2>";
  values.Port = "808";
  values.UserName = "ann\"<script>";
  values.Trovane = "127.0.0.1:8080";
  const struct {
    const char* line;
    const char* expected;
  } cases[] = {
      {"<p>plain</p>   ", "<p>plain</p>\r\n"},
      {"<a href=\"##URL##\">go</a>", "<a href=\"http://example.test/a?b=1&amp;c=&lt;2&gt;\">go</a>\r\n"},
      {"port ##PORT##;", "port 808;\r\n"},
      {"user ##USERNAME##", "user ann&quot;&lt;script&gt;\r\n"},
      {"<param value=\"##TROVANE##\">", "<param value=\"127.0.0.1:8080\">\r\n"},
      // Several markers: only the last one found is replaced.
      {"##PORT## ##URL##", "808 ##URL##\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, FillLoginTemplateLine(c.line, values)) << c.line;
}

TEST(LocalPages, CgiVariablesFollowCgi11) {
  CgiRequest request;
  request.QueryString = "x=1";
  request.Method = "POST";
  request.RemoteAddress = "127.0.0.1";
  request.ServerName = "127.0.0.2";
  request.ServerPort = 8080;
  request.Protocol = "HTTP/1.0";
  request.PathInfo = "a/b";
  request.PathTranslated = "/srv/www/a/b";
  request.ScriptName = "/srv/cgi/prog";
  const CHTTPHeaderList headers = {
      {"Content-Type", "text/plain"},   {"Content-Length", "5"},
      {"User-Agent", "curl/7.88"},      {"X-Custom-Header", "v"},
      {"Authorization", "Basic YTpi"},  {"Proxy-Authorization", "Basic c2VjcmV0"},
      {"Proxy", "http://10.9.9.9:3128/"}, {"Bad=Name", "dropped"},
  };
  std::map<std::string, std::string> got;
  for (const auto& [name, value] : BuildCgiVariables(request, headers)) {
    EXPECT_EQ(0u, got.count(name)) << name;
    got[name] = value;
  }
  const std::map<std::string, std::string> expected = {
      {"QUERY_STRING", "x=1"},
      {"REQUEST_METHOD", "POST"},
      {"CONTENT_TYPE", "text/plain"},
      {"CONTENT_LENGTH", "5"},
      {"REMOTE_ADDR", "127.0.0.1"},
      {"SERVER_NAME", "127.0.0.2"},
      {"SERVER_PORT", "8080"},
      {"SERVER_PROTOCOL", "HTTP/1.0"},
      {"SERVER_SOFTWARE", "Vorn Trovane Engine"},
      {"GATEWAY_INTERFACE", "CGI/1.1"},
      {"PATH_INFO", "a/b"},
      {"PATH_TRANSLATED", "/srv/www/a/b"},
      {"SCRIPT_NAME", "/srv/cgi/prog"},
      {"HTTP_USER_AGENT", "curl/7.88"},
      {"HTTP_X_CUSTOM_HEADER", "v"},
      {"AUTH_TYPE", "Basic"},
      {"HTTP_AUTHORIZATION", "Basic YTpi"},
  };
  EXPECT_EQ(expected, got);
}

TEST(LocalPages, WithoutAuthorizationTheProgramGetsNoAuthType) {
  CgiRequest request;
  for (const auto& [name, value] : BuildCgiVariables(request, {{"Accept", "*/*"}})) {
    EXPECT_NE("AUTH_TYPE", name);
    EXPECT_NE("HTTP_AUTHORIZATION", name);
    EXPECT_NE("PATH_INFO", name);
  }
}

}  // namespace
