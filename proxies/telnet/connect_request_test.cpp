#include "proxies/telnet/connect_request.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* line;
  const char* host;
  UINT port;
  BOOL valid;
};

const Case kCases[] = {
    {"host:2323", "host", 2323, TRUE},
    {"host 2323", "host", 2323, TRUE},
    {"host", "host", 23, TRUE},
    {"  host  ", "host", 23, TRUE},
    {"host  2323 ", "host", 2323, TRUE},
    {"10.0.0.1:80", "10.0.0.1", 80, TRUE},
    // The colon wins over the blank; a port without leading digits is 0.
    {"a:b c", "a", 0, FALSE},
    {"a b:7", "a b", 7, TRUE},
    {"host:0", "host", 0, FALSE},
    {"host:65535", "host", 65535, TRUE},
    {"host:65536", "host", 65536, FALSE},
    {"host:99999999999", "host", 0, FALSE},
    {"host:12ab", "host", 12, TRUE},
    {"quit", "quit", 23, TRUE},
};

TEST(ConnectRequest, SplitsAtTheLastColonElseTheLastBlank) {
  for (const Case& c : kCases) {
    const telnet::ConnectRequest r = telnet::SplitConnectRequest(c.line);
    SCOPED_TRACE(c.line);
    EXPECT_EQ(r.Host, c.host);
    EXPECT_EQ(r.ValidPort, c.valid);
    if (c.valid) {
      EXPECT_EQ(r.Port, c.port);
    }
  }
}

}  // namespace
