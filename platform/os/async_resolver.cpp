#include "platform/os/async_resolver.h"

#include "platform/os/descriptor_budget.h"
#include "platform/os/descriptor_limit.h"

#include <ares.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/epoll.h>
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
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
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
// The longest CNAME chain followed, as resolvers bound theirs; a longer
// one, or a loop, is a failed look-up.
constexpr int kMaxChainLinks = 16;

// See AsyncResolver::HostsFileVersion.
std::atomic<std::uint64_t> g_hosts_file_version{0};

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
    // A label holding a dot or a NUL byte would read as other labels, or
    // end the name early, once the name is text: "www.bank.test\0.evil"
    // must not become www.bank.test.
    if (std::memchr(m + pos + 1, '.', static_cast<std::size_t>(label)) != nullptr ||
        std::memchr(m + pos + 1, '\0', static_cast<std::size_t>(label)) != nullptr) {
      return false;
    }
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
// ARES_ENODATA when the chain ends at a name without an address,
// ARES_EBADRESP when the reply cannot be read or its chain is longer than
// kMaxChainLinks (or a loop).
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
  for (int links = 0;; ++links) {
    auto next = cnames.find(Folded(name));
    if (next == cnames.end()) break;
    // A chain longer than resolvers follow, or a loop, leads to no name
    // the reply holds addresses for: that is the server's failure, not a
    // name without addresses (which a client would take as final).
    if (links == kMaxChainLinks) return ARES_EBADRESP;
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

HostAnswer Failed(int error) {
  HostAnswer answer;
  answer.error = error;
  return answer;
}


// /etc/hosts, read once into memory and read again when it changes: a
// blocklist of hundreds of thousands of lines costs one reading, not one
// per look-up.
struct HostsTable {
  struct Entry {
    std::string official;  // the first name of the first line naming it
    std::vector<in_addr> addresses;  // of every line naming it, in file order
  };
  std::unordered_map<std::string, Entry> by_name;  // folded name

  void Read(const std::string& path) {
    by_name.clear();
    std::ifstream in(path);
    std::string line;
    std::vector<std::string> fields;
    while (std::getline(in, line)) {
      const std::size_t hash = line.find('#');
      if (hash != std::string::npos) line.resize(hash);
      fields.clear();
      std::size_t at = 0;
      while (at < line.size()) {
        while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
        std::size_t end = at;
        while (end < line.size() && !std::isspace(static_cast<unsigned char>(line[end]))) ++end;
        if (end > at) fields.emplace_back(line, at, end - at);
        at = end;
      }
      if (fields.size() < 2) continue;
      in_addr address{};
      if (::inet_pton(AF_INET, fields[0].c_str(), &address) != 1) continue;  // IPv6 lines
      for (std::size_t i = 1; i < fields.size(); ++i) {
        Entry& entry = by_name[Folded(fields[i])];
        if (entry.official.empty()) entry.official = fields[1];
        entry.addresses.push_back(address);
      }
    }
  }

  // The answer for `name`: the line's first name, reached from the name
  // asked for as from an alias when it is another of the line's names.
  bool Find(const std::string& name, HostAnswer& answer) const {
    auto it = by_name.find(Folded(name));
    if (it == by_name.end()) return false;
    answer.name = it->second.official;
    if (Folded(name) != Folded(it->second.official)) answer.aliases.push_back(name);
    answer.addresses = it->second.addresses;
    return true;
  }
};

// A file looked at again every few seconds, read again when its identity,
// size or time of change differ from the last reading.
struct WatchedFile {
  std::string path;
  struct stat seen {};
  Clock::time_point next_check{};

  // True when the file is new since the last call (the first call included).
  bool Changed(bool first = false) {
    if (path.empty()) return false;
    if (!first && Clock::now() < next_check) return false;
    next_check = Clock::now() + std::chrono::seconds(2);
    struct stat now {};
    if (::stat(path.c_str(), &now) != 0) now = {};
    const bool same = now.st_ino == seen.st_ino && now.st_dev == seen.st_dev &&
                      now.st_size == seen.st_size && now.st_mtim.tv_sec == seen.st_mtim.tv_sec &&
                      now.st_mtim.tv_nsec == seen.st_mtim.tv_nsec;
    seen = now;
    return first || !same;
  }
};

}  // namespace

