// CTCPMappingService: a TCP port mapping. It listens on its port and
// connects every client to the server its conditional target list chooses,
// then relays bytes both ways (CTCPMappingSession). Either leg may run
// through the system's secure channel: the client leg as the channel's
// server (the client logs in first), the server leg as its client (the
// gateway logs in to another gateway's encrypted mapping).
//
// Threads: as CTCPService. The settings are read on the engine thread when
// a session is made; each session keeps its own copy.
#pragma once

#include <memory>
#include <string>

#include "engine/tcp_service.h"
#include "proxies/mapping/mappings.h"

class CTCPMappingService : public CTCPService {
  DECLARE_SERIAL(CTCPMappingService)

 public:
  // Name and description "TCP Mapping service", port 0, service kind 1.
  CTCPMappingService();

  // The TCP service's image, the mapping list, then the connection
  // settings; both passwords scrambled in the image, plain in memory.
  void Serialize(CArchive& ar) override;
  // The TCP service's values, the list in "<section>\Mappings", then the
  // connection settings (passwords scrambled).
  void SaveSettings(const std::string& section) override;
  void LoadSettings(const std::string& section) override;
  // A new CTCPMappingSession on the handle, with the list and a copy of the
  // connection settings. Engine thread.
  std::shared_ptr<CTCPSession> CreateSession(SOCKET accepted) override;

  CSharedMappings Mappings;
  BOOL EncryptConnectionsIn = FALSE;
  BOOL SpecifyUserForIncomingConnection = FALSE;
  std::string UsernameIn;
  std::string PasswordIn;
  BOOL EncryptConnectionsOut = FALSE;
  std::string UsernameOut;
  std::string PasswordOut;
};
