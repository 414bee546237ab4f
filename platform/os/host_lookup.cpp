#include "platform/os/host_lookup.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/os/threads.h"

namespace trovane::platform {

bool IsAcceptableHostName(const char* name) {
  if (name == nullptr) return false;
  std::size_t n = 0;
  for (const char* p = name; *p != '\0'; ++p, ++n) {
    if (n >= 255) return false;
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return n > 0;
}

}  // namespace trovane::platform

namespace {

using trovane::platform::IsAcceptableHostName;
using trovane::platform::WsaErrorFromGai;

// A look-up of a name whose server never answers holds its worker for the
// resolver's whole time-out (several seconds), so the pool must be wide
// enough that hundreds of those leave workers for the names that answer at
// once; workers that find nothing to do for kWorkerIdle end.
constexpr int kMaxWorkers = 512;
constexpr auto kWorkerIdle = std::chrono::seconds(30);
// Look-ups waiting for a worker beyond this fail at once (WSAENOBUFS)
// rather than queue without end.
constexpr std::size_t kMaxQueued = 4096;

struct Answer {
  std::string name;
  std::vector<in_addr> addresses;
};

class SystemResolver : public trovane::platform::HostResolver {
 public:
  int ResolveName(const std::string& name, std::string& canonical,
                  std::vector<in_addr>& addresses) override {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* list = nullptr;
    int r = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (r != 0) return WsaErrorFromGai(r);
    canonical = list->ai_canonname != nullptr ? list->ai_canonname : name;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
      addresses.push_back(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
    }
    ::freeaddrinfo(list);
    return 0;
  }

  int ResolveAddress(in_addr address, std::string& name) override {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = address;
    char host[NI_MAXHOST];
    int r = ::getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host,
                          nullptr, 0, NI_NAMEREQD);
    if (r != 0) return WsaErrorFromGai(r);
    name = host;
    return 0;
  }
};

std::atomic<trovane::platform::HostResolver*> g_resolver{nullptr};

trovane::platform::HostResolver& Resolver() {
  trovane::platform::HostResolver* installed = g_resolver.load();
  return installed != nullptr ? *installed : trovane::platform::SystemHostResolver();
}

// Looks up the name of `address`. 0 or the Windows Sockets error.
int ReverseLookup(in_addr address, Answer* answer) {
  std::string name;
  int r = Resolver().ResolveAddress(address, name);
  if (r != 0) return r;
  if (!IsAcceptableHostName(name.c_str())) return WSAHOST_NOT_FOUND;
  answer->name = name;
  answer->addresses.push_back(address);
  return 0;
}

// Looks up the addresses of `name`. 0 or the Windows Sockets error.
int ForwardLookup(const std::string& name, Answer* answer) {
  if (!IsAcceptableHostName(name.c_str())) return WSAHOST_NOT_FOUND;
  std::string canonical;
  std::vector<in_addr> addresses;
  int r = Resolver().ResolveName(name, canonical, addresses);
  if (r != 0) return r;
  if (canonical.empty()) canonical = name;
  if (!IsAcceptableHostName(canonical.c_str())) return WSAHOST_NOT_FOUND;
  answer->name = canonical;
  for (const in_addr& a : addresses) {
    bool seen = false;
    for (const in_addr& b : answer->addresses) seen = seen || b.s_addr == a.s_addr;
    if (!seen) answer->addresses.push_back(a);
  }
  return answer->addresses.empty() ? WSANO_DATA : 0;
}

// The bytes a HOSTENT of `answer` takes: the structure, the alias list (empty),
// the address list, the addresses and the name.
int PackedSize(const Answer& answer) {
  std::size_t n = answer.addresses.size();
  return static_cast<int>(sizeof(hostent) + sizeof(char*) * (n + 2) + sizeof(in_addr) * n +
                          answer.name.size() + 1);
}

// Writes the HOSTENT of `answer` into `buf`, with every pointer pointing into
// `buf`; the caller has checked the size and the alignment.
void Pack(const Answer& answer, char* buf) {
  std::size_t n = answer.addresses.size();
  auto* h = reinterpret_cast<hostent*>(buf);
  auto** aliases = reinterpret_cast<char**>(buf + sizeof(hostent));
  char** addr_list = aliases + 1;
  auto* addrs = reinterpret_cast<char*>(addr_list + n + 1);
  char* name = addrs + sizeof(in_addr) * n;
  aliases[0] = nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(addrs + sizeof(in_addr) * i, &answer.addresses[i], sizeof(in_addr));
    addr_list[i] = addrs + sizeof(in_addr) * i;
  }
  addr_list[n] = nullptr;
  std::memcpy(name, answer.name.c_str(), answer.name.size() + 1);
  h->h_name = name;
  h->h_aliases = aliases;
  h->h_addrtype = AF_INET;
  h->h_length = sizeof(in_addr);
  h->h_addr_list = addr_list;
}

bool AlignedForHostent(const char* buf) {
  return reinterpret_cast<std::uintptr_t>(buf) % alignof(hostent) == 0;
}

struct Request {
  HANDLE handle = nullptr;
  HWND hwnd = nullptr;
  UINT message = 0;
  bool reverse = false;
  in_addr address{};
  std::string name;
  char* buf = nullptr;
  int buflen = 0;
  bool cancelled = false;  // guarded by the pool's lock
};

// The look-up workers: started on demand, at most kMaxWorkers, ended after
// kWorkerIdle without work. `mu_` guards the queue, the pending map and the
// counters.
class LookupPool {
 public:
  static LookupPool& Instance() {
    static LookupPool* pool = new LookupPool;  // outlives every thread
    return *pool;
  }

