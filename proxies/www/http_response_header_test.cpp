#include "proxies/www/http_response_header.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

TEST(ResponseHeaderEnd, TheSoonestTerminatorEndsTheHeader) {
  const struct {
    std::string text;
    int end;
  } cases[] = {
      {"HTTP/1.0 200 OK\r\n\r\nbody", 19},
      {"HTTP/1.0 200 OK\n\nbody", 17},
      {"HTTP/1.0 200 OK\n\r\nbody", 18},
      {"HTTP/1.0 200 OK\r\nA: b\n\n\r\n\r\n", 23},
      {"HTTP/1.0 200 OK\r\nA: b\r\n", -1},
      {"", -1},
      {"\0\n\n"s, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FindResponseHeaderEnd(c.text.data(), c.text.size()), c.end) << c.text;
  }
}

TEST(ResponseHeaderText, StatusLineAndHeadersComeApart) {
  const struct {
    std::string text;
    const char* version;
    unsigned code;
    const char* reason;
    std::size_t headers;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nServer: x\r\n\r\n", "HTTP/1.1", 200, "OK", 2},
      {"HTTP/1.0 404 Not Found Here\r\n\r\n", "HTTP/1.0", 404, "Not Found Here", 0},
      {"HTTP/1.0 304\r\nETag: a\r\n\r\n", "HTTP/1.0", 304, "", 1},
      // A code that is no number, or too long to be one, reads as 0.
      {"HTTP/1.0 2x0 OK\r\n\r\n", "HTTP/1.0", 0, "OK", 0},
      {"HTTP/1.0 1234567890 Big\r\n\r\n", "HTTP/1.0", 0, "Big", 0},
      {"HTTP/1.0 999999999 Big\r\n\r\n", "HTTP/1.0", 999999999, "Big", 0},
      {"HTTP/1.0\r\n\r\n", "HTTP/1.0\r\n\r\n", 0, "", 0},
  };
  for (const auto& c : cases) {
    std::string version, reason;
    CHTTPHeaderList headers;
    unsigned code = 7;
    ParseResponseText(c.text.data(), c.text.size(), version, reason, headers, code);
    EXPECT_EQ(version, c.version) << c.text;
    EXPECT_EQ(code, c.code) << c.text;
    EXPECT_EQ(reason, c.reason) << c.text;
    EXPECT_EQ(headers.size(), c.headers) << c.text;
  }
  std::string version, reason;
  CHTTPHeaderList headers;
  unsigned code = 0;
  const std::string folded = "HTTP/1.1 200 OK\r\nX-A: one\r\n two\r\n\r\n";
  ParseResponseText(folded.data(), folded.size(), version, reason, headers, code);
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0].Value, "one two");
}

}  // namespace
