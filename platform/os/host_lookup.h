// Host-name look-ups: the blocking gethostbyname and the asynchronous
// look-ups that complete as window messages.
//
// Both ask the system's resolver through the asynchronous resolver
// (async_resolver.h): a look-up is a request on its one thread, so a slow
// name server holds up no caller but the one waiting for that name, holds
// no thread, and a name that answers at once is not queued behind names
// that never answer; gethostbyname waits for its request with a deadline.
// A resolver a test installs runs on a pool of worker threads instead.
// A host entry's aliases are the names of the answer's CNAME chain, in
// order, the name asked for first (for an answer of /etc/hosts, the other
// names of its line). A name that comes back
// from the network is accepted only when it looks like a host name (see
// IsAcceptableHostName); anything else fails the look-up with
// WSANO_RECOVERY (the name asked for exists, its answer is unusable), so
// no later log line, message or format ever sees it. A name that the
// caller asks for is checked the same way before any query leaves the
// machine, and fails with WSAHOST_NOT_FOUND.
#pragma once

#include <string>
#include <vector>

#include "platform/os/sockets.h"
#include "platform/os/win_types.h"

namespace winsock {

// Looks `name` up (dotted addresses are taken as they are) and returns its
// IPv4 addresses in a structure of the calling thread that its next call
// overwrites, sized to the answer. Blocks; counts against the client of the
// calling thread's client scope. nullptr with WSAHOST_NOT_FOUND (or WSATRY_AGAIN,
// WSANO_RECOVERY, WSANO_DATA) when there is no answer.
HOSTENT* gethostbyname(const char* name);

// Starts a reverse look-up of `addr` (`len` 4, `type` AF_INET, the address
// in network order) and returns its request handle, never 0. When it ends,
// `message` is posted to `hwnd` with wParam the handle and lParam
// WSAMAKEASYNCREPLY(needed buffer size, error); on success `buf` holds a
// HOSTENT whose pointers point into `buf` itself. `buf` must stay valid
// until the message arrives or WSACancelAsyncRequest succeeds, and be
// aligned for a pointer. An address without a name fails with
// WSAHOST_NOT_FOUND. An answer longer than the buffer is cut to fit it
// (addresses from the end, then aliases); only a buffer too small for the
// name and one address gets WSAENOBUFS. The look-up counts against the
// client of the calling thread's client scope (descriptor_budget.h), or
// the gateway's own without one. Any thread. 0 with the last error for bad
// arguments, and with WSAENOBUFS when no place can be made among the
// resolver's look-ups (4,096 waiting for a worker, with a resolver a test
// installed).
HANDLE WSAAsyncGetHostByAddr(HWND hwnd, UINT message, const char* addr, int len, int type,
                             char* buf, int buflen);

// The forward look-up of `name`, with the same completion as above.
HANDLE WSAAsyncGetHostByName(HWND hwnd, UINT message, const char* name, char* buf, int buflen);

// Cancels a look-up that has not completed: no message is posted and its
// buffer is not written from here on. SOCKET_ERROR with WSAEINVAL for a
// handle that is unknown or has already completed (its message is then on
// its way or has arrived).
int WSACancelAsyncRequest(HANDLE request);

}  // namespace winsock

namespace trovane::platform {

// True for 1 to 255 characters, each a letter, a digit, '-', '.' or '_'.
bool IsAcceptableHostName(const char* name);

// Where every look-up of this layer gets its answers: the system's resolver
// (the asynchronous resolver, waited for) unless a test has installed
// another. Both calls may come from any thread at once and may block. The layer checks
// the names going in and coming out (IsAcceptableHostName) around either.
class HostResolver {
 public:
  HostResolver() = default;
  HostResolver(const HostResolver&) = delete;
  HostResolver& operator=(const HostResolver&) = delete;
  virtual ~HostResolver() = default;

  // The canonical name and the IPv4 addresses of `name`: 0, or the Windows
  // Sockets error (WSAHOST_NOT_FOUND, WSATRY_AGAIN, WSANO_DATA, ...).
  virtual int ResolveName(const std::string& name, std::string& canonical,
                          std::vector<in_addr>& addresses) = 0;
  // The name of `address` (network order): 0, or the Windows Sockets error
  // (WSAHOST_NOT_FOUND for an address without a name).
  virtual int ResolveAddress(in_addr address, std::string& name) = 0;
};

// The system's resolver (the asynchronous resolver's look-ups, waited for
// with a deadline); lives as long as the process.
HostResolver& SystemHostResolver();

// Installs `resolver` for the whole process (nullptr: the system's again).
// The caller keeps ownership and restores the system's before it destroys
// the resolver. Tests only.
void SetHostResolverForTesting(HostResolver* resolver);

// Forwards every call to `target`, which must outlive it: a test derives
// from it to replace one of the calls and keep the other.
class HostResolverWrapper : public HostResolver {
 public:
  explicit HostResolverWrapper(HostResolver& target) : target_(target) {}
  int ResolveName(const std::string& name, std::string& canonical,
                  std::vector<in_addr>& addresses) override {
    return target_.ResolveName(name, canonical, addresses);
  }
  int ResolveAddress(in_addr address, std::string& name) override {
    return target_.ResolveAddress(address, name);
  }

 protected:
  HostResolver& target() const { return target_; }

 private:
  HostResolver& target_;
};

}  // namespace trovane::platform