  // nullptr with WSAENOBUFS when too many look-ups already wait.
  HANDLE Start(std::shared_ptr<Request> request) {
    std::lock_guard<std::mutex> lock(mu_);
    if (queue_.size() >= kMaxQueued) {
      WSASetLastError(WSAENOBUFS);
      return nullptr;
    }
    request->handle = reinterpret_cast<HANDLE>(next_handle_++);
    pending_.emplace(request->handle, request);
    queue_.push_back(request);
    // Every waiting request has a worker of its own while the pool may grow,
    // so a quick name never queues behind slow ones.
    if (queue_.size() > static_cast<std::size_t>(idle_) && workers_ < kMaxWorkers) {
      try {
        std::thread(&LookupPool::Work, this).detach();
        ++workers_;
      } catch (const std::system_error&) {
        // No thread to be had: the workers there are take it in turn.
      }
    }
    cv_.notify_one();
    return request->handle;
  }

  bool Cancel(HANDLE handle) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = pending_.find(handle);
    if (it == pending_.end()) return false;
    it->second->cancelled = true;  // a worker that has it drops the answer
    pending_.erase(it);
    return true;
  }

 private:
  LookupPool() = default;

  void Work() {
    for (;;) {
      std::shared_ptr<Request> r;
      {
        std::unique_lock<std::mutex> lock(mu_);
        ++idle_;
        const bool work = cv_.wait_for(lock, kWorkerIdle, [&] { return !queue_.empty(); });
        --idle_;
        if (!work) {
          --workers_;
          return;
        }
        r = std::move(queue_.front());
        queue_.pop_front();
        if (r->cancelled) continue;
      }
      Answer answer;
      int error = r->reverse ? ReverseLookup(r->address, &answer) : ForwardLookup(r->name, &answer);
      int needed = 0;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (r->cancelled) continue;
        pending_.erase(r->handle);
        if (error == 0) {
          needed = PackedSize(answer);
          if (needed > r->buflen) {
            error = WSAENOBUFS;
          } else {
            Pack(answer, r->buf);
          }
        }
      }
      ::PostMessage(r->hwnd, r->message, reinterpret_cast<WPARAM>(r->handle),
                    WSAMAKEASYNCREPLY(needed, error));
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Request>> queue_;
  std::unordered_map<HANDLE, std::shared_ptr<Request>> pending_;
  std::uintptr_t next_handle_ = 1;
  int workers_ = 0;
  int idle_ = 0;
};

HANDLE FailHandle(int code) {
  WSASetLastError(code);
  return nullptr;
}

}  // namespace

namespace winsock {

HOSTENT* gethostbyname(const char* name) {
  if (name == nullptr) {
    WSASetLastError(WSAEFAULT);
    return nullptr;
  }
  Answer answer;
  int error = ForwardLookup(name, &answer);
  if (error != 0) {
    WSASetLastError(error);
    return nullptr;
  }
  thread_local std::unique_ptr<char[]> storage;
  thread_local int storage_size = 0;
  int needed = PackedSize(answer);
  if (needed > storage_size) {
    storage.reset(new char[static_cast<std::size_t>(needed)]);  // aligned for any type
    storage_size = needed;
  }
  Pack(answer, storage.get());
  return reinterpret_cast<HOSTENT*>(storage.get());
}

HANDLE WSAAsyncGetHostByAddr(HWND hwnd, UINT message, const char* addr, int len, int type,
                             char* buf, int buflen) {
  if (type != AF_INET) return FailHandle(WSAEAFNOSUPPORT);
  if (addr == nullptr || len != static_cast<int>(sizeof(in_addr))) return FailHandle(WSAEFAULT);
  if (buf == nullptr || buflen < 0 || !AlignedForHostent(buf)) return FailHandle(WSAEFAULT);
  if (!::IsWindow(hwnd)) return FailHandle(WSAEINVAL);
  auto request = std::make_shared<Request>();
  request->hwnd = hwnd;
  request->message = message;
  request->reverse = true;
  std::memcpy(&request->address, addr, sizeof(in_addr));
  request->buf = buf;
  request->buflen = buflen;
  return LookupPool::Instance().Start(std::move(request));
}

HANDLE WSAAsyncGetHostByName(HWND hwnd, UINT message, const char* name, char* buf, int buflen) {
  if (name == nullptr) return FailHandle(WSAEFAULT);
  if (buf == nullptr || buflen < 0 || !AlignedForHostent(buf)) return FailHandle(WSAEFAULT);
  if (!::IsWindow(hwnd)) return FailHandle(WSAEINVAL);
  auto request = std::make_shared<Request>();
  request->hwnd = hwnd;
  request->message = message;
  request->name = name;
  request->buf = buf;
  request->buflen = buflen;
  return LookupPool::Instance().Start(std::move(request));
}

int WSACancelAsyncRequest(HANDLE request) {
  if (!LookupPool::Instance().Cancel(request)) {
    WSASetLastError(WSAEINVAL);
    return SOCKET_ERROR;
  }
  return 0;
}

}  // namespace winsock

namespace trovane::platform {

HostResolver& SystemHostResolver() {
  static SystemResolver* system = new SystemResolver;  // outlives every worker
  return *system;
}

void SetHostResolverForTesting(HostResolver* resolver) { g_resolver.store(resolver); }

}  // namespace trovane::platform
