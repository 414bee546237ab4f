// The load client (and a small origin) every benchmark drives its servers
// with. One epoll loop per thread keeps many connections going at once, so
// a thousand clients cost a few threads, and the client stays well ahead of
// the proxy it measures (a Python client tops out near 2,000 connections/s).
//
//   bench_load http  --port P --url http://HOST:PORT/PATH [--proxy] [--unique] [--close]
//                    [--clients N] [--threads T] [--seconds S] [--sources K]
//       keep-alive GETs of URL, straight to port P or (--proxy) through the
//       HTTP proxy on port P; --unique makes every URL one of its own
//       (URL-PID-THREAD-N: a miss for a cache, given an origin that serves
//       every such path); --close makes every request an HTTP/1.0 one
//       on a connection of its own; a connection the server closes is opened
//       again.
//   bench_load socks --port P --origin-port O --path PATH [...]
//       a new connection per request: the SOCKS 5 method selection, CONNECT
//       to 127.0.0.1:O, an HTTP/1.0 GET of PATH read to its end.
//   bench_load echo  --port P [...]
//       a new connection per request: one byte out, one byte back, close;
//       each from one of 64 loopback addresses (127.0.0.2 to 127.0.0.65)
//       in turn, since the client's side keeps every port in TIME_WAIT.
//   bench_load bulk  --port P --bytes B
//       one connection: one byte out, then B bytes read to the end.
//   bench_load serve --port P --bulk-port Q --bytes B [--threads T]
//       the origin of "echo" (port P: each byte answered with one byte, the
//       connection closed once the client closes) and of "bulk" (port Q: B
//       bytes for the first byte received, then closed); runs until killed.
//   bench_load dns-serve --port P [--threads T]
//       a DNS server on UDP port P that answers every query at once with
//       the query itself marked as an answer (no records, no error): the
//       fastest server there is, for the DNS load generator's ceiling;
//       runs until killed.
//
// --sources K (http and socks): each new connection comes from one of K
// loopback addresses (127.0.0.2 on) in turn, as from K client computers;
// without it every connection comes from 127.0.0.1.
//
// Every other address is 127.0.0.1. The client modes print one line of
// key=value fields: done, failed, seconds, rate (done per second), p50_ms,
// p99_ms (latency of a request: from its connect, or for keep-alive from its
// first byte sent, to its last byte read) and bytes (read).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode;
  int port = 0;
  int origin_port = 0;
  int bulk_port = 0;
  std::string url;
  std::string path = "/";
  bool proxy = false;
  bool unique = false;
  bool close = false;
  int clients = 64;
  int sources = 0;  // 0: 127.0.0.1 (echo: 64)
  int threads = 4;
  double seconds = 5;
  uint64_t bytes = 0;
};

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: bench_load http|socks|echo|bulk|serve|dns-serve --port P [--url U] [--proxy]\n"
               "       [--unique] [--close] [--origin-port O] [--path PATH] [--bulk-port Q] [--bytes B]\n"
               "       [--clients N] [--threads T] [--seconds S] [--sources K]\n");
  std::exit(2);
}

Options Parse(int argc, char** argv) {
  if (argc < 2) Usage();
  Options o;
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (a == "--port") o.port = std::atoi(value());
    else if (a == "--origin-port") o.origin_port = std::atoi(value());
    else if (a == "--bulk-port") o.bulk_port = std::atoi(value());
    else if (a == "--url") o.url = value();
    else if (a == "--path") o.path = value();
    else if (a == "--proxy") o.proxy = true;
    else if (a == "--unique") o.unique = true;
    else if (a == "--close") o.close = true;
    else if (a == "--clients") o.clients = std::max(1, std::atoi(value()));
    else if (a == "--threads") o.threads = std::max(1, std::atoi(value()));
    else if (a == "--sources") o.sources = std::clamp(std::atoi(value()), 0, 250);
    else if (a == "--seconds") o.seconds = std::atof(value());
    else if (a == "--bytes") o.bytes = std::strtoull(value(), nullptr, 10);
    else Usage();
  }
  if (o.port <= 0) Usage();
  return o;
}

// A thousand clients, each holding one or two descriptors in the proxy and
// here, pass the usual soft limit of 1,024.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// What one request reads back: a fixed number of bytes, an HTTP response
// (Content-Length, chunked, or to the end), or everything to the end.
class Reader {
 public:
  enum class Kind { kExact, kHttp, kToEnd };
  enum class Result { kMore, kDone, kFailed };

