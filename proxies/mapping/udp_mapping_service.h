// CUDPMappingService: a UDP port mapping. Datagrams that arrive on its port
// go to the server its conditional target list chooses, and the server's
// answers go back to the client from the same port. Each client address and
// port is one CUDPMappingSession with a datagram socket of its own towards
// the target.
//
// A client that was refused (no target, or the access check) is not
// decided again for every datagram it keeps sending: its later datagrams
// are dropped unseen until it has been quiet for kRefusalMemoryMs, so that
// one refusal is one set of log lines and one history record, not one per
// datagram. Loading the settings forgets every refusal.
//
// Threads: as CTwoEndUDPService; everything, the refusal memory included,
// runs on the service thread. Mappings is read under its own lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "engine/two_end_udp_service.h"
#include "proxies/mapping/mappings.h"

class CUDPMappingService : public CTwoEndUDPService {
  DECLARE_SERIAL(CUDPMappingService)

 public:
  static constexpr ULONGLONG kRefusalMemoryMs = 60000;
  // The most refused clients remembered; beyond it the oldest are forgotten.
  static constexpr std::size_t kMaxRefusedClients = 4096;

  // Name and description "UDP Mapping service", port 0, service kind 1.
  CUDPMappingService();

  // The UDP service's image, then the mapping list.
  void Serialize(CArchive& ar) override;
  // The UDP service's values, then the list in "<section>\Mappings".
  void SaveSettings(const std::string& section) override;
  void LoadSettings(const std::string& section) override;
  // A new CUDPMappingSession on the service socket. Service thread.
  std::unique_ptr<CTwoEndUDPSession> CreateSession(SOCKET socket) override;
  // FALSE for a client refused within kRefusalMemoryMs of its last datagram.
  BOOL AcceptsNewClient(DWORD address, UINT port) override;
  // The session of this client was refused. Service thread.
  void NoteRefusal(DWORD address, UINT port);

  CSharedMappings Mappings;

 private:
  // Client key -> tick of its last refused or dropped datagram.
  std::map<std::string, ULONGLONG> refused_;
  // Raised by every load (any thread); a change makes the service thread
  // forget its refusals before it decides the next client.
  std::atomic<unsigned> settings_generation_{0};
  unsigned refused_generation_ = 0;
};
