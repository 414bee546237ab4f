// Interface discovery: the interface map the services bind to, built at
// start-up from the administrator's own addresses, the machine's network
// configuration and the dial-up phonebook, and built again whenever the
// system reports that its addresses or routes changed.
#include "engine/interface_discovery.h"

#include <atomic>
#include <memory>
#include <tuple>

#include "engine/name_resolution.h"
#include "engine/sys_info.h"
#include "engine/trovane_engine.h"
#include "foundation/ipv4_address.h"
#include "foundation/registry_helpers.h"
#include "platform/os/computer_name.h"
#include "platform/os/event_log.h"
#include "platform/os/net_interfaces.h"
#include "platform/os/registry.h"
#include "platform/os/registry_key.h"
#include "platform/os/system_addresses.h"

namespace {

std::atomic<CDialUpLines*> g_dial_up_lines{nullptr};

constexpr DWORD kLoopbackAddress = 0x7F000001;
constexpr DWORD kNoAddress = 0xFFFFFFFF;
constexpr DWORD kProbeWaitSeconds = 1;
constexpr UINT kProbePort = 20000;
constexpr DWORD kMaxValueName = 511;

// The value names of "Settings\Interfaces": addresses the administrator
// adds by hand (the values' data mean nothing).
std::vector<std::string> ConfiguredInterfaces() {
  std::vector<std::string> names;
  trovane::platform::RegistryKey settings(OpenAppKey());
  if (!settings) return names;
  trovane::platform::RegistryKey key = settings.OpenSubKey("Settings\\Interfaces", KEY_READ);
  for (const trovane::platform::RegistryValue& value : key.Values()) {
    // A name too long to be an address is skipped; the ones after it
    // still count.
    if (value.name.size() <= kMaxValueName) names.push_back(value.name);
  }
  return names;
}

}  // namespace

ExternalJudgement JudgeInterfaceAddress(DWORD address) {
  CSysInfo& sys = GetEngine().SysInfo;
  CScopedLock lock(sys.Interfaces);
  CObject* object = nullptr;
  if (!sys.Interfaces.Lookup(FormatDottedQuad(address), object) || object == nullptr) {
    return ExternalJudgement::kUnknown;
  }
  auto* interface = static_cast<CInterface*>(object);
  if (interface->InterfaceType != CInterface::kLan) return ExternalJudgement::kUnknown;
  return interface->IsExternal ? ExternalJudgement::kExternal : ExternalJudgement::kInternal;
}

void SetDialUpLinesForDiscovery(CDialUpLines* lines) { g_dial_up_lines.store(lines); }

CInterfaceMap::CInterfaceMap(CSysInfo& sys_info, CNetworkQuestions& network)
    : SysInfo(sys_info), network_(network) {}

void CInterfaceMap::GetAdapterAddresses(std::vector<std::string>& list) {
  std::vector<trovane::platform::NetInterfaceAddress> addresses;
  if (!trovane::platform::GetNetInterfaceAddresses(addresses)) return;
  for (const auto& a : addresses) {
    if (a.adapter && a.address != 0) list.push_back(FormatDottedQuad(a.address));
  }
}

void CInterfaceMap::DiscoverInterfaces() {
  seen_changes_ = trovane::platform::NetworkChangeGeneration();
  Built built = BuildInterfaces();
  for (const auto& [key, why] : built.external) once_external_.insert(key);
  Install(built);
  if (built.judged) ReportExternal(built.external, true);
  char name[16];
  DWORD size = sizeof name;
  if (GetComputerNameA(name, &size)) SysInfo.ComputerName.assign(name, size);
}

bool CInterfaceMap::QueueRediscovery() {
  const std::uint64_t seen = seen_changes_.load();
  // Before the first discovery, or without the system's reports, nothing
  // is followed.
  if (seen == 0 || trovane::platform::NetworkChangeGeneration() == seen) return false;
  bool queued = false;
  return queued_.compare_exchange_strong(queued, true);
}

CInterfaceMap::Rediscovery CInterfaceMap::RediscoverInterfaces() {
  // Taken before the read: a change made while it runs queues the next one.
  seen_changes_ = trovane::platform::NetworkChangeGeneration();
  queued_ = false;
  Rediscovery found;
  Built built = BuildInterfaces();
  // A list that cannot be read whole says nothing about the machine: the
  // map the services bind by stays as it was.
  if (!built.complete) return found;
  {
    CScopedLock lock(SysInfo.Interfaces);
    std::map<std::string, std::tuple<int, BOOL, BOOL>> before;
    for (auto& [key, object] : SysInfo.Interfaces) {
      auto* interface = static_cast<CInterface*>(object);
      if (interface != nullptr)
        before[key] = {interface->InterfaceType, interface->IsAdapter, interface->IsExternal};
    }
    found.changed = before.size() != built.table.size();
    for (const auto& [key, interface] : built.table) {
      auto was = before.find(key);
      const std::tuple<int, BOOL, BOOL> now{interface->InterfaceType, interface->IsAdapter,
                                            interface->IsExternal};
      if (was == before.end() || was->second != now) found.changed = true;
      if (!interface->IsExternal && (was == before.end() || std::get<2>(was->second)) &&
          once_external_.count(key) == 0)
        found.now_internal.push_back(key);
    }
  }
  for (const auto& [key, why] : built.external) once_external_.insert(key);
  if (!found.changed) return found;
  Install(built);
  ReportExternal(built.external, false);
  return found;
}

