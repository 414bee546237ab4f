// CConsumerAdvOpt: four switches of the gateway that the administration
// program reads and replaces as one record, stored under
// "ConsumerOptions". The command that replaces them starts or stops the
// DHCP and DNS services by EnableDHCP and EnableDNS and reopens the debug
// log by EnableDebugLogging; nothing else in the engine consults them.
//
// The engine's member; loaded on the engine thread at start-up, read and
// replaced by administration session threads (and a reload) afterwards,
// while other consoles read them: each switch is an atomic, read and
// written whole, so a reader sees every switch either before or after a
// change.
#pragma once

#include <atomic>
#include <string>

#include "platform/classlib/runtime_class.h"

class CConsumerAdvOpt : public CObject {
  DECLARE_SERIAL(CConsumerAdvOpt)

 public:
  CConsumerAdvOpt() = default;

  // The four values of `section` ("EnableDebugLogging" 0, "EnableDHCP",
  // "EnableDNS", "EnableWRP" 1 when missing).
  void LoadFromRegistry(const std::string& section);
  // Writes the four values, all or none (one registry transaction). FALSE
  // when the store refused them.
  BOOL SaveToRegistry(const std::string& section);

  // EnableDebugLogging, EnableDHCP, EnableDNS as three int32; EnableWRP is
  // not part of the image, so a loaded image leaves it as it was.
  void Serialize(CArchive& ar) override;

  std::atomic<int> EnableDebugLogging{0};
  std::atomic<int> EnableDHCP{1};
  std::atomic<int> EnableDNS{1};
  std::atomic<int> EnableWRP{1};
};
