// What a hop's connection options take out of a header list before the
// gateway passes it on.
#include "proxies/www/http_header.h"

#include <gtest/gtest.h>

namespace {

std::string Names(const CHTTPHeaderList& list) {
  std::string out;
  for (const CHTTPHeader& h : list) out += (out.empty() ? "" : " ") + h.Name;
  return out;
}

TEST(HopByHopHeaders, ConnectionOptionsAndTheirFieldsGoTheRestStays) {
  struct Case {
    const char* what;
    CHTTPHeaderList in;
    const char* left;
  };
  const Case cases[] = {
      {"a named field, whatever its case",
       {{"Host", "a.test"}, {"Connection", "x-secret"}, {"X-Secret", "1"}, {"Accept", "*/*"}},
       "Host Accept"},
      {"several options with white space, and every record of a named field",
       {{"Connection", " keep-alive ,X-A,\tx-b "}, {"X-A", "1"}, {"Keep-Alive", "300"},
        {"X-B", "2"}, {"x-a", "3"}, {"X-C", "4"}},
       "X-C"},
      {"options spread over several Connection records and Proxy-Connection",
       {{"Connection", "X-A"}, {"Proxy-Connection", "X-B"}, {"connection", "X-C"},
        {"X-A", "1"}, {"X-B", "2"}, {"X-C", "3"}, {"X-D", "4"}},
       "X-D"},
      {"empty options name nothing",
       {{"Connection", ", ,"}, {"X-A", "1"}},
       "X-A"},
      {"the fields that route and frame the message stay even when named",
       {{"Host", "a.test"}, {"Content-Length", "5"}, {"Transfer-Encoding", "chunked"},
        {"Connection", "host, content-length, Transfer-Encoding, X-A"}, {"X-A", "1"}},
       "Host Content-Length Transfer-Encoding"},
      {"a list without connection options is left alone",
       {{"Host", "a.test"}, {"X-Secret", "1"}},
       "Host X-Secret"},
  };
  for (const Case& c : cases) {
    CHTTPHeaderList list = c.in;
    RemoveHopByHopHeaders(list);
    EXPECT_EQ(c.left, Names(list)) << c.what;
  }
}

}  // namespace
