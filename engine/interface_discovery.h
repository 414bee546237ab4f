// What interface discovery needs beyond the machine's own network
// configuration: the dial-up lines, which the dialer knows, and the name of
// the setting that names the reachability probe's host.
#pragma once

#include <string>
#include <vector>

#include "platform/os/win_types.h"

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
