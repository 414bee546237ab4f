#include "platform/os/async_resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace trovane::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Names remembered as not existing, at most; the oldest go first.
constexpr std::size_t kMaxRemembered = 4096;
// However long a zone asks for, a name that did not exist is asked again
// after an hour, as the name cache renews its own entries.
constexpr unsigned kMaxNegativeSeconds = 3600;
constexpr int kClassIn = 1;
constexpr int kTypeA = 1;
constexpr int kTypeCname = 5;
constexpr int kTypeSoa = 6;

int WsaErrorFromAres(int status) {
  switch (status) {
    case ARES_SUCCESS: return 0;
    case ARES_ENOTFOUND:
    case ARES_EBADNAME: return WSAHOST_NOT_FOUND;
    case ARES_ENODATA: return WSANO_DATA;
    case ARES_EREFUSED:
    case ARES_ENOTIMP:
    case ARES_EFORMERR:
    case ARES_EBADRESP: return WSANO_RECOVERY;
    case ARES_ENOMEM: return WSAENOBUFS;
    default: return WSATRY_AGAIN;  // a time-out, a server failure, no server
  }
}

// The offset just past the name at `at`, or -1 when it runs past the end.
int SkipName(const unsigned char* m, int length, int at) {
  while (at < length) {
    const int label = m[at];
    if (label == 0) return at + 1;
    if ((label & 0xC0) == 0xC0) return at + 2 <= length ? at + 2 : -1;
    at += 1 + label;
  }
  return -1;
}

int Get16(const unsigned char* at) { return (at[0] << 8) | at[1]; }
unsigned Get32(const unsigned char* at) {
  return (static_cast<unsigned>(at[0]) << 24) | (static_cast<unsigned>(at[1]) << 16) |
         (static_cast<unsigned>(at[2]) << 8) | at[3];
}

// How long the reply `m` says its name's absence may be remembered: the
// smaller of its authority SOA's TTL and MINIMUM (RFC 2308); 0 without one.
unsigned NegativeTtl(const unsigned char* m, int length) {
  if (m == nullptr || length < 12) return 0;
  const int questions = Get16(m + 4);
  const int answers = Get16(m + 6);
  const int authority = Get16(m + 8);
  int at = 12;
  for (int i = 0; i < questions; ++i) {
    at = SkipName(m, length, at);
    if (at < 0 || at + 4 > length) return 0;
    at += 4;
  }
  for (int i = 0; i < answers + authority; ++i) {
    at = SkipName(m, length, at);
    if (at < 0 || at + 10 > length) return 0;
    const int type = Get16(m + at);
    const unsigned ttl = Get32(m + at + 4);
    const int rdlength = Get16(m + at + 8);
    at += 10;
    if (at + rdlength > length) return 0;
    if (i >= answers && type == kTypeSoa && rdlength >= 22) {
      return std::min(ttl, Get32(m + at + rdlength - 4));
    }
    at += rdlength;
  }
  return 0;
}

// The name at `at` of the message, its pointers followed; `at` moves past
// it. False when it runs past the message, loops or is longer than 255.
bool ReadName(const unsigned char* m, int length, int& at, std::string& name) {
  name.clear();
  int pos = at;
  bool jumped = false;
  for (int steps = 0; steps < 128; ++steps) {
    if (pos >= length) return false;
    const int label = m[pos];
    if (label == 0) {
      if (!jumped) at = pos + 1;
      return true;
    }
    if ((label & 0xC0) == 0xC0) {
      if (pos + 1 >= length) return false;
      if (!jumped) at = pos + 2;
      jumped = true;
      pos = ((label & 0x3F) << 8) | m[pos + 1];
      continue;
    }
    if ((label & 0xC0) != 0 || pos + 1 + label > length) return false;
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(m + pos + 1), static_cast<std::size_t>(label));
    if (name.size() > 255) return false;
    pos += 1 + label;
  }
  return false;
}

