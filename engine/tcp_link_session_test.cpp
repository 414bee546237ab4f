// The link session between two connections that are already open: what it
// relays (urgent data included, both ways), how it describes the link, and
// how it ends when the remote host closes.
#include "engine/tcp_link_session.h"

#include <gtest/gtest.h>

#include "engine/framework_test_util.h"
#include "foundation/dns_cache.h"
#include "platform/classlib/text.h"

namespace {

using namespace framework_testing;

// Reads until `want` bytes arrived, the peer closed or the time ran out.
std::string ReadBytes(SOCKET s, std::size_t want, int ms = 5000) {
  std::string got;
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (got.size() < want) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    WSAPOLLFD p{s, POLLIN, 0};
    if (winsock::WSAPoll(&p, 1, static_cast<INT>(left.count())) <= 0) break;
    char buf[4096];
    int n = winsock::recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, n);
  }
  return got;
}

bool IsClosed(SOCKET s, int ms = 5000) {
  WSAPOLLFD p{s, POLLIN, 0};
  if (winsock::WSAPoll(&p, 1, ms) <= 0) return false;
  char c;
  return winsock::recv(s, &c, 1, 0) == 0;
}

// The urgent byte once it has arrived, else -1.
int ReadUrgent(SOCKET s) {
  int value = -1;
  WaitFor([&] {
    char c = 0;
    if (winsock::recv(s, &c, 1, MSG_OOB) != 1) return false;
    value = static_cast<unsigned char>(c);
    return true;
  });
  return value;
}

class TCPLinkSessionTest : public FrameworkTest {
 protected:
  // The application's connection (app.client the application's end) and
  // the remote host's (remote.server the host's end); the gateway's ends go
  // to a started link session.
  void StartLink() {
    CTestTCPService* service = StartService();
    session_ = std::make_shared<CTCPLinkSession>("telnet.exe", "anna");
    session_->SetSockets(app_.server, remote_.client);
    app_.server = INVALID_SOCKET;
    remote_.client = INVALID_SOCKET;
    session_->SetRightsFrom(*service);
    session_->SetLoggingFrom(*service);
    session_->Start();
    ASSERT_TRUE(WaitFor([&] { return session_->GetRequest().rfind("TCPLink: 127.0.0.1:", 0) == 0; }));
  }

  trovane::test_support::Pair app_;
  trovane::test_support::Pair remote_;
  std::shared_ptr<CTCPLinkSession> session_;
};

TEST_F(TCPLinkSessionTest, DescribesTheLinkUntilAProtocolIsRecognised) {
  // The remote host goes by the name the name cache knows for it.
  CDNSCache::RemoveAllForTesting();
  CDNSCache::AddReverse("remote.test", 0x7F000001);
  StartLink();
  const std::string expected =
      cstr::Format("TCPLink: 127.0.0.1:%u <-> remote.test:%u",
                   trovane::test_support::LocalPort(app_.client),
                   trovane::test_support::LocalPort(remote_.server));
  EXPECT_EQ(expected, session_->GetRequest());
  EXPECT_EQ(0, session_->SessionKind);
  EXPECT_EQ("telnet.exe", session_->GetApplicationName());

  const std::string request = "GET /page.html HTTP/1.1\r\nHost: www\r\n\r\n";
  winsock::send(app_.client, request.data(), static_cast<int>(request.size()), 0);
  EXPECT_EQ(request, ReadBytes(remote_.server, request.size()));
  // The kind is set before the description, which is read under the
  // session's lock: once the description is there, so is the kind.
  const std::string described =
      cstr::Format("http://www:%u/page.html", trovane::test_support::LocalPort(remote_.server));
  ASSERT_TRUE(WaitFor([&] { return session_->GetRequest() == described; }));
  EXPECT_EQ(5, session_->SessionKind);
  const std::string answer = "HTTP/1.0 200 OK\r\n\r\nhello";
  winsock::send(remote_.server, answer.data(), static_cast<int>(answer.size()), 0);
  EXPECT_EQ(answer, ReadBytes(app_.client, answer.size()));
}

TEST_F(TCPLinkSessionTest, UrgentDataArriveAsUrgentDataBothWays) {
  StartLink();
  winsock::send(app_.client, "ab", 2, 0);
  winsock::send(app_.client, "!", 1, MSG_OOB);
  EXPECT_EQ('!', ReadUrgent(remote_.server));
  EXPECT_EQ("ab", ReadBytes(remote_.server, 2));

  winsock::send(remote_.server, "xy", 2, 0);
  winsock::send(remote_.server, "#", 1, MSG_OOB);
  EXPECT_EQ('#', ReadUrgent(app_.client));
  EXPECT_EQ("xy", ReadBytes(app_.client, 2));
  EXPECT_FALSE(session_->IsTerminated());
}

TEST_F(TCPLinkSessionTest, DataPendingFromAClosingHostReachTheClientFirst) {
  StartLink();
  std::string tail(300 * 1024, 'z');
  std::thread writer([&] {
    winsock::send(remote_.server, tail.data(), static_cast<int>(tail.size()), 0);
    winsock::closesocket(remote_.server);
    remote_.server = INVALID_SOCKET;
  });
  EXPECT_EQ(tail, ReadBytes(app_.client, tail.size(), 10000));
  writer.join();
  EXPECT_TRUE(IsClosed(app_.client));
  // The host's close ended what it sends; the application ends the rest.
  winsock::closesocket(app_.client);
  app_.client = INVALID_SOCKET;
  EXPECT_TRUE(WaitFor([&] { return session_->IsTerminated() == TRUE; }));
}

// A close passes on the end of one direction only: the peer on the other
// side reads everything, then the end, and may still answer, as a server
// that answers only once its input has ended does (`wc -c`).
struct HalfCloseCase {
  const char* name;
  bool application_closes_first;
};

class TCPLinkHalfCloseTest : public TCPLinkSessionTest,
                             public ::testing::WithParamInterface<HalfCloseCase> {};

TEST_P(TCPLinkHalfCloseTest, TheOtherDirectionFlowsUntilItEndsToo) {
  StartLink();
  SOCKET first = GetParam().application_closes_first ? app_.client : remote_.server;
  SOCKET second = GetParam().application_closes_first ? remote_.server : app_.client;
  const std::string request(200 * 1024, 'q');
  std::thread writer([&] {
    winsock::send(first, request.data(), static_cast<int>(request.size()), 0);
    winsock::shutdown(first, SD_SEND);
  });
  EXPECT_EQ(request, ReadBytes(second, request.size() + 1, 10000)) << "then the end";
  writer.join();
  EXPECT_FALSE(session_->IsTerminated());

  const std::string answer = "204800\n";
  winsock::send(second, answer.data(), static_cast<int>(answer.size()), 0);
  EXPECT_EQ(answer, ReadBytes(first, answer.size()));
  winsock::shutdown(second, SD_SEND);
  EXPECT_TRUE(IsClosed(first));
  EXPECT_TRUE(WaitFor([&] { return session_->IsTerminated() == TRUE; }));
}

INSTANTIATE_TEST_SUITE_P(EitherSide, TCPLinkHalfCloseTest,
                         ::testing::Values(HalfCloseCase{"ApplicationFirst", true},
                                           HalfCloseCase{"HostFirst", false}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
