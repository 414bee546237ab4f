#include "proxies/mapping/udp_mapping_service.h"

#include "engine/service_manager.h"
#include "platform/os/clock.h"
#include "proxies/mapping/udp_mapping_session.h"

IMPLEMENT_SERIAL(CUDPMappingService, CTwoEndUDPService, 1)

CUDPMappingService::CUDPMappingService() {
  Name = "UDP Mapping service";
  Description = "UDP Mapping service";
  PortNumber = 0;
  ServiceKind = service_kind::kMapping;
}

void CUDPMappingService::Serialize(CArchive& ar) {
  CTwoEndUDPService::Serialize(ar);
  Mappings.Serialize(ar);
}

void CUDPMappingService::SaveSettings(const std::string& section) {
  CTwoEndUDPService::SaveSettings(section);
  Mappings.SaveToRegistry(MappingsSection(section));
}

void CUDPMappingService::LoadSettings(const std::string& section) {
  CTwoEndUDPService::LoadSettings(section);
  Mappings.LoadFromRegistry(MappingsSection(section));
  // New settings may admit a client the old ones refused.
  settings_generation_.fetch_add(1);
}

std::unique_ptr<CTwoEndUDPSession> CUDPMappingService::CreateSession(SOCKET socket) {
  return std::make_unique<CUDPMappingSession>(this, socket);
}

BOOL CUDPMappingService::AcceptsNewClient(DWORD address, UINT port) {
  const unsigned generation = settings_generation_.load();
  if (generation != refused_generation_) {
    refused_.clear();
    refused_generation_ = generation;
  }
  auto it = refused_.find(ClientKey(address, port));
  if (it == refused_.end()) return TRUE;
  const ULONGLONG now = GetTickCount64();
  if (now - it->second >= kRefusalMemoryMs) {
    refused_.erase(it);
    return TRUE;
  }
  it->second = now;  // still at it: remembered for as long as it keeps sending
  return FALSE;
}

void CUDPMappingService::NoteRefusal(DWORD address, UINT port) {
  const ULONGLONG now = GetTickCount64();
  if (refused_.size() >= kMaxRefusedClients) {
    for (auto it = refused_.begin(); it != refused_.end();) {
      it = now - it->second >= kRefusalMemoryMs ? refused_.erase(it) : std::next(it);
    }
    // Still full of clients that keep sending: the oldest goes.
    if (refused_.size() >= kMaxRefusedClients) {
      auto oldest = refused_.begin();
      for (auto it = refused_.begin(); it != refused_.end(); ++it) {
        if (it->second < oldest->second) oldest = it;
      }
      refused_.erase(oldest);
    }
  }
  refused_[ClientKey(address, port)] = now;
}
