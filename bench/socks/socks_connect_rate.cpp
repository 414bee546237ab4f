// The rate of new connections through a SOCKS 5 proxy. Each of the threads
// opens a connection to the proxy, sends the method selection, reads its
// answer, sends the CONNECT request for the origin, reads its reply, sends
// an HTTP/1.0 GET and reads the answer to its end; then the next
// connection. Prints connections per second (and failures) after the run.
//
//   socks_connect_rate PROXY_PORT ORIGIN_PORT PATH [--threads N] [--seconds S]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> g_stop{false};
std::atomic<long> g_done{0};
std::atomic<long> g_failed{0};

bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadExact(int fd, char* buf, size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, buf, size, 0);
    if (n <= 0) return false;
    buf += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool OneConnection(int proxy_port, int origin_port, const std::string& get) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in proxy{};
  proxy.sin_family = AF_INET;
  proxy.sin_port = htons(static_cast<uint16_t>(proxy_port));
  proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) == 0;
  if (ok) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A proxy that never answers counts as a failure, not as a hang.
    timeval wait{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // As curl does it: the method selection, its answer, then the request
    // (some proxies read the two only one at a time).
    const unsigned char hello[] = {5, 1, 0};
    const unsigned char request[] = {5, 1, 0, 1, 127, 0, 0, 1,
                                     static_cast<unsigned char>(origin_port >> 8),
                                     static_cast<unsigned char>(origin_port & 0xFF)};
    char method[2];
    char reply[10];
    ok = SendAll(fd, reinterpret_cast<const char*>(hello), sizeof hello) &&
         ReadExact(fd, method, sizeof method) && method[1] == 0 &&
         SendAll(fd, reinterpret_cast<const char*>(request), sizeof request) &&
         ReadExact(fd, reply, sizeof reply) && reply[1] == 0 &&
         SendAll(fd, get.data(), get.size());
    if (ok) {
      char buf[16384];
      size_t total = 0;
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        total += static_cast<size_t>(n);
      }
      ok = total > 1024;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s PROXY_PORT ORIGIN_PORT PATH [--threads N] [--seconds S]\n",
                 argv[0]);
    return 2;
  }
  const int proxy_port = std::atoi(argv[1]);
  const int origin_port = std::atoi(argv[2]);
  const std::string get = std::string("GET ") + argv[3] + " HTTP/1.0\r\n\r\n";
  int threads = 64;
  double seconds = 5;
  for (int i = 4; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--threads") == 0) threads = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
  }
  std::vector<std::thread> workers;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      while (!g_stop.load()) {
        if (OneConnection(proxy_port, origin_port, get)) {
          g_done.fetch_add(1);
        } else {
          g_failed.fetch_add(1);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  g_stop = true;
  for (auto& w : workers) w.join();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.0f connections/s (%ld done, %ld failed, %.1f s)\n", g_done.load() / elapsed,
              g_done.load(), g_failed.load(), elapsed);
  return 0;
}
