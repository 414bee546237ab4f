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
#include <unordered_set>
#include <vector>

#include "platform/os/async_resolver.h"
#include "platform/os/descriptor_budget.h"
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

// A name as text: a NUL byte inside would end it early wherever it is
// shown or compared, and make it another name.
bool IsAcceptableName(const std::string& name) {
  return name.find('\0') == std::string::npos && IsAcceptableHostName(name.c_str());
}

// The client whose look-ups the calling thread makes (the one its client
// scope names), 0 for the gateway's own.
// The look-up's client key: the calling thread's client, bound apart from
// datagram clients of the same address when it came over a connection.
std::uint64_t LookupClient() {
  return trovane::platform::AsyncResolver::ClientKey(
      trovane::platform::ClientOfThisThread(), trovane::platform::ClientOfThisThreadIsConnected());
}

// A resolver a test installs answers synchronously, so its look-ups run
// on a pool of worker threads: a look-up of a name that test holds back
// keeps its worker, and the pool must be wide enough that hundreds of
// those leave workers for the names that answer at once; workers that
// find nothing to do for kWorkerIdle end. The system's resolver needs no
// worker: its look-ups are requests of the asynchronous resolver.
constexpr int kMaxWorkers = 512;
constexpr auto kWorkerIdle = std::chrono::seconds(30);
// Look-ups waiting for a worker beyond this fail at once (WSAENOBUFS)
// rather than queue without end.
constexpr std::size_t kMaxQueued = 4096;
// How long a caller of the blocking look-ups waits at most: the resolver's
// own time-outs end a look-up well before, even with a few servers and
// search domains to try.
constexpr int kBlockingDeadlineMs = 10000;

struct Answer {
  std::string name;
  std::vector<std::string> aliases;
  std::vector<in_addr> addresses;
};

class SystemResolver : public trovane::platform::HostResolver {
 public:
  int ResolveName(const std::string& name, std::string& canonical,
                  std::vector<in_addr>& addresses) override {
    trovane::platform::HostAnswer answer;
    int r = trovane::platform::AsyncResolver::Instance().WaitName(
        name, answer, kBlockingDeadlineMs, LookupClient());
    if (r != 0) return r;
    canonical = answer.name;
    addresses = std::move(answer.addresses);
    return 0;
  }

  int ResolveAddress(in_addr address, std::string& name) override {
    trovane::platform::HostAnswer answer;
    int r = trovane::platform::AsyncResolver::Instance().WaitAddress(
        address, answer, kBlockingDeadlineMs, LookupClient());
    if (r != 0) return r;
    name = answer.name;
    return 0;
  }
};

std::atomic<trovane::platform::HostResolver*> g_resolver{nullptr};

trovane::platform::HostResolver& Resolver() {
  trovane::platform::HostResolver* installed = g_resolver.load();
  return installed != nullptr ? *installed : trovane::platform::SystemHostResolver();
}

// Takes what a look-up of `name` found (`found`, or the error `error`)
// into `answer`: 0 or the Windows Sockets error. Names that do not look
// like host names fail the look-up; repeated addresses are dropped.
int AcceptForward(const std::string& name, int error, trovane::platform::HostAnswer& found,
                  Answer* answer) {
  if (error != 0) return error;
  if (found.name.empty()) found.name = name;
  // The name asked for exists and leads to a name that this layer does not
  // pass on (a space, a byte of 0x80 or more): that is an answer it cannot
  // use, not a name that does not exist, which a client would believe.
  if (!IsAcceptableName(found.name)) return WSANO_RECOVERY;
  for (const std::string& alias : found.aliases) {
    if (!IsAcceptableName(alias)) return WSANO_RECOVERY;
  }
  answer->name = std::move(found.name);
  answer->aliases = std::move(found.aliases);
  // A zone may list thousands of addresses for a name (over TCP): each is
  // checked against the others in constant time.
  std::unordered_set<in_addr_t> seen;
  for (const in_addr& a : found.addresses) {
    if (seen.insert(a.s_addr).second) answer->addresses.push_back(a);
  }
  return answer->addresses.empty() ? WSANO_DATA : 0;
}