  void Reset(Kind kind, size_t exact = 0) {
    kind_ = kind;
    exact_ = exact;
    got_.clear();
    head_done_ = false;
    body_left_ = 0;
    to_end_ = false;
    chunked_ = false;
    chunk_state_ = ChunkState::kSize;
    line_.clear();
    close_after_ = false;
  }

  // Takes `n` bytes read; kDone once the answer is whole.
  Result Feed(const char* data, size_t n) {
    switch (kind_) {
      case Kind::kExact:
        got_.append(data, std::min(n, exact_ - got_.size()));
        return got_.size() >= exact_ ? Result::kDone : Result::kMore;
      case Kind::kToEnd:
        return Result::kMore;
      case Kind::kHttp:
        return FeedHttp(data, n);
    }
    return Result::kFailed;
  }

  // The server closed: whole only for an answer that runs to the end.
  Result End() const {
    if (kind_ == Kind::kToEnd) return Result::kDone;
    if (kind_ == Kind::kHttp && head_done_ && to_end_) return Result::kDone;
    return Result::kFailed;
  }

  const std::string& got() const { return got_; }
  // The server said it closes after this answer (or it ran to the end).
  bool close_after() const { return close_after_ || to_end_; }

 private:
  enum class ChunkState { kSize, kData, kDataEnd, kTrailer };

  Result FeedHttp(const char* data, size_t n) {
    size_t i = 0;
    if (!head_done_) {
      const size_t before = got_.size();
      got_.append(data, n);
      const size_t end = got_.find("\r\n\r\n");
      if (end == std::string::npos) return got_.size() > 65536 ? Result::kFailed : Result::kMore;
      head_done_ = true;
      i = end + 4 - before;
      if (!ParseHead(got_.substr(0, end + 2))) return Result::kFailed;
      if (!chunked_ && !to_end_ && body_left_ == 0) return Result::kDone;
    }
    if (to_end_) return Result::kMore;
    if (!chunked_) {
      const size_t take = std::min<uint64_t>(body_left_, n - i);
      body_left_ -= take;
      return body_left_ == 0 ? Result::kDone : Result::kMore;
    }
    while (i < n) {
      switch (chunk_state_) {
        case ChunkState::kSize:
        case ChunkState::kDataEnd:
        case ChunkState::kTrailer: {
          const char c = data[i++];
          if (c != '\n') {
            line_.push_back(c);
            if (line_.size() > 1024) return Result::kFailed;
            continue;
          }
          if (chunk_state_ == ChunkState::kSize) {
            body_left_ = std::strtoull(line_.c_str(), nullptr, 16);
            chunk_state_ = body_left_ == 0 ? ChunkState::kTrailer : ChunkState::kData;
          } else if (chunk_state_ == ChunkState::kDataEnd) {
            chunk_state_ = ChunkState::kSize;
          } else if (line_.empty() || line_ == "\r") {
            return Result::kDone;
          }
          line_.clear();
          break;
        }
        case ChunkState::kData: {
          const size_t take = std::min<uint64_t>(body_left_, n - i);
          body_left_ -= take;
          i += take;
          if (body_left_ == 0) chunk_state_ = ChunkState::kDataEnd;
          break;
        }
      }
    }
    return Result::kMore;
  }

  bool ParseHead(const std::string& head) {
    // "HTTP/1.x 200 ..."; anything but 2xx counts as a failed request.
    if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0 || head[9] != '2') return false;
    const bool http10 = head.compare(0, 8, "HTTP/1.0") == 0;
    bool length_known = false;
    bool keep_alive = false;
    size_t pos = head.find("\r\n") + 2;
    while (pos < head.size()) {
      const size_t eol = head.find("\r\n", pos);
      std::string line = head.substr(pos, eol - pos);
      pos = eol + 2;
      std::transform(line.begin(), line.end(), line.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      auto value = [&](const char* name) -> const char* {
        const size_t len = std::strlen(name);
        if (line.compare(0, len, name) != 0) return nullptr;
        const char* v = line.c_str() + len;
        while (*v == ' ') ++v;
        return v;
      };
      if (const char* v = value("content-length:")) {
        body_left_ = std::strtoull(v, nullptr, 10);
        length_known = true;
      } else if (const char* te = value("transfer-encoding:")) {
        chunked_ = std::strstr(te, "chunked") != nullptr;
      } else if (const char* c = value("connection:")) {
        if (std::strstr(c, "close")) close_after_ = true;
        if (std::strstr(c, "keep-alive")) keep_alive = true;
      } else if (const char* pc = value("proxy-connection:")) {
        if (std::strstr(pc, "close")) close_after_ = true;
        if (std::strstr(pc, "keep-alive")) keep_alive = true;
      }
    }
    if (http10 && !keep_alive) close_after_ = true;
    if (!chunked_ && !length_known) to_end_ = true;
    return true;
  }

