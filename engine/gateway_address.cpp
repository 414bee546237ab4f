#include "engine/gateway_address.h"

#include "engine/outgoing_connect.h"
#include "engine/service.h"
#include "engine/service_manager.h"
#include "engine/tcp_service.h"
#include "engine/trovane_engine.h"
#include "engine/two_end_tcp_session.h"
#include "foundation/ipv4_address.h"
#include "foundation/lockable_containers.h"
#include "platform/os/system_addresses.h"

namespace {
constexpr DWORD kNoAddress = 0xFFFFFFFF;
}  // namespace

BOOL IsGatewayAddress(DWORD address) {
  // All of 0.0.0.0/8 as well as loopback: the system delivers a
  // connection to 0.0.0.x to this computer.
  if ((address >> 24) == 0 || (address >> 24) == 127) return TRUE;
  // A datagram to a group is looped back to this computer's members of it,
  // as one to the limited broadcast reaches this computer too.
  if ((address >> 28) == 0xE || address == kNoAddress) return TRUE;
  // The system's own addresses, kept current as interfaces change, so that
  // every relay's check costs no system call; then the engine's list, which
  // also holds the administrator's own additions.
  if (trovane::platform::IsSystemAddress(address)) return TRUE;
  // A subnet's directed broadcast reaches this computer too, and sent by a
  // relay it leaves as the gateway's own to every machine there.
  if (trovane::platform::IsSystemBroadcastAddress(address)) return TRUE;
  return GetEngine().IsOwnAddress(address);
}

std::string ApplyOwnAddressRule(CTwoEndTCPSession& session, const char* breach_line) {
  if (session.ConnectMethod != connect_method::kDirect) return session.ServerName;
  if (session.ServerAddress == kNoAddress) {
    session.ServerAddress = GetEngine().ResolveHostOrThrow(session.ServerName);
  }
  if (IsGatewayAddress(session.ServerAddress)) {
    RefuseOwnTargetOfRelay(session, breach_line);
    if (session.ClientLocalAddress == 0) {
      session.ClientLocalAddress = session.ClientSocket.GetLocalAddress();
    }
    if (session.ServerAddress != session.ClientLocalAddress) {
      session.WriteSessionLog(log_level::kFailedAuthorisation, "%s", breach_line);
    }
    session.ServerAddress = session.ClientLocalAddress;
    session.ServerName = FormatDottedQuad(session.ServerAddress);
  }
  return FormatDottedQuad(session.ServerAddress);
}

BOOL TargetsOwnServiceOfKind(CTwoEndTCPSession& session, int service_kind) {
  if (session.ConnectMethod != connect_method::kDirect) return FALSE;
  if (session.ServerAddress == kNoAddress || !IsGatewayAddress(session.ServerAddress)) return FALSE;
  // Held around the look-up and the use of its answer: a service removed
  // meanwhile is not freed under us (the map's lock is re-entrant).
  CServiceManager& services = GetEngine().ServiceManager;
  CScopedLock lock(services);
  CTCPService* target = services.FindListener(session.ServerAddress, session.ServerPort);
  return target != nullptr && target->ServiceKind == service_kind ? TRUE : FALSE;
}