int AcceptReverse(in_addr address, int error, const std::string& name, Answer* answer) {
  if (error != 0) return error;
  if (!IsAcceptableName(name)) return WSAHOST_NOT_FOUND;
  answer->name = name;
  answer->addresses.push_back(address);
  return 0;
}

// Looks up the name of `address` through the installed resolver. 0 or the
// Windows Sockets error.
int ReverseLookup(in_addr address, Answer* answer) {
  std::string name;
  int r = Resolver().ResolveAddress(address, name);
  return AcceptReverse(address, r, name, answer);
}

// Looks up the addresses of `name` through the installed resolver, or the
// system's (with the aliases it found). 0 or the Windows Sockets error.
int ForwardLookup(const std::string& name, Answer* answer) {
  if (!IsAcceptableHostName(name.c_str())) return WSAHOST_NOT_FOUND;
  trovane::platform::HostAnswer found;
  int r;
  if (g_resolver.load() == nullptr) {
    // A session asks its server's name again where it goes on (after a
    // dial on demand, on connecting): a name that has just run out of time
    // on this thread fails again at once, so the session's client waits
    // the look-up's budget once, not once per asking.
    struct TimedOut {
      std::string name;
      std::chrono::steady_clock::time_point until{};
    };
    thread_local TimedOut timed_out;
    const auto now = std::chrono::steady_clock::now();
    if (timed_out.name == name && now < timed_out.until) return WSATRY_AGAIN;
    r = trovane::platform::AsyncResolver::Instance().WaitName(name, found, kBlockingDeadlineMs,
                                                              LookupClient());
    if (r == WSATRY_AGAIN) {
      timed_out.name = name;
      timed_out.until = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(trovane::platform::AsyncResolver::kLookupBudgetMs);
    }
  } else {
    r = Resolver().ResolveName(name, found.name, found.addresses);
  }
  return AcceptForward(name, r, found, answer);
}

// The bytes a HOSTENT of `answer` takes: the structure, the alias list and
// the address list (each ending with a null), the addresses, the name and
// the aliases' texts.
int PackedSize(const Answer& answer) {
  std::size_t n = answer.addresses.size();
  std::size_t size = sizeof(hostent) + sizeof(char*) * (answer.aliases.size() + 1 + n + 1) +
                     sizeof(in_addr) * n + answer.name.size() + 1;
  for (const std::string& alias : answer.aliases) size += alias.size() + 1;
  return static_cast<int>(size);
}

// Writes the HOSTENT of `answer` into `buf`, with every pointer pointing into
// `buf`; the caller has checked the size and the alignment.
void Pack(const Answer& answer, char* buf) {
  std::size_t n = answer.addresses.size();
  auto* h = reinterpret_cast<hostent*>(buf);
  auto** aliases = reinterpret_cast<char**>(buf + sizeof(hostent));
  char** addr_list = aliases + answer.aliases.size() + 1;
  auto* addrs = reinterpret_cast<char*>(addr_list + n + 1);
  char* text = addrs + sizeof(in_addr) * n;
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(addrs + sizeof(in_addr) * i, &answer.addresses[i], sizeof(in_addr));
    addr_list[i] = addrs + sizeof(in_addr) * i;
  }
  addr_list[n] = nullptr;
  std::memcpy(text, answer.name.c_str(), answer.name.size() + 1);
  h->h_name = text;
  text += answer.name.size() + 1;
  for (std::size_t i = 0; i < answer.aliases.size(); ++i) {
    std::memcpy(text, answer.aliases[i].c_str(), answer.aliases[i].size() + 1);
    aliases[i] = text;
    text += answer.aliases[i].size() + 1;
  }
  aliases[answer.aliases.size()] = nullptr;
  h->h_aliases = aliases;
  h->h_addrtype = AF_INET;
  h->h_length = sizeof(in_addr);
  h->h_addr_list = addr_list;
}

