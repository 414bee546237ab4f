// CHostPort: a host (a name or a dotted address) and a port; where a port
// mapping sends what it forwards. A mapping connects only to the
// Destination that loading the setting made (the registry form or a
// console's image), so that no host or port a client named becomes a
// configured target; Host and Port are the same setting to show and store.
#pragma once

#include <string>

#include "engine/outgoing_connect.h"
#include "platform/classlib/runtime_class.h"
#include "platform/os/win_types.h"

class CHostPort : public CObject {
  DECLARE_SERIAL(CHostPort)

 public:
  CHostPort() = default;
  CHostPort(std::string host, int port) : Host(std::move(host)), Port(port) {}

  // Host (string), Port (uint32).
  void Serialize(CArchive& ar) override;
  // "Host" (string) and "Port" (DWORD) in `section`; loading takes "" and 0
  // for missing values.
  virtual void SaveToRegistry(const std::string& section);
  virtual void LoadFromRegistry(const std::string& section);

  void CopyFrom(const CHostPort& other) {
    Host = other.Host;
    Port = other.Port;
    destination_ = other.destination_;
  }

  // Where the loaded setting says to connect; names no host for one that
  // was not loaded.
  const ConfiguredTarget& Destination() const { return destination_; }

  std::string Host;
  int Port = 0;

 private:
  ConfiguredTarget destination_;
};
