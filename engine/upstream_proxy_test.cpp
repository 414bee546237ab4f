// The connect methods against real upstream servers from Debian, each
// started by the test on loopback with a configuration of its own:
// tinyproxy as the upstream HTTP proxy and CONNECT tunnel, dante-server as
// the SOCKS 4 server.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>

#include "engine/framework_test_util.h"
#include "platform/classlib/text.h"

extern char** environ;

namespace {

using namespace framework_testing;

UINT FreePort() {
  unsigned short port;
  SOCKET s = trovane::test_support::Listener(&port);
  winsock::closesocket(s);
  return port;
}

bool Accepts(UINT port) {
  SOCKET c = winsock::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = trovane::test_support::Loopback(static_cast<unsigned short>(port));
  bool ok = winsock::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  winsock::closesocket(c);
  return ok;
}

// A daemon of the test in a process group of its own, ended with it.
class Daemon {
 public:
  Daemon(const std::vector<std::string>& argv, const std::string& log, UINT port) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawn(&pid_, args[0], &files, &attributes, args.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    ready_ = pid_ != 0 && WaitFor([&] { return Accepts(port); }, std::chrono::seconds(10));
  }
  ~Daemon() {
    if (pid_ == 0) return;
    kill(-pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
  bool ready() const { return ready_; }

 private:
  pid_t pid_ = 0;
  bool ready_ = false;
};

// A loopback HTTP server that answers every request with one page, and an
// echo server; each serves one connection at a time.
class LoopbackServer {
 public:
  explicit LoopbackServer(bool http) : http_(http) {
    listener_ = trovane::test_support::Listener(&port_);
    thread_ = std::thread([this] {
      for (;;) {
        SOCKET s = winsock::accept(listener_, nullptr, nullptr);
        if (s == INVALID_SOCKET) return;
        current_ = s;
        Serve(s);
        if (current_.exchange(INVALID_SOCKET) != INVALID_SOCKET) winsock::closesocket(s);
      }
    });
  }
  ~LoopbackServer() {
    winsock::closesocket(listener_);
    SOCKET s = current_.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) winsock::closesocket(s);
    thread_.join();
  }
  UINT port() const { return port_; }

 private:
  void Serve(SOCKET s) {
    std::string got;
    for (;;) {
      WSAPOLLFD p{s, POLLIN, 0};
      if (winsock::WSAPoll(&p, 1, 10000) <= 0) return;
      char buf[1024];
      int n = winsock::recv(s, buf, sizeof buf, 0);
      if (n <= 0) return;
      if (!http_) {
        winsock::send(s, buf, n, 0);
        continue;
      }
      got.append(buf, n);
      if (got.find("\r\n\r\n") == std::string::npos) continue;
      const std::string page =
          "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 14\r\n\r\nfrom upstream\n";
      winsock::send(s, page.data(), static_cast<int>(page.size()), 0);
      return;
    }
  }

  bool http_;
  SOCKET listener_;
  unsigned short port_ = 0;
  std::thread thread_;
  std::atomic<SOCKET> current_{INVALID_SOCKET};
};

class UpstreamProxyTest : public FrameworkTest {
 protected:
  void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
  }

  std::unique_ptr<Daemon> Tinyproxy(UINT port, UINT connect_port) {
    const std::string conf = home_ + "/tinyproxy.conf";
    WriteFile(conf, cstr::Format("Listen 127.0.0.1\nPort %u\nTimeout 30\nAllow 127.0.0.1\n"
                                 "ConnectPort %u\nMaxClients 10\nLogLevel Info\n",
                                 port, connect_port));
    return std::make_unique<Daemon>(
        std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf}, home_ + "/tinyproxy.log",
        port);
  }