struct AsyncResolver::State {
  struct Config;
  struct Job {
    std::uint64_t id = 0;
    bool reverse = false;
    int failed = 0;  // a request that completes with this error at once
    std::string name;
    in_addr address{};
    std::uint64_t client = 0;  // its client's key (see the header)
    Done done;
    bool cancelled = false;  // guarded by mu
    bool counted = false;    // guarded by mu: holds a place among its client's
    // The resolver thread only from here on.
    // The names the search tries, in turn.
    std::vector<std::string> candidates;
    std::size_t next = 0;
    bool saw_nodata = false;
    bool remember = true;  // every reply so far gave the time to remember it
    unsigned negative_ttl = UINT_MAX;
    bool finished = false;  // its answer is given; it ends once out of c-ares
    bool begun = false;
    // A channel of the look-up's own, so that its queries leave from
    // sockets (and ports the kernel picks at random) no other look-up
    // shares, and end with it.
    ares_channel channel = nullptr;
    std::shared_ptr<Config> config;  // the reading it began on
    Clock::time_point deadline{};
    Clock::time_point wake{};  // its place in `timers`
    std::vector<int> fds;      // the sockets its channel has open
    // A client's look-up's sockets, in what the clients together may hold
    // (descriptor_budget.h): they are its client's cost, and the gateway's
    // reserve stays its own. `admitted` is the first socket's, taken as the
    // look-up begins; each socket's charge lasts as long as the socket
    // (the next server's, TCP for a truncated answer). The resolver thread
    // only.
    DescriptorCharge admitted;
    std::unordered_map<int, DescriptorCharge> socket_charges;
    State* state = nullptr;
  };

  // One reading of the configuration: the channel look-ups copy theirs
  // from (it never sends a query itself).
  struct Config {
    ares_channel channel = nullptr;
    int ndots = 1;
    std::vector<std::string> domains;
    ~Config() {
      if (channel != nullptr) ares_destroy(channel);
    }
  };

  std::mutex mu;
  std::deque<Job*> incoming;                                     // guarded by mu
  std::deque<std::uint64_t> ending;  // guarded by mu: cancelled or evicted, to end now
  std::atomic<bool> stopping{false};
  std::thread thread;
  std::unordered_map<std::uint64_t, std::unique_ptr<Job>> jobs;  // guarded by mu; owns
  std::uint64_t next_id = 1;                                     // guarded by mu
  // Look-ups each client has in flight, and their ids oldest first (ids
  // of ended ones are skipped when met). Guarded by mu.
  std::unordered_map<std::uint64_t, int> per_client;
  std::unordered_map<std::uint64_t, std::deque<std::uint64_t>> order_of_client;
  std::size_t counted_total = 0;  // guarded by mu
  std::atomic<int> budget_ms{kLookupBudgetMs};  // a look-up's whole time
  std::size_t max_in_flight = kMaxInFlight;
  int wake_fd = -1;
  int epoll_fd = -1;

  // The resolver thread only (the first made before it starts).
  std::shared_ptr<Config> config;
  WatchedFile resolv_conf;
  WatchedFile hosts_file;
  HostsTable hosts;
  std::unordered_map<int, Job*> by_fd;
  std::set<std::pair<Clock::time_point, Job*>> timers;
  Job* current = nullptr;  // whose channel c-ares is working in now
  // The resolver whose thread this is (c-ares's socket callbacks find it
  // here).
  static inline thread_local State* running = nullptr;
  struct Absent {
    int error;
    Clock::time_point until;
    std::uint64_t generation;
  };
  std::unordered_map<std::string, Absent> absent;
  std::deque<std::pair<std::string, std::uint64_t>> absent_order;
  std::uint64_t absent_generation = 0;

