// CNetworkQuestions: what sessions and services ask before they connect
// out: the address of a name, whether an address answers a ping, whether
// it is this computer's own, which local address reaches a destination
// and whether a route leads there, and the dial on demand before a
// connect.
//
// Threads: blocking calls of session and service threads; the engine
// thread makes them only during start-up (discovery), and loads and frees
// ICMP. Locks: seam_mu_ guards the ICMP source, the loaded echo and the
// dial-on-demand function (each copied out under it and used after it is
// released); the interface map's walks take its own lock (the
// SysInfo.Interfaces map's); the name cache has its own.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/os/icmp.h"
#include "platform/os/win_types.h"

class CLogManager;
class CSession;
class CSysInfo;

class CNetworkQuestions {
 public:
  // Both must outlive the object: the computer's name and interface map,
  // and the log writer that hears of an ICMP that cannot be opened.
  CNetworkQuestions(CSysInfo& sys_info, CLogManager& log);
  CNetworkQuestions(const CNetworkQuestions&) = delete;
  CNetworkQuestions& operator=(const CNetworkQuestions&) = delete;

  // None throws except ResolveHostOrThrow and EnsureConnection.

  // The address of a name or dotted address (the name cache first, then the
  // system's resolver, whose answer is cached), or X1SocketException 10022
  // with the text "HostnameLookupFailed" of "ErrorStrings\SocketErrors",
  // its "%s" filled with the name. May make a dial-up line dial.
  DWORD ResolveHostOrThrow(const std::string& host);
  // The same, or 255.255.255.255 instead of the exception; never makes the
  // dial-up line dial: without a cached answer it asks the resolver only
  // while CanResolveWithoutDialing.
  DWORD ResolveHost(const std::string& host);
  // TRUE while a look-up cannot make a dial-up line dial (always, without a
  // dialer).
  BOOL CanResolveWithoutDialing();

  // Opens the ICMP echo behind Ping from the ICMP source; one that cannot
  // be opened leaves ping unavailable and posts system event 7. Engine
  // thread, at start-up.
  void LoadIcmp();
  // Drops the ICMP echo; Ping answers FALSE from then on.
  void FreeIcmp();
  // Whether `address` answers one ICMP echo (time-to-live 6, 2000 ms);
  // FALSE while ICMP is not loaded.
  BOOL Ping(DWORD address);
  // What LoadIcmp opens its echo from: the system's ICMP
  // (trovane::platform::SystemIcmp()) unless a test installs its own
  // (nullptr restores the system's). The source must outlive its use.
  void SetIcmpSource(trovane::platform::IcmpSource* source);

  // Whether `address` is this computer's name or one of its non-dial-up
  // interfaces.
  BOOL IsOwnAddress(DWORD address);
  // Whether `local` can reach `remote` (same classful network, or a TCP
  // connect from local to remote:port that gets an answer or a time-out
  // within `wait_seconds`). A connect that fails at once for any other
  // reason (no route, an unreachable or prohibited route) finds no path.
  BOOL TestRoute(DWORD local, DWORD remote, DWORD wait_seconds, UINT port);
  // The local address to use towards `destination`: with a port, the one
  // the system's routing picks (learnt from a connected UDP socket, which
  // sends nothing); else an available interface of a type in `mask` (a set
  // of CInterface types) in the destination's classful network, the only
  // candidate of the destination's privateness, or the first candidate
  // whose route probe answers. FALSE when none fits.
  BOOL GetLocalAddressFor(DWORD destination, UINT port, DWORD& out, int mask);
  // The same for a dotted address or a name (ResolveHost; FALSE when it
  // does not resolve).
  BOOL GetLocalAddressForHost(const std::string& host, UINT port, DWORD& out, int mask);

  // Dial on demand for a session about to connect out: DialPending is set
  // while the dialer brings the line up, then the session's idle time
  // restarts. The dialer's X1SocketException reaches the caller with the
  // same code and text; anything else it throws is swallowed.
  void EnsureConnection(CSession& session);
  // What EnsureConnection asks of the dialer (an empty function: the line
  // is always up). Installed by the dialer and by tests.
  using DialOnDemand = std::function<void(CSession& session)>;
  void SetDialOnDemand(DialOnDemand dial);

 private:
  CSysInfo& sys_info_;
  CLogManager& log_;
  std::mutex seam_mu_;
  trovane::platform::IcmpSource* icmp_source_;  // guarded by seam_mu_
  std::shared_ptr<trovane::platform::IcmpEcho> icmp_;  // guarded by seam_mu_
  DialOnDemand dial_on_demand_;  // guarded by seam_mu_
};