  Kind kind_ = Kind::kExact;
  size_t exact_ = 0;
  std::string got_;
  bool head_done_ = false;
  uint64_t body_left_ = 0;
  bool to_end_ = false;
  bool chunked_ = false;
  ChunkState chunk_state_ = ChunkState::kSize;
  std::string line_;
  bool close_after_ = false;
};

// One step of a connection's exchange: bytes to send, then what to read.
struct Step {
  std::string send;
  Reader::Kind read;
  size_t exact = 0;
  // A reply whose second byte must be 0 (SOCKS 5 method and CONNECT replies).
  bool socks_reply = false;
};

struct Totals {
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  std::atomic<uint64_t> bytes{0};
};

// One thread's connections, each walking `steps` in turn on its own socket.
// With keep_alive, a connection that finished its exchange starts the last
// step again on the same socket instead of connecting anew.
class Worker {
 public:
  Worker(const Options& o, int clients, int index, Totals* totals)
      : o_(o), clients_(clients), index_(index), totals_(totals) {}

  void Run(Clock::time_point until) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    conns_.resize(static_cast<size_t>(clients_));
    for (size_t i = 0; i < conns_.size(); ++i) Open(i);
    epoll_event events[256];
    char buf[65536];
    while (Clock::now() < until) {
      const int n = ::epoll_wait(epoll_, events, 256, dead_ > 0 ? 1 : 50);
      if (dead_ > 0) {
        // Connections that could not even start (no port free for the
        // moment): try them again.
        dead_ = 0;
        for (size_t i = 0; i < conns_.size(); ++i) {
          if (conns_[i].fd < 0) Open(i);
        }
      }
      for (int e = 0; e < n; ++e) {
        const size_t i = events[e].data.u64;
        Conn& c = conns_[i];
        if (c.fd < 0) continue;
        if (c.connecting) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
          if (err != 0) {
            Fail(i);
            continue;
          }
          c.connecting = false;
        }
        if (c.out_off < c.out.size()) {
          const ssize_t w = ::send(c.fd, c.out.data() + c.out_off, c.out.size() - c.out_off,
                                   MSG_NOSIGNAL);
          if (w < 0 && errno != EAGAIN) {
            Fail(i);
            continue;
          }
          if (w > 0) c.out_off += static_cast<size_t>(w);
          if (c.out_off == c.out.size()) Watch(i, EPOLLIN);
          continue;
        }
        const ssize_t r = ::recv(c.fd, buf, sizeof buf, 0);
        if (r < 0) {
          if (errno != EAGAIN) Fail(i);
          continue;
        }
        if (r == 0) {
          if (c.reader.End() == Reader::Result::kDone) {
            Finished(i, /*closed=*/true);
          } else if (c.reused && c.step == steps_.size() - 1 && c.bytes_this == 0) {
            // A kept-alive connection the server closed before this request:
            // not a failed request, just a connection to open again.
            Close(i);
            Open(i);
          } else {
            Fail(i);
          }
          continue;
        }
        totals_->bytes.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
        c.bytes_this += static_cast<size_t>(r);
        switch (c.reader.Feed(buf, static_cast<size_t>(r))) {
          case Reader::Result::kMore:
            break;
          case Reader::Result::kFailed:
            Fail(i);
            break;
          case Reader::Result::kDone:
            if (steps_[c.step].socks_reply &&
                (c.reader.got().size() < 2 || c.reader.got()[1] != 0)) {
              Fail(i);
            } else if (c.step + 1 < steps_.size()) {
              Begin(i, c.step + 1);
            } else {
              Finished(i, /*closed=*/false);
            }
            break;
        }
      }
    }
    for (size_t i = 0; i < conns_.size(); ++i) Close(i);
    ::close(epoll_);
  }

  std::vector<uint32_t>& latencies_us() { return latencies_; }

  void SetSteps(std::vector<Step> steps, bool keep_alive, int connect_port) {
    steps_ = std::move(steps);
    keep_alive_ = keep_alive;
    connect_port_ = connect_port;
  }

 private:
  struct Conn {
    int fd = -1;
    bool connecting = false;
    bool reused = false;
    size_t step = 0;
    std::string out;
    size_t out_off = 0;
    size_t bytes_this = 0;
    Reader reader;
    Clock::time_point began;
  };

  void Watch(size_t i, uint32_t what) {
    epoll_event ev{};
    ev.events = what;
    ev.data.u64 = i;
    ::epoll_ctl(epoll_, EPOLL_CTL_MOD, conns_[i].fd, &ev);
  }

  void Open(size_t i) {
    Conn& c = conns_[i];
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (c.fd < 0) {
      totals_->failed.fetch_add(1, std::memory_order_relaxed);
      ++dead_;
      return;
    }
    int one = 1;
    ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Here the client closes first, so every connection leaves its port in
    // TIME_WAIT: from one address, connect then spends most of its time
    // looking for a free port, and the client, not the server, sets the
    // pace. Each connection comes from one of 64 loopback addresses in
    // turn, the port chosen by connect. The other modes do the same when
    // asked, to load the server as many client computers would.
    const int sources = o_.mode == "echo" && o_.sources == 0 ? 64 : o_.sources;
    if (sources > 0) {
      ::setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      sockaddr_in from = Loopback(0);
      from.sin_addr.s_addr =
          htonl(INADDR_LOOPBACK + 1 + (next_source_++ % static_cast<uint32_t>(sources)));
      ::bind(c.fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    }
    const sockaddr_in to = Loopback(connect_port_);
    c.began = Clock::now();
    c.reused = false;
    c.connecting = ::connect(c.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0;
    if (c.connecting && errno != EINPROGRESS) {
      ::close(c.fd);
      c.fd = -1;
      totals_->failed.fetch_add(1, std::memory_order_relaxed);
      ++dead_;
      return;
    }
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = i;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c.fd, &ev);
    Begin(i, 0);
  }

  void Begin(size_t i, size_t step) {
    Conn& c = conns_[i];
    c.step = step;
    c.out = steps_[step].send;
    if (o_.unique && step == steps_.size() - 1) {
      // The suffix goes just before " HTTP/1.1" of the request line. Not a
      // query: a cache may pass those by without looking.
      const size_t at = c.out.find(" HTTP/");
      // The process id keeps the URLs of one run apart from an earlier
      // run's, which a cache may still hold.
      c.out.insert(at, "-" + std::to_string(::getpid()) + "-" + std::to_string(index_) + "-" +
                           std::to_string(++serial_));
    }
    c.out_off = 0;
    c.bytes_this = 0;
    c.reader.Reset(steps_[step].read, steps_[step].exact);
    Watch(i, EPOLLOUT);
  }

  void Finished(size_t i, bool closed) {
    Conn& c = conns_[i];
    const auto us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c.began).count();
    latencies_.push_back(static_cast<uint32_t>(std::min<int64_t>(us, UINT32_MAX)));
    totals_->done.fetch_add(1, std::memory_order_relaxed);
    if (keep_alive_ && !closed && !c.reader.close_after()) {
      c.began = Clock::now();
      c.reused = true;
      Begin(i, steps_.size() - 1);
      return;
    }
    Close(i);
    Open(i);
  }

  void Fail(size_t i) {
    totals_->failed.fetch_add(1, std::memory_order_relaxed);
    Close(i);
    Open(i);
  }

  void Close(size_t i) {
    Conn& c = conns_[i];
    if (c.fd >= 0) ::close(c.fd);  // closing drops it from the epoll set too
    c.fd = -1;
  }

  const Options& o_;
  const int clients_;
  const int index_;
  Totals* totals_;
  std::vector<Step> steps_;
  bool keep_alive_ = false;
  int connect_port_ = 0;
  int epoll_ = -1;
  int dead_ = 0;
  uint32_t next_source_ = 0;  // the loopback address the next connection comes from
  uint64_t serial_ = 0;
  std::vector<Conn> conns_;
  std::vector<uint32_t> latencies_;
};

