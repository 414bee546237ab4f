// socket_echo: N client connections, each doing 64-byte request/response
// round trips on loopback, against
//   (a) a server whose session threads own X1Sockets and get their events as
//       thread messages (the gateway's own way: the accept callback on the
//       engine thread, one thread per session), and
//   (b) a plain blocking-socket echo server with one thread per connection.
// Prints round trips per second of both, their ratio, and the CPU time per
// round trip (the server's share and the whole process's).
//
// Usage: socket_echo [--seconds S] [--connections N[,N...]]
// Defaults: 3 seconds per run, 1 and 64 connections.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "foundation/x1_socket.h"
#include "foundation/x1_socket_exception.h"
#include "foundation/x1_socket_window.h"
#include "platform/os/handles.h"
#include "platform/os/sync.h"
#include "platform/os/threads.h"
#include "platform/classlib/win_thread.h"
#include "test_support/x1_socket_test_key.h"

namespace {

constexpr int kMessageSize = 64;

double CpuSeconds(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double WallSeconds() { return CpuSeconds(CLOCK_MONOTONIC); }

// ---- (a) the X1Socket server ----

class EchoSession : public CWinThread {
 public:
  explicit EchoSession(SOCKET accepted) : accepted_(accepted) {}

  BOOL InitInstance() override {
    socket_.Attach(accepted_);
    socket_.SetAsyncEvents(FD_READ | FD_CLOSE);
    socket_.EnableAsync();
    return TRUE;
  }

  BOOL OnThreadMessage(const MSG& msg) override {
    try {
      if (msg.message == WM_X1SOCKET_READ) {
        int n = socket_.Receive(buffer_, sizeof buffer_, 0);
        if (n > 0) socket_.Send(buffer_, n, 0);
      } else if (msg.message == WM_X1SOCKET_CLOSE) {
        socket_.Close();
        ::PostQuitMessage(0);
      }
    } catch (const X1SocketException& e) {
      std::fprintf(stderr, "session: %s\n", e.ErrorText.c_str());
      ::PostQuitMessage(1);
    }
    return TRUE;
  }

 private:
  SOCKET accepted_;
  X1Socket socket_;
  char buffer_[4096];
};

void AcceptCallback(DWORD_PTR, X1Socket* listener, long event) {
  if (event != FD_ACCEPT) return;
  SOCKET s = listener->Accept();
  auto* session = new EchoSession(s);  // deletes itself when its thread ends
  if (!session->CreateThread()) {
    delete session;
    winsock::closesocket(s);
  }
}

// The engine thread: makes the first socket of the process (and so owns the
// notification window), listens, and runs the accept callback.
class EngineThread : public CWinThread {
 public:
  explicit EngineThread(HANDLE ready) : ready_(ready) { m_bAutoDelete = FALSE; }

  BOOL InitInstance() override {
    listener_.SetCallback(&AcceptCallback, 0);
    listener_.Create(SOCK_STREAM);
    listener_.Bind(TestKey(), 0, "127.0.0.1");
    listener_.Listen(128);
    listener_.SetAsyncEvents(FD_ACCEPT);
    listener_.EnableAsync();
    port = static_cast<unsigned short>(listener_.GetLocalPort());
    ::SetEvent(ready_);
    return TRUE;
  }

  unsigned short port = 0;

 private:
  HANDLE ready_;
  X1Socket listener_;
};

unsigned short StartX1Server() {
  HANDLE ready = ::CreateEvent(nullptr, TRUE, FALSE, nullptr);
  auto* engine = new EngineThread(ready);  // runs for the rest of the process
  if (!engine->CreateThread() || ::WaitForSingleObject(ready, 10000) != WAIT_OBJECT_0) {
    std::fprintf(stderr, "engine thread did not start\n");
    std::exit(1);
  }
  ::CloseHandle(ready);
  return engine->port;
}

// ---- (b) the blocking server ----

bool SendAll(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::send(fd, data, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    data += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool RecvAll(int fd, char* data, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, data, n, 0);
    if (r <= 0) return false;
    data += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

unsigned short StartBlockingServer() {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 128) != 0) {
    std::perror("blocking server");
    std::exit(1);
  }
  socklen_t len = sizeof a;
  ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  std::thread([l] {
    for (;;) {
      int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::thread([c] {
        char buf[4096];
        for (;;) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0 || !SendAll(c, buf, static_cast<std::size_t>(n))) break;
        }
        ::close(c);
      }).detach();
    }
  }).detach();
  return ntohs(a.sin_port);
}

// ---- the clients ----

struct Result {
  double round_trips_per_second;
  double server_cpu_us_per_rt;
  double total_cpu_us_per_rt;
};