std::string Folded(std::string name) {
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

// The answer of a reply to a query of type A: the CNAME chain from the
// question's name, in the order its links lead (whatever the order of the
// records), then the addresses of the chain's last name. ARES_SUCCESS, or
// ARES_ENODATA when the chain ends at no address, ARES_EBADRESP when the
// reply cannot be read.
int ParseAddressReply(const unsigned char* m, int length, HostAnswer& answer) {
  if (m == nullptr || length < 12 || Get16(m + 4) != 1) return ARES_EBADRESP;
  const int answers = Get16(m + 6);
  int at = 12;
  std::string asked;
  if (!ReadName(m, length, at, asked) || at + 4 > length) return ARES_EBADRESP;
  at += 4;
  std::unordered_map<std::string, std::string> cnames;  // folded owner -> target
  std::vector<std::pair<std::string, in_addr>> addresses;  // folded owner, address
  std::string owner;
  std::string target;
  for (int i = 0; i < answers; ++i) {
    if (!ReadName(m, length, at, owner) || at + 10 > length) return ARES_EBADRESP;
    const int type = Get16(m + at);
    const int record_class = Get16(m + at + 2);
    const int rdlength = Get16(m + at + 8);
    at += 10;
    if (at + rdlength > length) return ARES_EBADRESP;
    if (record_class == kClassIn && type == kTypeCname) {
      int rdata = at;
      if (!ReadName(m, length, rdata, target)) return ARES_EBADRESP;
      cnames.emplace(Folded(owner), target);
    } else if (record_class == kClassIn && type == kTypeA && rdlength == 4) {
      in_addr address;
      std::memcpy(&address, m + at, 4);
      addresses.emplace_back(Folded(owner), address);
    }
    at += rdlength;
  }
  std::string name = asked;
  // A chain longer than any resolver follows, or a loop, ends here.
  for (int links = 0; links < 16; ++links) {
    auto next = cnames.find(Folded(name));
    if (next == cnames.end()) break;
    answer.aliases.push_back(name);
    name = next->second;
  }
  answer.name = name;
  const std::string folded = Folded(name);
  for (const auto& [holder, address] : addresses) {
    if (holder == folded) answer.addresses.push_back(address);
  }
  return answer.addresses.empty() ? ARES_ENODATA : ARES_SUCCESS;
}

HostAnswer FromHostent(const hostent* host) {
  HostAnswer answer;
  if (host->h_name != nullptr) answer.name = host->h_name;
  for (char** alias = host->h_aliases; alias != nullptr && *alias != nullptr; ++alias) {
    answer.aliases.emplace_back(*alias);
  }
  if (host->h_addrtype == AF_INET && host->h_length == static_cast<int>(sizeof(in_addr))) {
    for (char** a = host->h_addr_list; a != nullptr && *a != nullptr; ++a) {
      in_addr address;
      std::memcpy(&address, *a, sizeof address);
      answer.addresses.push_back(address);
    }
  }
  return answer;
}

HostAnswer Failed(int error) {
  HostAnswer answer;
  answer.error = error;
  return answer;
}

int CloseOnExec(ares_socket_t fd, int, void*) {
  // A CGI or a dialer script the gateway starts must not inherit the
  // resolver's sockets.
  return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0 ? 0 : -1;
}

}  // namespace

struct AsyncResolver::State {
  struct Channel;
  struct Job {
    std::uint64_t id = 0;
    bool reverse = false;
    int failed = 0;  // a request that completes with this error at once
    std::string name;
    in_addr address{};
    Done done;
    bool cancelled = false;  // guarded by mu
    // The resolver thread only: the names the search tries, in turn.
    std::vector<std::string> candidates;
    std::size_t next = 0;
    bool saw_nodata = false;
    Channel* channel = nullptr;  // the one it began on
    bool remember = true;  // every reply so far gave the time to remember it
    unsigned negative_ttl = UINT_MAX;
    State* state = nullptr;
  };

  std::mutex mu;
  std::deque<Job*> incoming;                                  // guarded by mu
  std::atomic<bool> stopping{false};
  std::thread thread;
  std::unordered_map<std::uint64_t, std::unique_ptr<Job>> jobs;  // guarded by mu; owns
  std::uint64_t next_id = 1;                                  // guarded by mu
  int wake_fd = -1;

  // A c-ares channel of one reading of the configuration. When the
  // configuration file changes, new look-ups go to a new channel; the old
  // one serves the look-ups it has until the last ends, then goes.
  struct Channel {
    ares_channel channel = nullptr;
    int ndots = 1;
    std::vector<std::string> domains;
    int jobs = 0;  // look-ups begun on it and not finished
  };
  // The resolver thread only (the first made before it starts); the last
  // is the one new look-ups go to.
  std::vector<std::unique_ptr<Channel>> channels;
  // What the configuration file was when the last channel read it; empty
  // for a resolver whose servers a test gave.
  std::string watched_path;
  struct stat watched{};
  Clock::time_point next_check{};
  struct Absent {
    int error;
    Clock::time_point until;
    std::uint64_t generation;
  };
  std::unordered_map<std::string, Absent> absent;
  std::deque<std::pair<std::string, std::uint64_t>> absent_order;
  std::uint64_t absent_generation = 0;

