// ICMP echo ("ping"): one echo request and the wait for its reply, in place
// of the system's ICMP helper library. Behind an interface so that tests
// install a fake one and ping nothing at all.
#pragma once

#include <memory>

#include "platform/os/win_types.h"

namespace trovane::platform {

class IcmpEcho {
 public:
  IcmpEcho() = default;
  IcmpEcho(const IcmpEcho&) = delete;
  IcmpEcho& operator=(const IcmpEcho&) = delete;
  virtual ~IcmpEcho() = default;

  // Sends one echo request without data to `address` (IPv4, host order)
  // with the IP time-to-live `ttl` and type of service `tos`, and waits up
  // to `timeout_ms` for its reply. True only when an echo reply from that
  // address came in time; false for a time-out, an ICMP error (time
  // exceeded, unreachable) or a socket that failed. Blocks the caller; any
  // thread, several at once.
  virtual bool SendEcho(DWORD address, BYTE ttl, BYTE tos, DWORD timeout_ms) = 0;
};

// The system's echo: over an ICMP datagram socket when the process's group
// may open one (net.ipv4.ping_group_range), otherwise over a raw socket when
// the process may open that (CAP_NET_RAW). nullptr, with the last error set,
// when it may open neither: the process then cannot ping. Any thread.
std::unique_ptr<IcmpEcho> OpenSystemIcmpEcho();

// Where a user of ICMP gets its echo: the system's (SystemIcmp()) unless a
// test installs a source of its own, whose echoes ping nothing at all.
// The one seam of the facility: whoever pings holds an IcmpSource and opens
// its echo from it.
class IcmpSource {
 public:
  IcmpSource() = default;
  IcmpSource(const IcmpSource&) = delete;
  IcmpSource& operator=(const IcmpSource&) = delete;
  virtual ~IcmpSource() = default;

  // A new echo, or nullptr (with the last error set) when none can be
  // opened. Any thread.
  virtual std::unique_ptr<IcmpEcho> Open() = 0;
};

// The system's source: Open is OpenSystemIcmpEcho. Lives as long as the
// process.
IcmpSource& SystemIcmp();

}  // namespace trovane::platform
