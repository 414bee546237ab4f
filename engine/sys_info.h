// CSysInfo: what the engine knows of the gateway machine itself. So far the
// two fields the service framework reads: the interface map that interface
// discovery builds at start-up, and this computer's name. The version
// fields and the archive image for the administration program belong to
// the administration commands and come with them.
#pragma once

#include <string>

#include "engine/interface.h"
#include "foundation/lockable_containers.h"

// Discovery fills the map on the engine thread before any service starts;
// afterwards it is only read (services, sessions, the DHCP server). Readers
// still take its lock, which costs nothing uncontended and keeps a test or
// a later rebuild safe.
class CSysInfo {
 public:
  CSysInfo() = default;
  CSysInfo(const CSysInfo&) = delete;
  CSysInfo& operator=(const CSysInfo&) = delete;
  // Deletes every interface of the map.
  ~CSysInfo();

  // Puts `interface` under its name, deleting one it replaces. Takes the
  // map's lock.
  void AddInterface(CInterface* interface);
  // Deletes every interface and empties the map. Takes the map's lock.
  void ClearInterfaces();

  // Interface name to CInterface, owned.
  CLockableMap Interfaces{RUNTIME_CLASS(CInterface)};
  // At most 15 characters.
  std::string ComputerName;
};
