#include "engine/external_side_gate.h"

#include <vector>

#include "engine/interface_discovery.h"
#include "engine/service.h"
#include "foundation/ipv4_address.h"
#include "platform/os/clock.h"
#include "platform/os/route_query.h"

namespace {

// A route's answer is kept this long: a netlink round trip per connection
// or datagram would cost more than the service's own work.
constexpr ULONGLONG kVerdictMs = 10000;
// A refused address is named at most once in this time, so a flood writes
// one line per sender, not one per datagram.
constexpr ULONGLONG kLineEveryMs = 60000;
// Past this many remembered clients the stale ones go, and all of them if
// none is stale, so that a flood from spoofed senders cannot grow the table.
constexpr std::size_t kMostVerdicts = 4096;

}  // namespace

bool CExternalSideGate::RoutedOutside(DWORD local, DWORD client) {
  std::vector<DWORD> addresses;
  if (!trovane::platform::RouteInterfaceAddresses(client, local, addresses)) return false;
  for (DWORD address : addresses) {
    if (JudgeInterfaceAddress(address) == ExternalJudgement::kExternal) return true;
  }
  return false;
}

bool CExternalSideGate::Admits(DWORD local, DWORD client) {
  if ((client >> 24) == 127 || client == local || local == 0) return true;
  if (JudgeInterfaceAddress(local) != ExternalJudgement::kInternal) return true;
  // One of the gateway's own addresses.
  if (JudgeInterfaceAddress(client) != ExternalJudgement::kUnknown) return true;
  const ULONGLONG now = GetTickCount64();
  auto fresh = [&](const Verdict& v) { return v.judged != 0 && now - v.judged < kVerdictMs; };
  bool known = false;
  bool external = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto found = verdicts_.find(client);
    if (found != verdicts_.end() && fresh(found->second)) {
      known = true;
      external = found->second.external;
    }
  }
  // A known client of this side, the common case on every datagram, takes
  // the lock once.
  if (known && !external) return true;
  // The route is asked without the table's lock: another client's answer
  // need not wait for this one's netlink round trip.
  if (!known) external = RoutedOutside(local, client);
  bool log = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto found = verdicts_.find(client);
    if (found == verdicts_.end()) {
      if (verdicts_.size() >= kMostVerdicts) {
        for (auto it = verdicts_.begin(); it != verdicts_.end();) {
          const bool stale = !fresh(it->second) &&
                             (it->second.logged == 0 || now - it->second.logged >= kLineEveryMs);
          it = stale ? verdicts_.erase(it) : std::next(it);
        }
        if (verdicts_.size() >= kMostVerdicts) verdicts_.clear();
      }
      found = verdicts_.emplace(client, Verdict{}).first;
    }
    if (!known) {
      found->second.external = external;
      found->second.judged = now;
    }
    if (external && (found->second.logged == 0 || now - found->second.logged >= kLineEveryMs)) {
      found->second.logged = now;
      log = true;
    }
  }
  if (log) {
    service_.Log(log_level::kError,
                 "Client %s refused on %s: it is on the external side (the reply would leave by "
                 "an external interface)",
                 FormatDottedQuad(client).c_str(), FormatDottedQuad(local).c_str());
  }
  return !external;
}
