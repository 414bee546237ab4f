// The rule that keeps the ISP's side off the services meant for the LAN.
// The system takes traffic for any of its addresses on any interface, so a
// host on the external side that routes the LAN's network through the
// gateway reaches a listener bound to a LAN address as if it stood on the
// LAN. A client is judged by where the gateway's reply to it would go.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "foundation/x1_socket.h"
#include "platform/os/win_types.h"

class CService;

// One per service, on each of its listeners bound to one address (one
// bound to every address, or hearing broadcasts on one interface only, is
// left without it). Any thread.
class CExternalSideGate : public X1ClientGate {
 public:
  explicit CExternalSideGate(CService& service) : service_(service) {}
  CExternalSideGate(const CExternalSideGate&) = delete;
  CExternalSideGate& operator=(const CExternalSideGate&) = delete;

  // FALSE for a client of a listener on an internal address whose reply
  // would leave by an external interface; the service's log names it once
  // a minute per address. The gateway's own addresses, the loopback and a
  // listener on an address that is not internal (an administrator's
  // binding on the external side) are always let in.
  bool Admits(DWORD local, DWORD client) override;

 private:
  struct Verdict {
    bool external = false;
    ULONGLONG judged = 0;  // 0: not judged yet
    ULONGLONG logged = 0;  // 0: never logged
  };
  // Whether the route to `client` from `local` leaves by an external
  // interface.
  static bool RoutedOutside(DWORD local, DWORD client);

  CService& service_;
  // Innermost: held only to read or write the table, never across the
  // route's question or a log line.
  std::mutex mu_;
  std::unordered_map<DWORD, Verdict> verdicts_;
};
