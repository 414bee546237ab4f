// AsyncResolver: the system's resolver as look-ups that wait on no thread.
//
// One thread of this layer owns a c-ares channel made from the system's
// resolver configuration (/etc/resolv.conf: servers, search domains,
// ndots, time-outs); /etc/hosts answers before any server is asked. Every
// look-up is a request on that thread: a name whose server never answers
// costs a few hundred bytes and a timer until its time-out, never a
// thread, so any number of them leave a name that answers at once to be
// answered at once. A look-up can be cancelled at any time.
//
// The time-outs of the configuration are kept, but a look-up of one name
// against one server gives up within kLookupBudgetMs whatever they say: the
// callers (the DNS proxy answers after 4 s) must learn of the failure
// before their own clients give up and ask again.
//
// Names that do not exist (NXDOMAIN) or hold no address are remembered for
// the time their zone gives (the SOA record of the reply, RFC 2308), so a
// client asking for them again and again costs no query each time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/sockets.h"

namespace trovane::platform {

// What a look-up found.
struct HostAnswer {
  // 0, or the Windows Sockets error: WSAHOST_NOT_FOUND (no such name),
  // WSANO_DATA (a name without an address), WSATRY_AGAIN (no server
  // answered in time, or one failed), WSANO_RECOVERY (refused), WSAENOBUFS.
  int error = 0;
  // The official name (the end of the CNAME chain; for a reverse look-up
  // the address's name).
  std::string name;
  // The names that led to it, link by link along the CNAME chain (the name
  // asked for first when it is an alias); empty without aliases. From
  // /etc/hosts: the other names of the line.
  std::vector<std::string> aliases;
  // The IPv4 addresses, network order, in the answer's order.
  std::vector<in_addr> addresses;
};

class AsyncResolver {
 public:
  // Runs once with the request's id and its answer, on the resolver's
  // thread with its lock held (possibly before Start has returned): it
  // must be short, must not block and must not call back into the
  // resolver.
  using Done = std::function<void(std::uint64_t id, HostAnswer& answer)>;

  // Look-ups in flight (counting cancelled ones until their time-out)
  // beyond which a new one fails at once with WSAENOBUFS.
  static constexpr std::size_t kMaxInFlight = 8192;
  // The most a look-up of one name may wait for one server.
  static constexpr int kLookupBudgetMs = 3500;

  // The process's resolver; its thread starts on first use and lives as
  // long as the process. Any thread.
  static AsyncResolver& Instance();

  // A resolver of its own that asks only `servers` ("address:port", comma
  // separated), searches `domains`, and tries each server once for
  // `timeout_ms`; its thread ends when it is destroyed (look-ups still in
  // flight then complete with WSATRY_AGAIN). Tests only.
  static std::unique_ptr<AsyncResolver> MakeForTesting(const std::string& servers,
                                                       const std::vector<std::string>& domains,
                                                       int timeout_ms);
  ~AsyncResolver();

  AsyncResolver(const AsyncResolver&) = delete;
  AsyncResolver& operator=(const AsyncResolver&) = delete;

  // Starts the look-up of the IPv4 addresses of `name` (searched as the
  // configuration says). Returns the request's id, never 0, or 0 with
  // WSAENOBUFS when kMaxInFlight look-ups are in flight. Any thread.
  std::uint64_t StartName(const std::string& name, Done done);
  // Starts the reverse look-up of `address` (network order); as StartName.
  std::uint64_t StartAddress(in_addr address, Done done);
  // A request that completes with `error` without asking anyone (a name
  // refused before any query leaves the machine), reported as a look-up
  // is; as StartName.
  std::uint64_t StartFailed(int error, Done done);
  // Cancels a look-up that has not completed: its Done never runs. False
  // for an unknown id or one whose Done has already run. Any thread.
  bool Cancel(std::uint64_t id);

  // The look-up of `name` (or, with `reverse`, of `address`) waited for on
  // the calling thread: 0 and the answer, or the error. Gives up after
  // `deadline_ms` (the look-up is then cancelled: WSATRY_AGAIN).
  int WaitName(const std::string& name, HostAnswer& answer, int deadline_ms);
  int WaitAddress(in_addr address, HostAnswer& answer, int deadline_ms);

 private:
  struct State;
  explicit AsyncResolver(State* state);
  State* state_;  // the process's lives as long as the process
};

}  // namespace trovane::platform