  void InitCommon();
  void Init();
  static std::shared_ptr<Config> ReadConfiguration();
  static bool Bound(ares_channel& channel);
  void FollowFiles();
  void InitForTesting(const std::string& servers, const std::vector<std::string>& search,
                      int timeout_ms, const std::string& hosts_path);
  void Run();
  void Begin(Job* job);
  void Query(Job* job);
  // Runs `work` on the job's channel with the job as the one c-ares works
  // for, then files its next time-out, or ends it when it has finished.
  template <typename F>
  void InChannel(Job* job, F work);
  void Refresh(Job* job);
  // Tears the job's channel down (its queries fail) and forgets it.
  void End(Job* job);
  // The job's Done runs with `answer` unless it was cancelled; the job ends
  // once c-ares lets go of it.
  void Finish(Job* job, HostAnswer& answer);
  void FinishNegative(Job* job);
  bool LookUpAbsent(const std::string& name, int& error);
  void RememberAbsent(const std::string& name, int error, unsigned seconds);
  std::uint64_t Start(std::unique_ptr<Job> job);
  // With mu held: gives back the job's place among its client's; its Done
  // runs with `error` first when `error` is not 0.
  void Uncount(Job* job);
  void EvictOldestOf(std::uint64_t client);

  static void OnSocketState(void* data, ares_socket_t fd, int readable, int writable);
  static int ConfigureSocket(ares_socket_t fd, int type, void* data);
  static void OnQuery(void* arg, int status, int timeouts, unsigned char* abuf, int alen);
  static void OnReverse(void* arg, int status, int timeouts, hostent* host);
};

bool AsyncResolver::State::Bound(ares_channel& channel) {
  // At most the first three servers, as the C library's resolver takes.
  ares_addr_port_node* servers = nullptr;
  if (ares_get_servers_ports(channel, &servers) == ARES_SUCCESS && servers != nullptr) {
    ares_addr_port_node* node = servers;
    for (int kept = 1; node != nullptr && kept < kMaxServers; ++kept) node = node->next;
    if (node != nullptr && node->next != nullptr) {
      ares_addr_port_node* rest = node->next;
      node->next = nullptr;
      ares_set_servers_ports(channel, servers);
      node->next = rest;
    }
  }
  int nservers = 0;
  for (ares_addr_port_node* n = servers; n != nullptr && nservers < kMaxServers; n = n->next) {
    ++nservers;
  }
  if (servers != nullptr) ares_free_data(servers);
  nservers = std::max(nservers, 1);
  ares_options options{};
  int mask = 0;
  if (ares_save_options(channel, &options, &mask) != ARES_SUCCESS) return false;
  // Each round of the servers waits twice as long as the one before: the
  // whole schedule must fit the look-up's budget, whatever the
  // configuration asks.
  int timeout = std::max(options.timeout, 1);  // milliseconds
  int tries = std::clamp(options.tries, 1, 2);
  const long long rounds = (1LL << tries) - 1;
  if (static_cast<long long>(timeout) * nservers * rounds > kLookupBudgetMs) {
    timeout = static_cast<int>(kLookupBudgetMs / (nservers * rounds));
  }
  options.timeout = timeout;
  options.tries = tries;
  // EDNS lets a server answer up to 1,232 bytes over UDP; a longer answer
  // comes truncated and is asked again over TCP.
  options.flags |= ARES_FLAG_EDNS;
  options.ednspsz = 1232;
  options.sock_state_cb = &OnSocketState;
  options.sock_state_cb_data = nullptr;
  ares_channel bounded = nullptr;
  const int made = ares_init_options(
      &bounded, &options,
      (mask & ~ARES_OPT_TIMEOUT) | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS |
          ARES_OPT_EDNSPSZ | ARES_OPT_SOCK_STATE_CB);
  ares_destroy_options(&options);
  if (made != ARES_SUCCESS) return false;
  // The options carry IPv4 servers without their ports: the list is copied
  // whole.
  ares_addr_port_node* list = nullptr;
  if (ares_get_servers_ports(channel, &list) == ARES_SUCCESS) {
    ares_set_servers_ports(bounded, list);
    if (list != nullptr) ares_free_data(list);
  }
  ares_set_socket_configure_callback(bounded, &ConfigureSocket, nullptr);
  ares_destroy(channel);
  channel = bounded;
  return true;
}

std::shared_ptr<AsyncResolver::State::Config> AsyncResolver::State::ReadConfiguration() {
  auto made = std::make_shared<Config>();
  if (ares_init(&made->channel) != ARES_SUCCESS) {
    made->channel = nullptr;
    return made;
  }
  ares_options options{};
  int mask = 0;
  if (ares_save_options(made->channel, &options, &mask) == ARES_SUCCESS) {
    made->ndots = options.ndots;
    for (int i = 0; i < options.ndomains; ++i) made->domains.emplace_back(options.domains[i]);
    ares_destroy_options(&options);
  }
  if (!Bound(made->channel)) {
    ares_destroy(made->channel);
    made->channel = nullptr;
  }
  return made;
}

