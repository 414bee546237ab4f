// Interface discovery: the interface map the services bind to, built once
// at start-up from the administrator's own addresses, the machine's network
// configuration and the dial-up phonebook.
#include "engine/interface_discovery.h"

#include <atomic>
#include <memory>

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
  try {
    SysInfo.ClearInterfaces();
    SysInfo.AddInterface(new CInterface(CInterface::kLoopback, "127.0.0.1"));

    for (const std::string& name : ConfiguredInterfaces())
      SysInfo.AddInterface(new CInterface(CInterface::kLan, name));

    // The machine's own configuration, never the host-name look-up: the
    // hosts file's 127.0.1.1 line and the like name no interface.
    std::vector<trovane::platform::NetInterfaceAddress> addresses;
    trovane::platform::GetNetInterfaceAddresses(addresses);
    std::map<std::string, std::string> way_out;
    for (const auto& a : addresses) {
      if (a.loopback || a.address == 0) continue;
      // Also an address of an interface that is down: one an administrator
      // listed by hand on the way out is external all the same.
      if (a.default_route) way_out.emplace(FormatDottedQuad(a.address), a.interface_name);
      if (!a.up) continue;
      SysInfo.AddInterface(new CInterface(CInterface::kLan, FormatDottedQuad(a.address)));
    }

    std::vector<std::string> adapters;
    GetAdapterAddresses(adapters);
    {
      CScopedLock lock(SysInfo.Interfaces);
      for (const std::string& dotted : adapters) {
        CObject* object = nullptr;
        if (SysInfo.Interfaces.Lookup(dotted, object) && object != nullptr)
          static_cast<CInterface*>(object)->IsAdapter = TRUE;
      }
    }

    CDialUpLines* lines = g_dial_up_lines.load();
    if (lines != nullptr) {
      // An address that a dial-up line holds at the moment is not a LAN
      // interface.
      for (DWORD address : lines->ConnectedLineAddresses()) {
        CScopedLock lock(SysInfo.Interfaces);
        const std::string key = FormatDottedQuad(address);
        CObject* object = nullptr;
        if (!SysInfo.Interfaces.Lookup(key, object)) continue;
        SysInfo.Interfaces.RemoveKey(key);
        delete object;
      }
    }

    {
      CScopedLock lock(SysInfo.Interfaces);
      has_multiple_interfaces_ = SysInfo.Interfaces.GetCount() > 2 ? TRUE : FALSE;
    }

    MarkExternalInterfaces(way_out);

    if (lines != nullptr) {
      for (const std::string& entry : lines->PhonebookEntries())
        SysInfo.AddInterface(new CInterface(CInterface::kDialUp, entry));
    }

    char name[16];
    DWORD size = sizeof name;
    if (GetComputerNameA(name, &size)) SysInfo.ComputerName.assign(name, size);
  } catch (...) {
    // What was added before the failure stays.
  }
}

void CInterfaceMap::MarkExternalInterfaces(const std::map<std::string, std::string>& way_out) {
  std::vector<std::string> public_keys;
  std::map<std::string, std::string> external;  // key -> why
  bool private_found = false;
  {
    CScopedLock lock(SysInfo.Interfaces);
    for (auto& [key, object] : SysInfo.Interfaces) {
      auto* interface = static_cast<CInterface*>(object);
      if (interface == nullptr || interface->InterfaceType != CInterface::kLan) continue;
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
  }

  // A machine with a private address treats every public one as external;
  // one with only public addresses counts as external only those from
  // which the probe host answers. Without a probe host nothing is probed
  // and every public address counts as external. The probes run outside
  // the map's lock: each may wait a second.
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
  {
    CScopedLock lock(SysInfo.Interfaces);
    for (const auto& [key, why] : external) {
      CObject* object = nullptr;
      if (SysInfo.Interfaces.Lookup(key, object) && object != nullptr)
        static_cast<CInterface*>(object)->IsExternal = TRUE;
    }
  }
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