std::vector<Step> StepsFor(const Options& o, bool* keep_alive) {
  *keep_alive = false;
  if (o.mode == "http") {
    // http://HOST:PORT/PATH: the Host header from it, the path alone when
    // the request goes straight to the origin.
    const std::string rest = o.url.substr(o.url.find("//") + 2);
    const size_t slash = rest.find('/');
    const std::string host = rest.substr(0, slash);
    const std::string target = o.proxy ? o.url : rest.substr(slash);
    *keep_alive = !o.close;
    return {{"GET " + target + (o.close ? " HTTP/1.0" : " HTTP/1.1") + "\r\nHost: " + host +
                 "\r\n\r\n",
             Reader::Kind::kHttp}};
  }
  if (o.mode == "socks") {
    // As curl does it: the method selection, its answer, then the request
    // (some proxies read the two only one at a time).
    const std::string hello("\x05\x01\x00", 3);
    std::string connect("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
    connect.push_back(static_cast<char>(o.origin_port >> 8));
    connect.push_back(static_cast<char>(o.origin_port & 0xFF));
    return {{hello, Reader::Kind::kExact, 2, true},
            {connect, Reader::Kind::kExact, 10, true},
            {"GET " + o.path + " HTTP/1.0\r\n\r\n", Reader::Kind::kToEnd}};
  }
  if (o.mode == "echo") return {{"x", Reader::Kind::kExact, 1}};
  Usage();
}

int RunClients(const Options& o) {
  bool keep_alive = false;
  const std::vector<Step> steps = StepsFor(o, &keep_alive);
  Totals totals;
  const int threads = std::min(o.threads, o.clients);
  std::vector<std::unique_ptr<Worker>> workers;
  for (int t = 0; t < threads; ++t) {
    const int share = o.clients / threads + (t < o.clients % threads ? 1 : 0);
    workers.push_back(std::make_unique<Worker>(o, share, t, &totals));
    workers.back()->SetSteps(steps, keep_alive, o.port);
  }
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(o.seconds));
  std::vector<std::thread> running;
  for (auto& w : workers) running.emplace_back([&w, until] { w->Run(until); });
  for (auto& t : running) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<uint32_t> all;
  for (auto& w : workers) all.insert(all.end(), w->latencies_us().begin(), w->latencies_us().end());
  std::sort(all.begin(), all.end());
  auto percentile = [&](size_t p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, all.size() * p / 100)] / 1000.0;
  };
  std::printf("done=%ld failed=%ld seconds=%.3f rate=%.1f p50_ms=%.3f p99_ms=%.3f bytes=%llu\n",
              totals.done.load(), totals.failed.load(), elapsed, totals.done.load() / elapsed,
              percentile(50), percentile(99),
              static_cast<unsigned long long>(totals.bytes.load()));
  return 0;
}