void AsyncResolver::State::InitCommon() {
  wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event e{};
  e.events = EPOLLIN;
  e.data.fd = wake_fd;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &e);
  // Every look-up in flight holds a socket of its own: however many the
  // bound allows, they leave most of the process's descriptors to the
  // clients' connections.
  if (const std::uint64_t limit = CurrentDescriptorLimit(); limit != 0) {
    max_in_flight = std::clamp<std::size_t>(static_cast<std::size_t>(limit / 4), 64, kMaxInFlight);
  }
}

void AsyncResolver::State::Init() {
  InitCommon();
  if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) return;
  resolv_conf.path = "/etc/resolv.conf";
  resolv_conf.Changed(true);
  config = ReadConfiguration();
  hosts_file.path = "/etc/hosts";
  hosts_file.Changed(true);
  hosts.Read(hosts_file.path);
}

void AsyncResolver::State::FollowFiles() {
  // A DHCP client or a dial-up line that brings its own name servers
  // rewrites resolv.conf while the gateway runs; a blocklist is rewritten
  // into the hosts file. A look-up keeps the reading it began on.
  if (resolv_conf.Changed()) config = ReadConfiguration();
  if (hosts_file.Changed()) {
    hosts.Read(hosts_file.path);
    // After the new table is in place: a look-up that began once the
    // version moved is answered from the new table.
    g_hosts_file_version.fetch_add(1, std::memory_order_acq_rel);
  }
}

void AsyncResolver::State::InitForTesting(const std::string& servers,
                                          const std::vector<std::string>& search,
                                          int timeout_ms, const std::string& hosts_path) {
  InitCommon();
  if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) return;
  if (!hosts_path.empty()) {
    hosts_file.path = hosts_path;
    hosts_file.Changed(true);
    hosts.Read(hosts_file.path);
  }
  ares_options options{};
  options.timeout = timeout_ms;
  options.tries = 1;
  options.ndots = 1;
  auto made = std::make_shared<Config>();
  if (ares_init_options(&made->channel, &options,
                        ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_NDOTS) != ARES_SUCCESS) {
    made->channel = nullptr;
  } else {
    ares_set_servers_ports_csv(made->channel, servers.c_str());
    if (!Bound(made->channel)) {
      ares_destroy(made->channel);
      made->channel = nullptr;
    }
  }
  made->domains = search;
  config = std::move(made);
}

void AsyncResolver::State::OnSocketState(void* data, ares_socket_t fd, int readable,
                                         int writable) {
  // The channel's data is null: c-ares calls this within a call the
  // resolver made for one job, which it has noted as `current`.
  (void)data;
  State* state = running;
  if (state == nullptr || state->current == nullptr) return;
  Job* job = state->current;
  epoll_event e{};
  e.events = (readable != 0 ? EPOLLIN : 0u) | (writable != 0 ? EPOLLOUT : 0u);
  e.data.fd = fd;
  auto it = state->by_fd.find(fd);
  if (e.events == 0) {
    if (it != state->by_fd.end()) {
      ::epoll_ctl(state->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
      state->by_fd.erase(it);
      auto& fds = job->fds;
      fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end());
      job->socket_charges.erase(fd);
    }
    return;
  }
  if (it == state->by_fd.end()) {
    ::epoll_ctl(state->epoll_fd, EPOLL_CTL_ADD, fd, &e);
    state->by_fd.emplace(fd, job);
    job->fds.push_back(fd);
  } else {
    ::epoll_ctl(state->epoll_fd, EPOLL_CTL_MOD, fd, &e);
  }
}

int AsyncResolver::State::ConfigureSocket(ares_socket_t fd, int, void*) {
  // A CGI or a dialer script the gateway starts must not inherit the
  // resolver's sockets.
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return -1;
  State* state = running;
  Job* job = state != nullptr ? state->current : nullptr;
  if (job == nullptr || job->client == 0) return 0;
  DescriptorCharge charge;
  if (job->admitted.Charged()) {
    charge = std::move(job->admitted);
  } else if (!charge.ChargePooled(1)) {
    return -1;  // no room among the clients' descriptors: this server is not asked
  }
  job->socket_charges[static_cast<int>(fd)] = std::move(charge);
  return 0;
}

