// The UDP mapping service: its settings in the registry and the archive,
// and its memory of refused clients (one decision per client, forgotten
// when the settings change).
#include "proxies/mapping/udp_mapping_service.h"

#include <gtest/gtest.h>

#include "engine/engine_test_util.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/mem_file.h"

namespace {

class UDPMappingServiceTest : public trovane::engine_testing::EngineHome {};

constexpr DWORD kClient = 0xC0A80105;  // 192.168.1.5

TEST_F(UDPMappingServiceTest, SettingsKeepTheTargetListInRegistryAndArchive) {
  CUDPMappingService saved;
  EXPECT_EQ("UDP Mapping service", saved.Name);
  EXPECT_EQ(1, saved.ServiceKind);
  EXPECT_FALSE(saved.Mappings.Current()->AllowDefault);
  saved.Mappings.Current()->AllowDefault = TRUE;
  saved.Mappings.Current()->DefaultTarget.CopyFrom(CHostPort("dns.example", 53));
  saved.SaveSettings("Services\\DNS Mapping");
  CUDPMappingService loaded;
  loaded.LoadSettings("Services\\DNS Mapping");
  EXPECT_TRUE(loaded.Mappings.Current()->AllowDefault);
  EXPECT_EQ("dns.example", loaded.Mappings.Current()->DefaultTarget.Host);
  EXPECT_EQ(53, loaded.Mappings.Current()->DefaultTarget.Port);
  EXPECT_EQ("dns.example", loaded.Mappings.Current()->DefaultTarget.Destination().Host());
  EXPECT_EQ(53u, loaded.Mappings.Current()->DefaultTarget.Destination().Port());
  // A target made in code is no configured one: it connects nowhere.
  EXPECT_EQ("", saved.Mappings.Current()->DefaultTarget.Destination().Host());

  CMemFile file;
  {
    CArchive ar(&file, CArchive::store);
    saved.Serialize(ar);
    ar.Close();
  }
  std::vector<BYTE> bytes = file.Detach();
  CUDPMappingService copy;
  {
    CMemFile in(bytes.data(), bytes.size());
    CArchive ar(&in, CArchive::load);
    copy.Serialize(ar);
  }
  EXPECT_EQ("dns.example", copy.Mappings.Current()->DefaultTarget.Host);
  EXPECT_EQ("dns.example", copy.Mappings.Current()->DefaultTarget.Destination().Host());
  EXPECT_EQ(53u, copy.Mappings.Current()->DefaultTarget.Destination().Port());
}

TEST_F(UDPMappingServiceTest, ARefusedClientIsNotDecidedAgainUntilTheSettingsChange) {
  CUDPMappingService service;
  EXPECT_TRUE(service.AcceptsNewClient(kClient, 5000));
  service.NoteRefusal(kClient, 5000);
  EXPECT_FALSE(service.AcceptsNewClient(kClient, 5000));
  EXPECT_FALSE(service.AcceptsNewClient(kClient, 5000));
  // Another port of the same address is another client.
  EXPECT_TRUE(service.AcceptsNewClient(kClient, 5001));
  service.LoadSettings("Services\\Nothing");
  EXPECT_TRUE(service.AcceptsNewClient(kClient, 5000));
}

TEST_F(UDPMappingServiceTest, TheRefusalMemoryIsBounded) {
  CUDPMappingService service;
  const UINT clients = CUDPMappingService::kMaxRefusedClients + 10;
  for (UINT port = 1; port <= clients; ++port) service.NoteRefusal(kClient, port);
  // The last one is remembered; room was made for it and the others over
  // the bound.
  EXPECT_FALSE(service.AcceptsNewClient(kClient, clients));
  std::size_t remembered = 0;
  for (UINT port = 1; port <= clients; ++port) remembered += !service.AcceptsNewClient(kClient, port);
  EXPECT_EQ(CUDPMappingService::kMaxRefusedClients, remembered);
}

}  // namespace