  void Init();
  static std::unique_ptr<Channel> ReadConfiguration();
  // A new channel when the configuration file has changed since the last
  // reading (looked at every few seconds); channels whose look-ups have
  // all ended, and are not the last, go.
  void FollowConfiguration();
  void InitForTesting(const std::string& servers, const std::vector<std::string>& search,
                      int timeout_ms);
  void Run();
  void Begin(Job* job);
  void Query(Job* job);
  // The job's Done runs with `answer` unless it was cancelled; the job ends.
  void Finish(Job* job, HostAnswer& answer);
  void FinishNegative(Job* job);
  bool LookUpAbsent(const std::string& name, int& error);
  void RememberAbsent(const std::string& name, int error, unsigned seconds);
  std::uint64_t Start(std::unique_ptr<Job> job);

  static void OnQuery(void* arg, int status, int timeouts, unsigned char* abuf, int alen);
  static void OnReverse(void* arg, int status, int timeouts, hostent* host);
};

std::unique_ptr<AsyncResolver::State::Channel> AsyncResolver::State::ReadConfiguration() {
  auto made = std::make_unique<Channel>();
  if (ares_init(&made->channel) != ARES_SUCCESS) {
    made->channel = nullptr;
    return made;
  }
  ares_options options{};
  int mask = 0;
  if (ares_save_options(made->channel, &options, &mask) == ARES_SUCCESS) {
    made->ndots = options.ndots;
    for (int i = 0; i < options.ndomains; ++i) made->domains.emplace_back(options.domains[i]);
    // Each try of a server waits twice as long as the one before.
    const int timeout = std::max(options.timeout, 1);  // milliseconds
    int tries = std::max(options.tries, 1);
    long long worst = 0;
    for (int k = 0; k < tries && k < 20; ++k) worst += static_cast<long long>(timeout) << k;
    ares_destroy_options(&options);
    if (worst > kLookupBudgetMs) {
      tries = std::min(tries, 2);
      ares_options bounded{};
      bounded.timeout = kLookupBudgetMs / ((1 << tries) - 1);
      bounded.tries = tries;
      ares_channel replacement = nullptr;
      if (ares_init_options(&replacement, &bounded, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES) ==
          ARES_SUCCESS) {
        ares_destroy(made->channel);
        made->channel = replacement;
      }
    }
  }
  ares_set_socket_configure_callback(made->channel, &CloseOnExec, nullptr);
  return made;
}

void AsyncResolver::State::Init() {
  wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) return;
  watched_path = "/etc/resolv.conf";
  if (::stat(watched_path.c_str(), &watched) != 0) watched = {};
  channels.push_back(ReadConfiguration());
}

void AsyncResolver::State::FollowConfiguration() {
  for (std::size_t i = 0; i + 1 < channels.size();) {
    if (channels[i]->jobs > 0) {
      ++i;
      continue;
    }
    if (channels[i]->channel != nullptr) ares_destroy(channels[i]->channel);
    channels.erase(channels.begin() + static_cast<std::ptrdiff_t>(i));
  }
  if (watched_path.empty() || Clock::now() < next_check) return;
  // A DHCP client or a dial-up line that brings its own name servers
  // rewrites the file while the gateway runs.
  next_check = Clock::now() + std::chrono::seconds(2);
  struct stat now {};
  if (::stat(watched_path.c_str(), &now) != 0) now = {};
  if (now.st_ino == watched.st_ino && now.st_dev == watched.st_dev &&
      now.st_size == watched.st_size && now.st_mtim.tv_sec == watched.st_mtim.tv_sec &&
      now.st_mtim.tv_nsec == watched.st_mtim.tv_nsec) {
    return;
  }
  watched = now;
  channels.push_back(ReadConfiguration());
}