template <typename F>
void AsyncResolver::State::InChannel(Job* job, F work) {
  Job* outer = current;
  current = job;
  work();
  current = outer;
  Refresh(job);
}

void AsyncResolver::State::Refresh(Job* job) {
  timers.erase({job->wake, job});
  if (job->finished) {
    End(job);
    return;
  }
  Clock::time_point wake = job->deadline;
  if (job->channel != nullptr) {
    timeval next{};
    if (const timeval* wait = ares_timeout(job->channel, nullptr, &next); wait != nullptr) {
      wake = std::min(wake, Clock::now() + std::chrono::seconds(wait->tv_sec) +
                                std::chrono::microseconds(wait->tv_usec));
    }
  }
  job->wake = wake;
  timers.emplace(wake, job);
}

void AsyncResolver::State::End(Job* job) {
  timers.erase({job->wake, job});
  if (job->channel != nullptr) {
    ares_channel channel = job->channel;
    job->channel = nullptr;
    Job* outer = current;
    current = job;
    ares_destroy(channel);  // what is still asked fails: Finish with WSATRY_AGAIN
    current = outer;
  }
  for (int fd : job->fds) by_fd.erase(fd);  // closed with the channel
  if (!job->finished) {
    HostAnswer failed = Failed(WSATRY_AGAIN);
    Finish(job, failed);
  }
  std::lock_guard<std::mutex> lock(mu);
  Uncount(job);
  jobs.erase(job->id);
}

void AsyncResolver::State::Run() {
  running = this;
  std::vector<epoll_event> events(256);
  while (!stopping.load()) {
    std::deque<Job*> taken;
    std::deque<std::uint64_t> to_end;
    {
      std::lock_guard<std::mutex> lock(mu);
      taken.swap(incoming);
    }
    for (Job* job : taken) Begin(job);
    {
      // Taken after the new ones began: a look-up one of them evicted
      // gives its socket back before the thread waits again.
      std::lock_guard<std::mutex> lock(mu);
      to_end.swap(ending);
    }
    for (std::uint64_t id : to_end) {
      Job* job = nullptr;
      {
        std::lock_guard<std::mutex> lock(mu);
        auto it = jobs.find(id);
        if (it != jobs.end()) job = it->second.get();
      }
      // Not yet begun: Begin finds it cancelled and drops it.
      if (job != nullptr && job->begun) End(job);
    }
    int timeout_ms = 1000;
    if (!timers.empty()) {
      const auto until = timers.begin()->first - Clock::now();
      timeout_ms = static_cast<int>(std::clamp<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(until).count() + 1, 0, 1000));
    }
    const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), timeout_ms);
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == wake_fd) {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t got = ::read(wake_fd, &count, sizeof count);
        continue;
      }
      auto it = by_fd.find(fd);
      if (it == by_fd.end()) continue;
      Job* job = it->second;
      const std::uint32_t happened = events[static_cast<std::size_t>(i)].events;
      const bool readable = (happened & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0;
      const bool writable = (happened & EPOLLOUT) != 0;
      InChannel(job, [&] {
        ares_process_fd(job->channel, readable ? fd : ARES_SOCKET_BAD,
                        writable ? fd : ARES_SOCKET_BAD);
      });
    }
    // The time-outs that came, and the look-ups whose budget is spent.
    const auto now = Clock::now();
    while (!timers.empty() && timers.begin()->first <= now) {
      Job* job = timers.begin()->second;
      timers.erase(timers.begin());
      if (now >= job->deadline) {
        End(job);
        continue;
      }
      InChannel(job, [&] { ares_process_fd(job->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD); });
    }
    FollowFiles();
  }
  running = nullptr;
}

void AsyncResolver::State::Finish(Job* job, HostAnswer& answer) {
  job->finished = true;
  std::lock_guard<std::mutex> lock(mu);
  if (!job->cancelled && job->done) job->done(job->id, answer);
  job->done = nullptr;
  Uncount(job);
}

