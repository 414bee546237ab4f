// The own-address rule of the proxies whose clients name the server to
// reach (in a login line or a typed host): a target that is an address of
// this computer is reached only on the address the client itself reached
// the gateway on. A client on the private network therefore never gets
// through the proxy to a service that listens on loopback alone ("u@localhost",
// "u#127.0.0.1:808"), while a client on the gateway itself still reaches
// the loopback servers it could reach anyway.
//
// Threads: the session's own thread; IsGatewayAddress from any thread.
#pragma once

#include <string>

#include "platform/os/win_types.h"

class CTwoEndTCPSession;

// Whether `address` (host order) reaches this computer: all of loopback
// (127/8) and of 0.0.0.0/8, multicast and the limited broadcast, any
// address the system has on one of its interfaces that are up (the
// platform's set, current with the interfaces' changes), the directed
// broadcast of each of their subnets, or one of the
// engine's own interfaces. The outgoing door (engine/outgoing_connect.h)
// applies it to every relay; it makes no system call.
BOOL IsGatewayAddress(DWORD address);

// Applies the rule to the session's ServerName and ServerAddress before a
// direct connection and returns the host to connect to: the dotted address
// just checked (never a second look-up of the name that might answer
// otherwise). An own address other than the one the client reached is
// replaced by that one, with `breach_line` in the session log (failed
// authorisation). A target that does not resolve throws the look-up's
// X1SocketException. With a connect method other than direct the proxy
// at the other end resolves the name, and ServerName is returned as it is.
std::string ApplyOwnAddressRule(CTwoEndTCPSession& session, const char* breach_line);

// Whether the session's target is one of this gateway's own listening
// services of `service_kind`: a proxy that connected to itself would let
// one request line open a chain of sessions, each costing a thread and
// two sockets. Call after ApplyOwnAddressRule.
BOOL TargetsOwnServiceOfKind(CTwoEndTCPSession& session, int service_kind);
