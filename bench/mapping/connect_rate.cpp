// The short-connection side of the TCP mapping benchmark, in C++ so that the
// client (and the origin) outrun what they measure: a Python client tops out
// near 2,000 connections per second, below the gateway.
//
//   mapping_connect_rate origin
//       listens on a loopback port, prints it, and then answers every
//       connection's one byte with "y" and closes it (8 accepting threads);
//   mapping_connect_rate client PORT TOTAL CLIENTS
//       makes TOTAL connections to PORT, CLIENTS at once, each sending "x"
//       and reading the answer before it closes; prints "RATE FAILED", the
//       connections per second and the failures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

int Origin() {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener, 4096) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::printf("%u\n", ntohs(a.sin_port));
  std::fflush(stdout);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([listener] {
      for (;;) {
        int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) continue;
        char byte;
        if (::recv(c, &byte, 1, 0) == 1) ::send(c, "y", 1, MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  for (auto& t : threads) t.join();
  return 0;
}

int Client(int port, long total, int clients) {
  std::atomic<long> next{0};
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&] {
      while (next.fetch_add(1) < total) {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{10, 0};
        ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char byte = 0;
        const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                        ::send(s, "x", 1, MSG_NOSIGNAL) == 1 && ::recv(s, &byte, 1, 0) == 1 &&
                        byte == 'y';
        ::close(s);
        (ok ? done : failed).fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%.0f %ld\n", static_cast<double>(done.load()) / seconds, failed.load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "origin") == 0) return Origin();
  if (argc == 5 && std::strcmp(argv[1], "client") == 0)
    return Client(std::atoi(argv[2]), std::atol(argv[3]), std::atoi(argv[4]));
  std::fprintf(stderr, "usage: mapping_connect_rate origin | client PORT TOTAL CLIENTS\n");
  return 2;
}