void AsyncResolver::State::Uncount(Job* job) {
  if (!job->counted) return;
  job->counted = false;
  --counted_total;
  auto it = per_client.find(job->client);
  if (it != per_client.end() && --it->second <= 0) {
    per_client.erase(it);
    order_of_client.erase(job->client);
  }
}

void AsyncResolver::State::EvictOldestOf(std::uint64_t client) {
  auto order = order_of_client.find(client);
  if (order == order_of_client.end()) return;
  while (!order->second.empty()) {
    const std::uint64_t id = order->second.front();
    order->second.pop_front();
    auto it = jobs.find(id);
    if (it == jobs.end() || !it->second->counted) continue;
    Job* job = it->second.get();
    // The oldest fails as an unanswered look-up does, now, and alone: the
    // newer look-up goes ahead.
    if (!job->cancelled && job->done) {
      HostAnswer failed = Failed(WSATRY_AGAIN);
      job->done(job->id, failed);
    }
    job->cancelled = true;
    job->done = nullptr;
    Uncount(job);
    ending.push_back(id);
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t put = ::write(wake_fd, &one, sizeof one);
    return;
  }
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
      Uncount(job);
      jobs.erase(job->id);
      return;
    }
  }
  job->begun = true;
  job->deadline = Clock::now() + std::chrono::milliseconds(budget_ms.load());
  job->config = config;
  if (job->failed != 0 || config == nullptr || config->channel == nullptr) {
    HostAnswer failed = Failed(job->failed != 0 ? job->failed : WSANO_RECOVERY);
    Finish(job, failed);
    End(job);
    return;
  }
  if (!job->reverse) {
    // A dotted address (in any form inet_aton reads, as getaddrinfo takes
    // them) is its own answer; /etc/hosts answers before any server.
    HostAnswer answer;
    in_addr dotted{};
    if (::inet_aton(job->name.c_str(), &dotted) != 0) {
      answer.name = job->name;
      answer.addresses.push_back(dotted);
    }
    int error = 0;
    if (!answer.addresses.empty() || hosts.Find(job->name, answer)) {
      Finish(job, answer);
      End(job);
      return;
    }
    if (LookUpAbsent(job->name, error)) {
      HostAnswer failed = Failed(error);
      Finish(job, failed);
      End(job);
      return;
    }
  }
  bool pooled_refused = false;
  {
    // Only a look-up that asks a server takes a place. A client at its
    // bound gives up its own oldest look-up; when all the look-ups together
    // are at theirs, the client holding the most gives up its oldest.
    // Nobody's fresh name is refused for what others hold.
    std::lock_guard<std::mutex> lock(mu);
    if (job->cancelled) {
      jobs.erase(job->id);
      return;
    }
    // A client's look-up's socket comes out of the clients' descriptors;
    // when they are all held, it fails alone, as a connection of its
    // client would. The gateway's own look-ups live on the reserve.
    if (job->client != 0 && !job->admitted.ChargePooled(1)) {
      pooled_refused = true;
    } else {
      if (per_client[job->client] >= kPerClient) EvictOldestOf(job->client);
      if (counted_total >= max_in_flight) {
        std::uint64_t heaviest = job->client;
        int most = 0;
        for (const auto& [client, count] : per_client) {
          if (count > most) {
            most = count;
            heaviest = client;
          }
        }
        EvictOldestOf(heaviest);
      }
      job->counted = true;
      ++counted_total;
      ++per_client[job->client];
      // Ended look-ups leave the front as they are met: the list is never
      // longer than what the client began within one look-up's budget.
      std::deque<std::uint64_t>& order = order_of_client[job->client];
      while (!order.empty()) {
        auto front = jobs.find(order.front());
        if (front != jobs.end() && front->second->counted) break;
        order.pop_front();
      }
      order.push_back(job->id);
    }
  }
  if (pooled_refused) {
    HostAnswer failed = Failed(WSAENOBUFS);
    Finish(job, failed);
    End(job);
    return;
  }
  if (ares_dup(&job->channel, config->channel) != ARES_SUCCESS) {
    job->channel = nullptr;
    HostAnswer failed = Failed(WSATRY_AGAIN);
    Finish(job, failed);
    End(job);
    return;
  }
  if (job->reverse) {
    InChannel(job, [&] {
      ares_gethostbyaddr(job->channel, &job->address, sizeof job->address, AF_INET, &OnReverse,
                         job);
    });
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
    if (dots >= config->ndots) job->candidates.push_back(name);
    for (const std::string& domain : config->domains) {
      job->candidates.push_back(name + "." + domain);
    }
    if (dots < config->ndots) job->candidates.push_back(name);
  }
  InChannel(job, [&] { Query(job); });
}

