// CUDPMappingSession: one client (address and port) of a UDP port mapping.
// Its first datagram chooses and checks the target; its datagrams then go
// to the target through the session's own socket, and the target's answers
// back to the client from the service's port.
//
// Threads: as CTwoEndUDPSession: everything on the service thread.
#pragma once

#include "engine/two_end_udp_session.h"

class CUDPMappingService;

class CUDPMappingSession : public CTwoEndUDPSession {
  DECLARE_SERIAL(CUDPMappingSession)

 public:
  CUDPMappingSession();
  CUDPMappingSession(CUDPMappingService* service, SOCKET socket);

  BOOL ConnectTarget() override;
  void OnClientDatagram(const char* data, int length) override;
  void OnServerData() override;

 private:
  // Refused: the service remembers the client, and the session ends.
  void Refuse();
  CUDPMappingService* mapping_service_ = nullptr;
};