// Makes `answer` fit `buflen` bytes: addresses are left out from the end,
// then aliases, but the name and one address stay. The caller's buffer is
// the size it can use (a DNS reply holds no more), so what is left out is
// what it could not have used. False when not even that fits.
bool CutToFit(Answer& answer, int buflen) {
  while (PackedSize(answer) > buflen && answer.addresses.size() > 1) {
    const std::size_t over = static_cast<std::size_t>(PackedSize(answer) - buflen);
    const std::size_t each = sizeof(char*) + sizeof(in_addr);
    const std::size_t drop = std::min(answer.addresses.size() - 1, (over + each - 1) / each);
    answer.addresses.resize(answer.addresses.size() - drop);
  }
  while (PackedSize(answer) > buflen && !answer.aliases.empty()) answer.aliases.pop_back();
  return PackedSize(answer) <= buflen;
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
    request->handle = reinterpret_cast<HANDLE>(next_handle_);
    next_handle_ += 2;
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
          needed = PackedSize(answer);  // told whole when not even a cut one fits
          if (CutToFit(answer, r->buflen)) {
            needed = PackedSize(answer);
            Pack(answer, r->buf);
          } else {
            error = WSAENOBUFS;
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
  // Even: the asynchronous resolver's handles are odd.
  std::uintptr_t next_handle_ = 2;
  int workers_ = 0;
  int idle_ = 0;
};

HANDLE FailHandle(int code) {
  WSASetLastError(code);
  return nullptr;
}

HANDLE ResolverHandle(std::uint64_t id) { return reinterpret_cast<HANDLE>((id << 1) | 1); }

bool IsResolverHandle(HANDLE handle) { return (reinterpret_cast<std::uintptr_t>(handle) & 1) != 0; }

// What the asynchronous resolver does when a look-up of the system's
// resolver completes: the answer packed into the caller's buffer and the
// message posted (with the resolver's lock held, so a cancellation either
// comes first and nothing is written, or fails).
trovane::platform::AsyncResolver::Done Complete(std::shared_ptr<Request> r) {
  return [r = std::move(r)](std::uint64_t id, trovane::platform::HostAnswer& found) {
    Answer answer;
    int error = r->reverse ? AcceptReverse(r->address, found.error, found.name, &answer)
                           : AcceptForward(r->name, found.error, found, &answer);
    int needed = 0;
    if (error == 0) {
      needed = PackedSize(answer);  // told whole when not even a cut one fits
      if (CutToFit(answer, r->buflen)) {
        needed = PackedSize(answer);
        Pack(answer, r->buf);
      } else {
        error = WSAENOBUFS;
      }
    }
    ::PostMessage(r->hwnd, r->message, reinterpret_cast<WPARAM>(ResolverHandle(id)),
                  WSAMAKEASYNCREPLY(needed, error));
  };
}

// Starts `request` on the installed resolver's pool, or as a request of the
// asynchronous resolver.
HANDLE StartLookup(std::shared_ptr<Request> request) {
  if (g_resolver.load() != nullptr) return LookupPool::Instance().Start(std::move(request));
  auto& resolver = trovane::platform::AsyncResolver::Instance();
  const bool reverse = request->reverse;
  const in_addr address = request->address;
  const std::string name = request->name;
  const std::uint64_t client = LookupClient();
  auto done = Complete(std::move(request));
  std::uint64_t id;
  if (reverse) {
    id = resolver.StartAddress(address, std::move(done), client);
  } else if (!IsAcceptableHostName(name.c_str())) {
    // Refused before any query leaves the machine.
    id = resolver.StartFailed(WSAHOST_NOT_FOUND, std::move(done), client);
  } else {
    id = resolver.StartName(name, std::move(done), client);
  }
  if (id == 0) return FailHandle(WSAENOBUFS);
  return ResolverHandle(id);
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
  return StartLookup(std::move(request));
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
  return StartLookup(std::move(request));
}

int WSACancelAsyncRequest(HANDLE request) {
  const bool cancelled =
      IsResolverHandle(request)
          ? trovane::platform::AsyncResolver::Instance().Cancel(
                reinterpret_cast<std::uintptr_t>(request) >> 1)
          : LookupPool::Instance().Cancel(request);
  if (!cancelled) {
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