void AsyncResolver::State::Query(Job* job) {
  const std::string& candidate = job->candidates[job->next++];
  ares_query(job->channel, candidate.c_str(), kClassIn, kTypeA, &OnQuery, job);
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
  if (job->finished) return;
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
  if (job->finished) return;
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
    // Only requests the thread has not taken yet can pile up here: the
    // bound of look-ups in flight is kept as each begins.
    if (jobs.size() >= 2 * max_in_flight) {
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
  // What is still in flight completes now, with WSATRY_AGAIN.
  State::running = state_;
  std::vector<State::Job*> begun;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    for (auto& [id, job] : state_->jobs) {
      if (job->begun) begun.push_back(job.get());
    }
  }
  for (State::Job* job : begun) state_->End(job);
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    for (State::Job* job : state_->incoming) {
      HostAnswer failed = Failed(WSATRY_AGAIN);
      if (!job->cancelled && job->done) job->done(job->id, failed);
    }
    state_->incoming.clear();
    state_->jobs.clear();
  }
  State::running = nullptr;
  state_->config.reset();
  ::close(state_->epoll_fd);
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
    const std::string& servers, const std::vector<std::string>& domains, int timeout_ms,
    const std::string& hosts_path) {
  auto* state = new State;
  state->InitForTesting(servers, domains, timeout_ms, hosts_path);
  return std::unique_ptr<AsyncResolver>(new AsyncResolver(state));
}

std::uint64_t AsyncResolver::HostsFileVersion() {
  return g_hosts_file_version.load(std::memory_order_acquire);
}

void AsyncResolver::NoteHostsFileChangedForTesting() {
  g_hosts_file_version.fetch_add(1, std::memory_order_acq_rel);
}

std::size_t AsyncResolver::MaxInFlight() const { return state_->max_in_flight; }

void AsyncResolver::SetLookupBudgetForTesting(int ms) { state_->budget_ms.store(ms); }

std::uint64_t AsyncResolver::StartName(const std::string& name, Done done, std::uint64_t client) {
  auto job = std::make_unique<State::Job>();
  job->name = name;
  job->client = client;
  job->done = std::move(done);
  return state_->Start(std::move(job));
}

std::uint64_t AsyncResolver::StartAddress(in_addr address, Done done, std::uint64_t client) {
  auto job = std::make_unique<State::Job>();
  job->reverse = true;
  job->address = address;
  job->client = client;
  job->done = std::move(done);
  return state_->Start(std::move(job));
}

std::uint64_t AsyncResolver::StartFailed(int error, Done done, std::uint64_t client) {
  auto job = std::make_unique<State::Job>();
  job->failed = error;
  job->client = client;
  job->done = std::move(done);
  return state_->Start(std::move(job));
}

bool AsyncResolver::Cancel(std::uint64_t id) {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->jobs.find(id);
  if (it == state_->jobs.end() || it->second->cancelled || it->second->done == nullptr) {
    return false;
  }
  // Its channel and sockets go at once, and its place with them.
  it->second->cancelled = true;
  it->second->done = nullptr;
  state_->Uncount(it->second.get());
  state_->ending.push_back(id);
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t put = ::write(state_->wake_fd, &one, sizeof one);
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

int AsyncResolver::WaitName(const std::string& name, HostAnswer& answer, int deadline_ms,
                            std::uint64_t client) {
  auto waiter = std::make_shared<Waiter>();
  return Wait(*this, StartName(name, Notify(waiter), client), waiter, answer, deadline_ms);
}

int AsyncResolver::WaitAddress(in_addr address, HostAnswer& answer, int deadline_ms,
                               std::uint64_t client) {
  auto waiter = std::make_shared<Waiter>();
  return Wait(*this, StartAddress(address, Notify(waiter), client), waiter, answer, deadline_ms);
}

}  // namespace trovane::platform