CInterfaceMap::Built CInterfaceMap::BuildInterfaces() {
  Built built;
  InterfaceTable& table = built.table;
  auto put = [&table](int type, const std::string& key) {
    table[key] = std::make_unique<CInterface>(type, key);
  };
  try {
    put(CInterface::kLoopback, "127.0.0.1");
    for (const std::string& name : ConfiguredInterfaces()) put(CInterface::kLan, name);

    // The machine's own configuration, never the host-name look-up: the
    // hosts file's 127.0.1.1 line and the like name no interface.
    std::vector<trovane::platform::NetInterfaceAddress> addresses;
    const bool listed = trovane::platform::GetNetInterfaceAddresses(addresses);
    std::map<std::string, std::string> way_out;
    for (const auto& a : addresses) {
      if (a.loopback || a.address == 0) continue;
      // Also an address of an interface that is down: one an administrator
      // listed by hand on the way out is external all the same.
      if (a.default_route) way_out.emplace(FormatDottedQuad(a.address), a.interface_name);
      if (!a.up) continue;
      put(CInterface::kLan, FormatDottedQuad(a.address));
    }

    std::vector<std::string> adapters;
    GetAdapterAddresses(adapters);
    for (const std::string& dotted : adapters) {
      auto found = table.find(dotted);
      if (found != table.end()) found->second->IsAdapter = TRUE;
    }

    CDialUpLines* lines = g_dial_up_lines.load();
    if (lines != nullptr) {
      // An address that a dial-up line holds at the moment is not a LAN
      // interface.
      for (DWORD address : lines->ConnectedLineAddresses()) table.erase(FormatDottedQuad(address));
    }

    built.multiple = table.size() > 2;
    built.external = MarkExternalInterfaces(table, way_out);
    built.judged = true;

    if (lines != nullptr) {
      for (const std::string& entry : lines->PhonebookEntries()) put(CInterface::kDialUp, entry);
    }
    built.complete = listed;
  } catch (...) {
    // What was added before the failure stays.
  }
  return built;
}

void CInterfaceMap::Install(Built& built) {
  has_multiple_interfaces_ = built.multiple ? TRUE : FALSE;
  // Swapped whole under the map's lock: no reader (the own-address rule,
  // a session's choice of local address) ever sees the map half built.
  CScopedLock lock(SysInfo.Interfaces);
  for (auto& [name, object] : SysInfo.Interfaces) DeleteElement(object);
  SysInfo.Interfaces.RemoveAll();
  for (auto& [key, interface] : built.table) SysInfo.Interfaces.SetAt(key, interface.release());
  built.table.clear();
}

std::map<std::string, std::string> CInterfaceMap::MarkExternalInterfaces(
    InterfaceTable& table, const std::map<std::string, std::string>& way_out) {
  std::vector<std::string> public_keys;
  std::map<std::string, std::string> external;  // key -> why
  bool private_found = false;
  for (auto& [key, interface] : table) {
    if (interface->InterfaceType != CInterface::kLan) continue;
    const DWORD address = ParseDottedQuad(key.c_str());
    auto out = way_out.find(key);
    if (out != way_out.end()) {
      // The way to the Internet, whatever its address: behind an ISP's
      // router it is private too, and a DHCP server or an open proxy
      // there would serve the ISP's network.
      external[key] = "interface " + out->second + " carries the default route";
    } else if (IsPrivateAddress(address)) {
      private_found = private_found || address != kLoopbackAddress;
    } else {
      public_keys.push_back(key);
    }
  }

  // A machine with a private address treats every public one as external;
  // one with only public addresses counts as external only those from
  // which the probe host answers. Without a probe host nothing is probed
  // and every public address counts as external. The table is discovery's
  // own until it is installed, so the probes (each may wait a second) hold
  // no lock.
  const std::string probe_host = public_keys.empty() ? "" : GetRegString("Settings", kProbeHostValue, "");
  const bool probe = !private_found && !probe_host.empty();
  const DWORD probe_address = probe ? network_.ResolveHost(probe_host) : kNoAddress;
  for (const std::string& key : public_keys) {
    if (!probe) {
      external[key] = private_found ? "a public address beside the private ones"
                                    : "a public address";
    } else if (probe_address != kNoAddress &&
               network_.TestRoute(ParseDottedQuad(key.c_str()), probe_address,
                                  kProbeWaitSeconds, kProbePort)) {
      external[key] = "a public address from which " + probe_host + " is reached";
    }
  }
  for (const auto& [key, why] : external) table[key]->IsExternal = TRUE;
  return external;
}

void CInterfaceMap::ReportExternal(const std::map<std::string, std::string>& external,
                                   bool always) {
  // An interface change that leaves the sides as they were says nothing
  // new.
  if (!always && external == reported_) return;
  reported_ = external;
  // Which side is the Internet's decides where every service listens by
  // default: the operator finds the answer, and its ground, here.
  for (const auto& [key, why] : external) {
    LogEngineEvent(EVENTLOG_INFORMATION_TYPE,
                   "External interface " + key + " (" + why +
                       ") - no service binds there unless its bindings name it");
  }
  if (external.empty()) {
    LogEngineEvent(EVENTLOG_INFORMATION_TYPE,
                   "No external interface found - every interface counts as internal");
  }
}