int RunBulk(const Options& o) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in to = Loopback(o.port);
  const auto start = Clock::now();
  uint64_t got = 0;
  bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
            ::send(fd, "g", 1, MSG_NOSIGNAL) == 1;
  if (ok) {
    std::vector<char> buf(1 << 20);
    for (;;) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got += static_cast<uint64_t>(n);
    }
  }
  if (fd >= 0) ::close(fd);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const bool whole = ok && got == o.bytes;
  std::printf("done=%d failed=%d seconds=%.3f rate=%.1f mib_s=%.1f bytes=%llu\n", whole ? 1 : 0,
              whole ? 0 : 1, elapsed, whole ? 1 / elapsed : 0.0, got / elapsed / (1 << 20),
              static_cast<unsigned long long>(got));
  return whole ? 0 : 1;
}

// The origin: each thread has listeners of its own on both ports
// (SO_REUSEPORT), so the kernel spreads the connections over the threads.
void Serve(const Options& o) {
  const int epoll = ::epoll_create1(EPOLL_CLOEXEC);
  auto listen_on = [&](int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    const sockaddr_in at = Loopback(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
        ::listen(fd, 4096) != 0) {
      std::perror("bench_load serve: listen");
      std::exit(1);
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = (static_cast<uint64_t>(fd) << 2) | 1;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &ev);
    return fd;
  };
  const int echo_listener = listen_on(o.port);
  const int bulk_listener = o.bulk_port > 0 ? listen_on(o.bulk_port) : -1;
  // Bulk connections: how much each still has to send (by descriptor).
  std::vector<uint64_t> left(1 << 16, 0);
  static const std::vector<char> zeros(1 << 20, 0);
  epoll_event events[256];
  char buf[4096];
  for (;;) {
    const int n = ::epoll_wait(epoll, events, 256, -1);
    for (int e = 0; e < n; ++e) {
      const int fd = static_cast<int>(events[e].data.u64 >> 2);
      const uint64_t tag = events[e].data.u64 & 3;
      if (tag == 1) {  // a listener: 2 marks echo connections, 3 bulk ones
        for (;;) {
          const int c = ::accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (c < 0) break;
          if (static_cast<size_t>(c) >= left.size()) {
            ::close(c);
            continue;
          }
          int one = 1;
          ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.u64 = (static_cast<uint64_t>(c) << 2) | (fd == echo_listener ? 2 : 3);
          ::epoll_ctl(epoll, EPOLL_CTL_ADD, c, &ev);
          left[static_cast<size_t>(c)] = 0;
        }
        continue;
      }
      if (tag == 2) {
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r > 0) {
          std::string answer(static_cast<size_t>(r), 'y');
          if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) >= 0) continue;
        }
        if (r < 0 && errno == EAGAIN) continue;
        ::close(fd);
        continue;
      }
      // Bulk: the first byte starts the sending; then it is paced by EPOLLOUT.
      uint64_t& rest = left[static_cast<size_t>(fd)];
      if (events[e].events & EPOLLIN) {
        const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
        if (r <= 0 && !(r < 0 && errno == EAGAIN)) {
          ::close(fd);
          continue;
        }
        if (r > 0 && rest == 0) {
          rest = o.bytes;
          epoll_event ev{};
          ev.events = EPOLLOUT;
          ev.data.u64 = events[e].data.u64;
          ::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &ev);
        }
        continue;
      }
      while (rest > 0) {
        const ssize_t w = ::send(fd, zeros.data(), std::min<uint64_t>(rest, zeros.size()),
                                 MSG_NOSIGNAL);
        if (w <= 0) break;
        rest -= static_cast<uint64_t>(w);
      }
      if (rest == 0 || errno == EPIPE || errno == ECONNRESET) {
        rest = 0;
        ::close(fd);
      }
    }
  }
  (void)bulk_listener;
}

