// The interface map the services bind to (CInterfaceMap), and what
// interface discovery needs beyond the machine's own network
// configuration: the dial-up lines, which the dialer knows, and the name of
// the setting that names the reachability probe's host.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <vector>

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
// start-up.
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
// Discover runs on the engine thread at start-up; GetAdapterAddresses and
// HasMultipleInterfaces on any thread. The map's own lock
// (SysInfo.Interfaces) guards it; discovery's route probes run outside it.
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
  // .cpp). Swallows every failure: what was added before it stays.
  void DiscoverInterfaces();
  // Appends the dotted addresses of the machine's network cards.
  void GetAdapterAddresses(std::vector<std::string>& list);
  // Whether the last discovery found more than one interface besides the
  // loopback.
  BOOL HasMultipleInterfaces() const { return has_multiple_interfaces_.load(); }

 private:
  // Discovery's external flags: the entries of `way_out` (address ->
  // interface name: the interfaces that carry the default route) and the
  // public entries; each one found external is named in the event log with
  // the reason.
  void MarkExternalInterfaces(const std::map<std::string, std::string>& way_out);

  CSysInfo& SysInfo;
  CNetworkQuestions& network_;
  std::atomic<BOOL> has_multiple_interfaces_{FALSE};
};