void AsyncResolver::State::InitForTesting(const std::string& servers,
                                          const std::vector<std::string>& search,
                                          int timeout_ms) {
  wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) return;
  ares_options options{};
  options.timeout = timeout_ms;
  options.tries = 1;
  options.ndots = 1;
  auto made = std::make_unique<Channel>();
  if (ares_init_options(&made->channel, &options,
                        ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS) != ARES_SUCCESS) {
    made->channel = nullptr;
  } else {
    ares_set_servers_ports_csv(made->channel, servers.c_str());
  }
  made->domains = search;
  channels.push_back(std::move(made));
}

void AsyncResolver::State::Run() {
  std::vector<pollfd> fds;
  std::vector<ares_channel> owners;  // the channel of each of fds
  while (!stopping.load()) {
    std::deque<Job*> taken;
    {
      std::lock_guard<std::mutex> lock(mu);
      taken.swap(incoming);
    }
    for (Job* job : taken) Begin(job);
    fds.clear();
    owners.clear();
    fds.push_back(pollfd{wake_fd, POLLIN, 0});
    owners.push_back(nullptr);
    int timeout_ms = 1000;
    for (const auto& c : channels) {
      if (c->channel == nullptr) continue;
      ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
      const int bits = ares_getsock(c->channel, sockets, ARES_GETSOCK_MAXNUM);
      for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        short events = 0;
        if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
        if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
        if (events == 0) continue;
        fds.push_back(pollfd{sockets[i], events, 0});
        owners.push_back(c->channel);
      }
      timeval most{1, 0};
      timeval next{};
      const timeval* wait = ares_timeout(c->channel, &most, &next);
      timeout_ms = std::min(
          timeout_ms, static_cast<int>(wait->tv_sec * 1000 + (wait->tv_usec + 999) / 1000));
    }
    ::poll(fds.data(), fds.size(), timeout_ms);
    if ((fds[0].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t got = ::read(wake_fd, &count, sizeof count);
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      const short revents = fds[i].revents;
      if (revents == 0) continue;
      const bool readable = (revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (revents & POLLOUT) != 0;
      ares_process_fd(owners[i], readable ? fds[i].fd : ARES_SOCKET_BAD,
                      writable ? fds[i].fd : ARES_SOCKET_BAD);
    }
    for (const auto& c : channels) {
      // The time-outs that came.
      if (c->channel != nullptr) ares_process_fd(c->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
    FollowConfiguration();
  }
}

void AsyncResolver::State::Finish(Job* job, HostAnswer& answer) {
  if (job->channel != nullptr) --job->channel->jobs;
  std::lock_guard<std::mutex> lock(mu);
  if (!job->cancelled && job->done) job->done(job->id, answer);
  jobs.erase(job->id);
}

bool AsyncResolver::State::LookUpAbsent(const std::string& name, int& error) {
  auto it = absent.find(name);
  if (it == absent.end()) return false;
  if (Clock::now() >= it->second.until) {
    absent.erase(it);  // its place in absent_order goes when it comes round
    return false;
  }
  error = it->second.error;
  return true;
}

void AsyncResolver::State::RememberAbsent(const std::string& name, int error, unsigned seconds) {
  if (seconds == 0) return;
  seconds = std::min(seconds, kMaxNegativeSeconds);
  // The oldest remembered go first; a name remembered again since has a
  // later place, and its earlier one goes without taking it along.
  while (absent_order.size() >= kMaxRemembered) {
    auto it = absent.find(absent_order.front().first);
    if (it != absent.end() && it->second.generation == absent_order.front().second) {
      absent.erase(it);
    }
    absent_order.pop_front();
  }
  const std::uint64_t generation = ++absent_generation;
  absent[name] = Absent{error, Clock::now() + std::chrono::seconds(seconds), generation};
  absent_order.emplace_back(name, generation);
}

void AsyncResolver::State::Begin(Job* job) {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (job->cancelled) {
      jobs.erase(job->id);
      return;
    }
  }
  Channel* current = channels.empty() ? nullptr : channels.back().get();
  if (job->failed != 0 || current == nullptr || current->channel == nullptr) {
    HostAnswer failed = Failed(job->failed != 0 ? job->failed : WSANO_RECOVERY);
    Finish(job, failed);
    return;
  }
  job->channel = current;
  ++current->jobs;
  ares_channel channel = current->channel;
  if (job->reverse) {
    ares_gethostbyaddr(channel, &job->address, sizeof job->address, AF_INET, &OnReverse, job);
    return;
  }
  // A dotted address (in any form inet_aton reads, as getaddrinfo takes
  // them) is its own answer.
  in_addr dotted{};
  if (::inet_aton(job->name.c_str(), &dotted) != 0) {
    HostAnswer answer;
    answer.name = job->name;
    answer.addresses.push_back(dotted);
    Finish(job, answer);
    return;
  }
  hostent* host = nullptr;
  if (ares_gethostbyname_file(channel, job->name.c_str(), AF_INET, &host) == ARES_SUCCESS &&
      host != nullptr) {
    HostAnswer answer = FromHostent(host);
    ares_free_hostent(host);
    Finish(job, answer);
    return;
  }
  int error = 0;
  if (LookUpAbsent(job->name, error)) {
    HostAnswer failed = Failed(error);
    Finish(job, failed);
    return;
  }
  // The search of the configuration: the name as it is first when it has
  // ndots dots or more, then with each search domain, else as it is last;
  // a name ending in a dot is only asked as it is.
  const std::string& name = job->name;
  if (!name.empty() && name.back() == '.') {
    job->candidates.push_back(name);
  } else {
    const int dots = static_cast<int>(std::count(name.begin(), name.end(), '.'));
    if (dots >= current->ndots) job->candidates.push_back(name);
    for (const std::string& domain : current->domains) {
      job->candidates.push_back(name + "." + domain);
    }
    if (dots < current->ndots) job->candidates.push_back(name);
  }
  Query(job);
}

void AsyncResolver::State::Query(Job* job) {
  const std::string& candidate = job->candidates[job->next++];
  ares_query(job->channel->channel, candidate.c_str(), kClassIn, kTypeA, &OnQuery, job);
}

void AsyncResolver::State::FinishNegative(Job* job) {
  const int error = job->saw_nodata ? WSANO_DATA : WSAHOST_NOT_FOUND;
  if (job->remember && job->negative_ttl != UINT_MAX) {
    RememberAbsent(job->name, error, job->negative_ttl);
  }
  HostAnswer failed = Failed(error);
  Finish(job, failed);
}

void AsyncResolver::State::OnQuery(void* arg, int status, int, unsigned char* abuf, int alen) {
  auto* job = static_cast<Job*>(arg);
  State* state = job->state;
  bool cancelled;
  {
    std::lock_guard<std::mutex> lock(state->mu);
    cancelled = job->cancelled;
  }
  if (cancelled || status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) {
    HostAnswer failed = Failed(WSATRY_AGAIN);
    state->Finish(job, failed);
    return;
  }
  if (status == ARES_SUCCESS) {
    HostAnswer answer;
    const int parsed = ParseAddressReply(abuf, alen, answer);
    if (parsed == ARES_SUCCESS) {
      state->Finish(job, answer);
      return;
    }
    // A reply with records but no address of the name (a CNAME to a name
    // without one) is a name without an address.
    status = parsed;
  }
  if (status == ARES_ENOTFOUND || status == ARES_ENODATA || status == ARES_ESERVFAIL) {
    if (status == ARES_ENODATA) job->saw_nodata = true;
    const unsigned ttl = status == ARES_ESERVFAIL ? 0 : NegativeTtl(abuf, alen);
    if (ttl == 0) job->remember = false;
    job->negative_ttl = std::min(job->negative_ttl, ttl);
    if (job->next < job->candidates.size()) {
      state->Query(job);
      return;
    }
    if (status != ARES_ESERVFAIL || job->saw_nodata) {
      state->FinishNegative(job);
      return;
    }
  }
  HostAnswer failed = Failed(WsaErrorFromAres(status));
  state->Finish(job, failed);
}

void AsyncResolver::State::OnReverse(void* arg, int status, int, hostent* host) {
  auto* job = static_cast<Job*>(arg);
  if (status == ARES_SUCCESS && host != nullptr && host->h_name != nullptr) {
    HostAnswer answer;
    answer.name = host->h_name;
    answer.addresses.push_back(job->address);
    job->state->Finish(job, answer);
    return;
  }
  HostAnswer failed = Failed(status == ARES_SUCCESS ? WSAHOST_NOT_FOUND : WsaErrorFromAres(status));
  job->state->Finish(job, failed);
}

std::uint64_t AsyncResolver::State::Start(std::unique_ptr<Job> job) {
  job->state = this;
  std::uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (jobs.size() >= kMaxInFlight) {
      WSASetLastError(WSAENOBUFS);
      return 0;
    }
    id = job->id = next_id++;
    incoming.push_back(job.get());
    jobs.emplace(id, std::move(job));
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t put = ::write(wake_fd, &one, sizeof one);
  return id;
}

AsyncResolver::AsyncResolver(State* state) : state_(state) {
  state_->thread = std::thread([state] { state->Run(); });
}

AsyncResolver::~AsyncResolver() {
  state_->stopping.store(true);
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t put = ::write(state_->wake_fd, &one, sizeof one);
  state_->thread.join();
  // What is still in flight completes now, with ARES_EDESTRUCTION.
  for (auto& c : state_->channels) {
    if (c->channel != nullptr) ares_destroy(c->channel);
    c->channel = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    for (State::Job* job : state_->incoming) {
      HostAnswer failed = Failed(WSATRY_AGAIN);
      if (!job->cancelled && job->done) job->done(job->id, failed);
    }
    state_->incoming.clear();
    state_->jobs.clear();
  }
  ::close(state_->wake_fd);
  delete state_;
}

AsyncResolver& AsyncResolver::Instance() {
  static AsyncResolver* resolver = [] {  // outlives every caller, never destroyed
    auto* state = new State;
    state->Init();
    return new AsyncResolver(state);
  }();
  return *resolver;
}

std::unique_ptr<AsyncResolver> AsyncResolver::MakeForTesting(
    const std::string& servers, const std::vector<std::string>& domains, int timeout_ms) {
  auto* state = new State;
  state->InitForTesting(servers, domains, timeout_ms);
  return std::unique_ptr<AsyncResolver>(new AsyncResolver(state));
}

std::uint64_t AsyncResolver::StartName(const std::string& name, Done done) {
  auto job = std::make_unique<State::Job>();
  job->name = name;
  job->done = std::move(done);
  return state_->Start(std::move(job));
}

std::uint64_t AsyncResolver::StartAddress(in_addr address, Done done) {
  auto job = std::make_unique<State::Job>();
  job->reverse = true;
  job->address = address;
  job->done = std::move(done);
  return state_->Start(std::move(job));
}

std::uint64_t AsyncResolver::StartFailed(int error, Done done) {
  auto job = std::make_unique<State::Job>();
  job->failed = error;
  job->done = std::move(done);
  return state_->Start(std::move(job));
}

bool AsyncResolver::Cancel(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->jobs.find(id);
  if (it == state_->jobs.end() || it->second->cancelled) return false;
  // The job stays until c-ares lets go of it (its time-out at the latest).
  it->second->cancelled = true;
  it->second->done = nullptr;
  return true;
}

namespace {

struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  HostAnswer answer;
};

int Wait(AsyncResolver& resolver, std::uint64_t id, const std::shared_ptr<Waiter>& waiter,
         HostAnswer& answer, int deadline_ms) {
  if (id == 0) return WSAENOBUFS;
  std::unique_lock<std::mutex> lock(waiter->mu);
  if (!waiter->cv.wait_for(lock, std::chrono::milliseconds(deadline_ms),
                           [&] { return waiter->done; })) {
    lock.unlock();
    if (resolver.Cancel(id)) return WSATRY_AGAIN;
    lock.lock();  // its Done has run: the answer is here
  }
  answer = std::move(waiter->answer);
  return answer.error;
}

AsyncResolver::Done Notify(const std::shared_ptr<Waiter>& waiter) {
  return [waiter](std::uint64_t, HostAnswer& answer) {
    std::lock_guard<std::mutex> lock(waiter->mu);
    waiter->answer = std::move(answer);
    waiter->done = true;
    waiter->cv.notify_all();
  };
}

}  // namespace

int AsyncResolver::WaitName(const std::string& name, HostAnswer& answer, int deadline_ms) {
  auto waiter = std::make_shared<Waiter>();
  return Wait(*this, StartName(name, Notify(waiter)), waiter, answer, deadline_ms);
}

int AsyncResolver::WaitAddress(in_addr address, HostAnswer& answer, int deadline_ms) {
  auto waiter = std::make_shared<Waiter>();
  return Wait(*this, StartAddress(address, Notify(waiter)), waiter, answer, deadline_ms);
}

}  // namespace trovane::platform