// Each thread has a socket of its own on the port (SO_REUSEPORT) and moves
// up to 64 datagrams per system call each way.
void ServeDns(const Options& o) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  int buffer = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  const sockaddr_in at = Loopback(o.port);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    std::perror("bench_load dns-serve: bind");
    std::exit(1);
  }
  constexpr int kBatch = 64;
  std::vector<std::array<char, 512>> bufs(kBatch);
  std::vector<sockaddr_in> from(kBatch);
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> msgs(kBatch);
  for (;;) {
    for (int i = 0; i < kBatch; ++i) {
      iov[i] = {bufs[i].data(), bufs[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n <= 0) continue;
    int answers = 0;
    for (int i = 0; i < n; ++i) {
      const unsigned len = msgs[i].msg_len;
      if (len < 12) continue;  // not even a header: nothing to answer
      char* q = bufs[i].data();
      q[2] = static_cast<char>((q[2] & 0x79) | 0x80);  // QR, opcode and RD kept
      q[3] = static_cast<char>(0x80);                  // RA, no error
      iov[answers] = {q, len};
      mmsghdr& m = msgs[answers];
      m.msg_hdr.msg_name = &from[i];
      m.msg_hdr.msg_namelen = sizeof from[i];
      m.msg_hdr.msg_iov = &iov[answers];
      m.msg_hdr.msg_iovlen = 1;
      ++answers;
    }
    if (answers > 0) ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(answers), 0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  RaiseDescriptorLimit();
  if (o.mode == "bulk") return RunBulk(o);
  if (o.mode == "dns-serve") {
    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; ++t) threads.emplace_back([&o] { ServeDns(o); });
    for (auto& t : threads) t.join();
    return 0;
  }
  if (o.mode == "serve") {
    std::vector<std::thread> threads;
    for (int t = 0; t < o.threads; ++t) threads.emplace_back([&o] { Serve(o); });
    for (auto& t : threads) t.join();
    return 0;
  }
  return RunClients(o);
}
