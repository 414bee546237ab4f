// AsyncResolver: the system's resolver as look-ups that wait on no thread.
//
// One thread of this layer owns the c-ares configuration read from the
// system's resolver configuration (/etc/resolv.conf: the first three
// servers, as the C library takes, search domains, ndots, time-outs), read
// again within a few seconds of a change; /etc/hosts is held in memory,
// read again when it changes, and answers before any server is asked.
// Every look-up is a request on that thread with a c-ares channel of its
// own: its queries leave from a socket of their own, on a port the kernel
// picks at random, with c-ares's random ID, and an answer is taken only
// from the server asked (the socket is connected to it) for the question
// asked; a name whose server never answers costs that socket and a timer,
// never a thread, so any number of them leave a name that answers at once
// to be answered at once. A look-up can be cancelled at any time; it then
// ends at once, with its socket.
//
// A look-up, whatever the number of servers, search domains and the
// configuration's time-outs, ends within kLookupBudgetMs: the callers (the
// DNS proxy answers after 4 s) must learn of the failure before their own
// clients give up and ask again. A look-up of a configuration that has been
// replaced ends the same way.
//
// Every look-up that asks a server counts against its client's address (0
// for the gateway's own): a client holds at most kPerClient in flight, and
// a newer look-up of a client at its bound makes its oldest fail
// (WSATRY_AGAIN) so that the new one goes ahead; when all the look-ups together are at their bound,
// the client holding the most gives up its oldest. What one client asks
// never refuses another's. A client's look-up's sockets are among the
// descriptors all clients together may hold (descriptor_budget.h): when
// those are all held, a new look-up fails alone with WSAENOBUFS, and the
// gateway's reserve never pays for its clients' look-ups.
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
  // answered in time, or one failed), WSANO_RECOVERY (refused, or a reply
  // that cannot be used: unreadable, or a CNAME chain of more than 16 links
  // or a loop), WSAENOBUFS.
  int error = 0;
  // The official name (the end of the CNAME chain; for a reverse look-up
  // the address's name).
  std::string name;
  // The names that led to it, link by link along the CNAME chain (the name
  // asked for first when it is an alias); empty without aliases. From
  // /etc/hosts: the name asked for when it is not the line's first name.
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

  // Look-ups in flight at most, all clients together (a quarter of the
  // process's descriptor limit when that is less: each holds a socket).
  static constexpr std::size_t kMaxInFlight = 8192;
  // Look-ups one client address may have in flight.
  static constexpr int kPerClient = 64;
  // The servers of the configuration that are asked, at most.
  static constexpr int kMaxServers = 3;
  // The most one look-up may take, all its servers and search domains
  // together.
  static constexpr int kLookupBudgetMs = 3500;

  // The process's resolver; its thread starts on first use and lives as
  // long as the process. Any thread.
  static AsyncResolver& Instance();

  // A resolver of its own that asks only `servers` ("address:port", comma
  // separated), searches `domains`, and tries each server once for
  // `timeout_ms`; it answers from the hosts file at `hosts_path` (none when
  // empty), followed as the process's resolver follows /etc/hosts. Its
  // thread ends when it is destroyed (look-ups still in flight then
  // complete with WSATRY_AGAIN). Tests only.
  static std::unique_ptr<AsyncResolver> MakeForTesting(const std::string& servers,
                                                       const std::vector<std::string>& domains,
                                                       int timeout_ms,
                                                       const std::string& hosts_path = {});

  // 0 at first, one more each time a resolver of the process has read its
  // hosts file again after a change. An answer from the hosts file holds
  // only while this stays the same: whoever keeps answers (the name cache)
  // takes it before a look-up starts, keeps the answer only when it has
  // not moved by the time the answer arrives, and forgets what it kept
  // when it moves. Any thread; starts no resolver.
  static std::uint64_t HostsFileVersion();
  // Moves the version on as a changed hosts file would. Tests only.
  static void NoteHostsFileChangedForTesting();

  ~AsyncResolver();

  AsyncResolver(const AsyncResolver&) = delete;
  AsyncResolver& operator=(const AsyncResolver&) = delete;

  // A client's key: its address (host order; 0 for the gateway's own),
  // with kConnectedClient added when the look-up is for a session whose
  // client came over a connection. A forger can write any address on a
  // datagram, so the look-ups of datagram clients (the DNS proxy's) and of
  // connected ones are bound apart: forged questions with a victim's
  // address never make the victim's own connections' look-ups give way.
  static constexpr std::uint64_t kConnectedClient = std::uint64_t{1} << 32;
  static std::uint64_t ClientKey(std::uint32_t address, bool connected) {
    return address | (connected ? kConnectedClient : 0);
  }

  // Starts the look-up of the IPv4 addresses of `name` (searched as the
  // configuration says) for the client whose key is `client`. Returns the request's id, never 0, or 0 with WSAENOBUFS
  // when no place can be made for it. Any thread.
  std::uint64_t StartName(const std::string& name, Done done, std::uint64_t client = 0);
  // Starts the reverse look-up of `address` (network order); as StartName.
  std::uint64_t StartAddress(in_addr address, Done done, std::uint64_t client = 0);
  // A request that completes with `error` without asking anyone (a name
  // refused before any query leaves the machine), reported as a look-up
  // is; as StartName.
  std::uint64_t StartFailed(int error, Done done, std::uint64_t client = 0);
  // Cancels a look-up that has not completed: its Done never runs. False
  // for an unknown id or one whose Done has already run. Any thread.
  bool Cancel(std::uint64_t id);

  // The look-up of `name` (or, with `reverse`, of `address`) waited for on
  // the calling thread: 0 and the answer, or the error. Gives up after
  // `deadline_ms` (the look-up is then cancelled: WSATRY_AGAIN).
  int WaitName(const std::string& name, HostAnswer& answer, int deadline_ms,
               std::uint64_t client = 0);
  int WaitAddress(in_addr address, HostAnswer& answer, int deadline_ms,
                  std::uint64_t client = 0);

  // The bound of look-ups in flight, all clients together.
  std::size_t MaxInFlight() const;
  // Gives every look-up begun from now on `ms` in place of kLookupBudgetMs,
  // so that a test that starts thousands of them on a loaded machine does
  // not see its first ones run out of time meanwhile. Tests only.
  void SetLookupBudgetForTesting(int ms);

 private:
  struct State;
  explicit AsyncResolver(State* state);
  State* state_;  // the process's lives as long as the process
};

}  // namespace trovane::platform
