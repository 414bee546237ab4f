// CHostPort: a host (a name or a dotted address) and a port; where a port
// mapping sends what it forwards.
#pragma once

#include <string>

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
  }

  std::string Host;
  int Port = 0;
};