enum Phase : int { kWarmUp, kMeasure, kStop };

struct Client {
  std::atomic<long long> round_trips{0};
  long long at_start = 0;
  long long at_end = 0;
  double cpu_start = 0;
  double cpu_end = 0;
  bool failed = false;
};

void RunClient(unsigned short port, Client* me, std::atomic<int>* phase) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    me->failed = true;
    ::close(fd);
    return;
  }
  char request[kMessageSize];
  char response[kMessageSize];
  std::memset(request, 'r', sizeof request);
  int seen = kWarmUp;
  long long done = 0;
  for (;;) {
    int now = phase->load(std::memory_order_relaxed);
    if (now != seen) {
      if (now == kMeasure) {
        me->at_start = done;
        me->cpu_start = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      } else {
        me->at_end = done;
        me->cpu_end = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        break;
      }
      seen = now;
    }
    if (!SendAll(fd, request, sizeof request) || !RecvAll(fd, response, sizeof response)) {
      me->failed = true;
      me->at_end = done;
      me->cpu_end = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
      break;
    }
    ++done;
  }
  ::close(fd);
}

Result Measure(unsigned short port, int connections, double seconds) {
  std::atomic<int> phase{kWarmUp};
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::thread> threads;
  for (int i = 0; i < connections; ++i) {
    clients.push_back(std::make_unique<Client>());
    threads.emplace_back(RunClient, port, clients.back().get(), &phase);
  }
  ::usleep(700 * 1000);  // connections made, threads warm
  double cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  double wall0 = WallSeconds();
  phase = kMeasure;
  ::usleep(static_cast<useconds_t>(seconds * 1e6));
  phase = kStop;
  double wall1 = WallSeconds();
  double cpu1 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
  for (std::thread& t : threads) t.join();
  long long rts = 0;
  double client_cpu = 0;
  for (auto& c : clients) {
    if (c->failed) std::fprintf(stderr, "a client connection failed\n");
    rts += c->at_end - c->at_start;
    client_cpu += c->cpu_end - c->cpu_start;
  }
  // The clients stop within one round trip of the window's end, so their
  // counts and CPU times match the window closely enough.
  Result r{};
  double wall = wall1 - wall0;
  r.round_trips_per_second = static_cast<double>(rts) / wall;
  double total_cpu = cpu1 - cpu0;
  r.total_cpu_us_per_rt = rts > 0 ? total_cpu * 1e6 / static_cast<double>(rts) : 0;
  r.server_cpu_us_per_rt = rts > 0 ? (total_cpu - client_cpu) * 1e6 / static_cast<double>(rts) : 0;
  ::usleep(300 * 1000);  // let the sessions see their closes and end
  return r;
}

std::vector<int> ParseList(const char* text) {
  std::vector<int> out;
  std::string s = text;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t comma = s.find(',', pos);
    if (comma == std::string::npos) comma = s.size();
    int n = std::atoi(s.substr(pos, comma - pos).c_str());
    if (n > 0) out.push_back(n);
    pos = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  std::vector<int> connections = {1, 64};
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--connections") == 0 && i + 1 < argc) {
      connections = ParseList(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--seconds S] [--connections N[,N...]]\n", argv[0]);
      return 2;
    }
  }
  if (seconds <= 0 || connections.empty()) {
    std::fprintf(stderr, "nothing to measure\n");
    return 2;
  }
  unsigned short x1_port = StartX1Server();
  unsigned short blocking_port = StartBlockingServer();
  std::printf("%d-byte round trips on loopback, %.1f s per run, %u CPUs\n", kMessageSize, seconds,
              std::thread::hardware_concurrency());
  std::printf("%-12s %-34s %14s %14s %14s\n", "connections", "server", "round trips/s",
              "server us/rt", "process us/rt");
  for (int n : connections) {
    Result a = Measure(x1_port, n, seconds);
    Result b = Measure(blocking_port, n, seconds);
    std::printf("%-12d %-34s %14.0f %14.2f %14.2f\n", n, "(a) X1Socket, thread messages",
                a.round_trips_per_second, a.server_cpu_us_per_rt, a.total_cpu_us_per_rt);
    std::printf("%-12d %-34s %14.0f %14.2f %14.2f\n", n, "(b) blocking, thread per conn",
                b.round_trips_per_second, b.server_cpu_us_per_rt, b.total_cpu_us_per_rt);
    std::printf("%-12d %-34s %13.0f%%\n", n, "ratio (a)/(b)",
                100.0 * a.round_trips_per_second / b.round_trips_per_second);
    std::fflush(stdout);
  }
  return 0;
}
