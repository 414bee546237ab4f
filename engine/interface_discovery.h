// The interface map the services bind to (CInterfaceMap), and what
// interface discovery needs beyond the machine's own network
// configuration: the dial-up lines, which the dialer knows, and the name of
// the setting that names the reachability probe's host.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/interface.h"
#include "platform/os/win_types.h"

class CNetworkQuestions;
class CSysInfo;

// The value of "Settings" that names the public host whose reachability
// decides which of a machine's public addresses are external, when the
// machine has no private address. Empty (the default): no probe is made and
// every public address counts as external, so no built-in LAN service
// binds there.
inline constexpr char kProbeHostValue[] = "ReachabilityProbeHost";

// The dialer's answers for discovery. Called on the engine thread during
// start-up and on the service map's change thread when the interfaces
// change.
class CDialUpLines {
 public:
  virtual ~CDialUpLines() = default;
  // The local addresses of the Remote Access connections that are up.
  virtual std::vector<DWORD> ConnectedLineAddresses() = 0;
  // The names of the phonebook's entries, read afresh.
  virtual std::vector<std::string> PhonebookEntries() = 0;
};

// Installs the dialer's answers for the whole process (nullptr: no dialer,
// so no line is up and the phonebook is empty). The caller keeps ownership
// and uninstalls it before destroying it.
void SetDialUpLinesForDiscovery(CDialUpLines* lines);

// How the engine's last discovery judged the interface of `address` (host
// order): the services' and NAT's one rule for which side is the
// Internet's. Any thread.
enum class ExternalJudgement { kUnknown, kInternal, kExternal };
ExternalJudgement JudgeInterfaceAddress(DWORD address);

// CInterfaceMap: discovery of the interface map (the Interfaces map of the
// engine's CSysInfo, with its computer name) and what it learnt about it.
// DiscoverInterfaces runs on the engine thread at start-up, before the
// engine's timer; RediscoverInterfaces afterwards on the service map's
// change thread, one at a time; GetAdapterAddresses, HasMultipleInterfaces
// and QueueRediscovery on any thread. The map's own lock
// (SysInfo.Interfaces) guards it; each discovery builds its table aside,
// route probes included, and swaps it in whole under that lock.
class CInterfaceMap {
 public:
  // Both must outlive the object: the map discovery fills, and the
  // network questions that probe which public addresses are external.
  CInterfaceMap(CSysInfo& sys_info, CNetworkQuestions& network);
  CInterfaceMap(const CInterfaceMap&) = delete;
  CInterfaceMap& operator=(const CInterfaceMap&) = delete;

  // Rebuilds the interface map: 127.0.0.1, the addresses of
  // "Settings\Interfaces", every IPv4 address of an up non-loopback
  // interface, less the addresses connected dial-up lines hold, then the
  // phonebook entries; marks adapters and external addresses (see the
  // .cpp), names each external one in the event log, and reads the
  // computer's name. Swallows every failure: what was added before it stays.
  void DiscoverInterfaces();

  // What a rediscovery found.
  struct Rediscovery {
    // Whether the map changed: an interface came or went, or changed its
    // kind, its adapter mark or its side.
    bool changed = false;
    // The interfaces that count as internal now and did not before: new
    // ones that have not counted as external since the engine started. One
    // that was external and has lost the default route (an upstream whose
    // router restarts, a route moved by mistake) is the ISP's side still:
    // it gets no binding the gateway chooses until the next start.
    std::vector<std::string> now_internal;
  };
  // TRUE when the system has reported an address, link or route change
  // since the last discovery began and no rediscovery is queued for it;
  // then one counts as queued until RediscoverInterfaces begins. FALSE
  // before the first discovery and where the system gives no reports. Any
  // thread; never blocks.
  bool QueueRediscovery();
  // Builds the map again as DiscoverInterfaces does and swaps it in when
  // it differs; the event log names the external interfaces again only
  // when they changed. A machine's list that cannot be read whole leaves
  // the map as it was (and nothing changed).
  Rediscovery RediscoverInterfaces();

  // Appends the dotted addresses of the machine's network cards.
  void GetAdapterAddresses(std::vector<std::string>& list);
  // Whether the last discovery found more than one interface besides the
  // loopback.
  BOOL HasMultipleInterfaces() const { return has_multiple_interfaces_.load(); }

 private:
  using InterfaceTable = std::map<std::string, std::unique_ptr<CInterface>>;
  // One discovery's table, built aside from the map.
  struct Built {
    InterfaceTable table;
    std::map<std::string, std::string> external;  // key -> why it is external
    bool judged = false;    // the external flags were set
    bool multiple = false;  // HasMultipleInterfaces' answer
    bool complete = false;  // built to its end from the machine's own list
  };
  Built BuildInterfaces();
  // The table becomes the map; the old map's interfaces are deleted.
  void Install(Built& built);
  // Discovery's external flags: the entries of `way_out` (address ->
  // interface name: the interfaces that carry the default route) and the
  // public entries. Returns each one found external with the reason.
  std::map<std::string, std::string> MarkExternalInterfaces(
      InterfaceTable& table, const std::map<std::string, std::string>& way_out);
  // Names each external interface, and why, in the event log; unless
  // `always`, only when they differ from those named last.
  void ReportExternal(const std::map<std::string, std::string>& external, bool always);

  CSysInfo& SysInfo;
  CNetworkQuestions& network_;
  std::atomic<BOOL> has_multiple_interfaces_{FALSE};
  // The system's change count read as the last discovery began, and
  // whether a rediscovery is queued for a later one.
  std::atomic<std::uint64_t> seen_changes_{0};
  std::atomic<bool> queued_{false};
  // Every interface that has counted as external since the start; only the
  // discovering thread (the start's, then the service map's change thread,
  // one after the other) uses it.
  std::set<std::string> once_external_;
  // The external interfaces named last; only the discovering thread uses it.
  std::map<std::string, std::string> reported_;
};