  std::unique_ptr<Daemon> Dante(UINT port, UINT allowed_port) {
    const std::string conf = home_ + "/danted.conf";
    WriteFile(conf, cstr::Format(
                        "logoutput: stderr\n"
                        "internal: 127.0.0.1 port = %u\n"
                        "external: 127.0.0.1\n"
                        "socksmethod: none\n"
                        "clientmethod: none\n"
                        "user.privileged: root\n"
                        "user.unprivileged: nobody\n"
                        "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                        "socks pass { from: 127.0.0.0/8 to: 127.0.0.1/32 port = %u\n"
                        "  command: connect\n  protocol: tcp }\n"
                        "socks block { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n",
                        port, allowed_port));
    return std::make_unique<Daemon>(
        std::vector<std::string>{"/usr/sbin/danted", "-f", conf, "-N", "1", "-p",
                                 home_ + "/danted.pid"},
        home_ + "/danted.log", port);
  }

  static void SkipWithout(const char* program) {
    if (access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed";
  }

  std::unique_ptr<Client> Session(int method, UINT proxy_port) {
    CTestTCPService* service = StartService("Test Service", [&](CTestTCPService& s) {
      s.ConnectMethod = method;
      s.ProxyServer = "127.0.0.1";
      s.ProxyPort = static_cast<int>(proxy_port);
    });
    auto c = std::make_unique<Client>(service->PortNumber);
    EXPECT_EQ("ready", c->ReadLine());
    return c;
  }
};

TEST_F(UpstreamProxyTest, TinyproxyServesARequestSentToItAsTheServer) {
  SkipWithout("/usr/bin/tinyproxy");
  LoopbackServer web(true);
  const UINT proxy_port = FreePort();
  auto proxy = Tinyproxy(proxy_port, web.port());
  ASSERT_TRUE(proxy->ready());
  auto c = Session(connect_method::kUpstreamProxy, proxy_port);
  c->Send(cstr::Format("connect 127.0.0.1 %u\r\n", web.port()));
  ASSERT_EQ("connected", c->ReadLine());
  c->Send(cstr::Format("send GET http://127.0.0.1:%u/page HTTP/1.0\r\n", web.port()));
  c->Send("send \r\n");
  EXPECT_EQ("HTTP/1.0 200 OK", c->ReadLine(10000));
  std::string line;
  do {
    line = c->ReadLine(10000);
  } while (!line.empty() && line != "<timeout>" && line != "<closed>");
  EXPECT_EQ("from upstream", c->ReadLine(10000));
}

TEST_F(UpstreamProxyTest, TinyproxyTunnelsAConnectAndRefusesOneItMayNot) {
  SkipWithout("/usr/bin/tinyproxy");
  LoopbackServer echo(false);
  LoopbackServer other(false);
  const UINT proxy_port = FreePort();
  auto proxy = Tinyproxy(proxy_port, echo.port());
  ASSERT_TRUE(proxy->ready());
  auto c = Session(connect_method::kConnectTunnel, proxy_port);
  c->Send(cstr::Format("connect 127.0.0.1 %u\r\n", echo.port()));
  ASSERT_EQ("connected", c->ReadLine(10000));
  c->Send("send through the tunnel\r\n");
  EXPECT_EQ("through the tunnel", c->ReadLine(10000));

  auto refused = std::make_unique<Client>(GetEngine().ServiceManager.Find("Test Service")->PortNumber);
  ASSERT_EQ("ready", refused->ReadLine());
  refused->Send(cstr::Format("connect 127.0.0.1 %u\r\n", other.port()));
  EXPECT_EQ(cstr::Format("error 0 SSLTunnelling connect to 127.0.0.1:%u failed - bad response "
                         "from HTTP server",
                         other.port()),
            refused->ReadLine(10000));
}

TEST_F(UpstreamProxyTest, DanteGrantsAndRefusesSocks4Connections) {
  SkipWithout("/usr/sbin/danted");
  LoopbackServer echo(false);
  LoopbackServer blocked(false);
  const UINT socks_port = FreePort();
  auto socks = Dante(socks_port, echo.port());
  ASSERT_TRUE(socks->ready());
  auto c = Session(connect_method::kSocks4, socks_port);
  c->Send(cstr::Format("connect 127.0.0.1 %u\r\n", echo.port()));
  ASSERT_EQ("connected", c->ReadLine(10000));
  c->Send("send via socks\r\n");
  EXPECT_EQ("via socks", c->ReadLine(10000));

  auto refused = std::make_unique<Client>(GetEngine().ServiceManager.Find("Test Service")->PortNumber);
  ASSERT_EQ("ready", refused->ReadLine());
  refused->Send(cstr::Format("connect 127.0.0.1 %u\r\n", blocked.port()));
  EXPECT_EQ(cstr::Format("error 0 SOCKS4 connect to 127.0.0.1:%u failed - denied by SOCKS server",
                         blocked.port()),
            refused->ReadLine(10000));
}

}  // namespace
