// The DHCP server's reading of a client's message: the request's fields
// and options, and the whole answer the server makes of it (a scope for the
// interface it came in on, a lease, the reply's options written in place
// with the overload into the file and sname fields), on the server's own
// 1024-byte packet buffer. Pings go to a fake that never answers; leases
// and scopes are dropped after each input.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/dhcp_lease_table.h"
#include "engine/interface.h"
#include "engine/trovane_engine.h"
#include "foundation/ipv4_address.h"
#include "foundation/registry_helpers.h"
#include "fuzz/fuzz_support.h"
#include "netservices/dhcp/dhcp_message.h"
#include "netservices/dhcp/dhcp_service.h"
#include "platform/os/icmp.h"
#include "policy/recipient.h"
#include "policy/right.h"

namespace {

class SilentIcmp : public trovane::platform::IcmpSource {
 public:
  std::unique_ptr<trovane::platform::IcmpEcho> Open() override { return std::make_unique<Echo>(); }

 private:
  class Echo : public trovane::platform::IcmpEcho {
   public:
    bool SendEcho(DWORD, BYTE, BYTE, DWORD) override { return false; }
  };
};

constexpr const char* kInterface = "192.168.77.1";

void SetUpEngine() {
  trovane::fuzz::UsePrivateFolderAsHome();
  SetRegistryRoot("Vorn Software", "Trovane");
  CTrovaneEngine& engine = GetEngine();
  engine.UserDatabase.EnsureBuiltInMembers();
  {
    CScopedLock lock(engine.SysInfo.Interfaces);
    auto* own = new CInterface(CInterface::kLan, kInterface);
    own->Address = ParseDottedQuad(kInterface);
    engine.SysInfo.Interfaces.SetAt(kInterface, own);
  }
  static SilentIcmp icmp;
  engine.SetIcmpSource(&icmp);
  engine.LoadIcmp();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  SetUpEngine();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<BYTE> packet(dhcp_wire::kPacketSize, 0);
  const int length = static_cast<int>(std::min<std::size_t>(size, dhcp_wire::kPacketSize));
  std::memcpy(packet.data(), data, static_cast<std::size_t>(length));

  CDhcpRequest request;
  ParseDhcpRequest(packet.data(), length, request);

  auto service = std::make_unique<CDHCPService>();
  service->SpecificBinding = kInterface;
  service->AccessRights->AddRecipient(std::make_unique<CRecipient>());
  DWORD reply_address = 0;
  UINT reply_port = 0;
  const int reply = service->HandleMessage(packet.data(), length, ParseDottedQuad(kInterface), 0,
                                           reply_address, reply_port);
  if (reply < 0 || reply > dhcp_wire::kPacketSize) __builtin_trap();
  if (reply > 0) {
    // The reply as a client reads it back.
    CDhcpRequest answer;
    ParseDhcpRequest(packet.data(), reply, answer);
  }
  service.reset();
  GetEngine().Leases().DeleteAll();
  return 0;
}
