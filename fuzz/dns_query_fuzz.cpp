// The DNS proxy's work on one query datagram: the question read (labels,
// compression pointers), the checks, and the reply written into the same
// buffer, answered from the name cache or, for a name it does not hold,
// from a completed look-up whose answer the input gives. No look-up leaves
// the process: the session has no callback window, so none is started.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/dns_cache.h"
#include "netservices/dns/dns_session.h"
#include "platform/os/host_lookup.h"
#include "platform/os/sockets.h"

namespace {

// A look-up's answer as the resolver layer leaves it in the session's
// buffer: the HOSTENT, its address list and the official name.
void FillHost(CDNSSession& s, const std::string& official, const std::vector<DWORD>& addresses) {
  auto* host = reinterpret_cast<HOSTENT*>(s.HostBuffer);
  char* at = s.HostBuffer + sizeof(HOSTENT);
  auto** list = reinterpret_cast<char**>(at);
  at += sizeof(char*) * (addresses.size() + 1);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    std::memcpy(at + 4 * i, &addresses[i], 4);
    list[i] = at + 4 * i;
  }
  list[addresses.size()] = nullptr;
  at += 4 * addresses.size();
  const std::size_t room =
      static_cast<std::size_t>(s.HostBuffer + CDNSSession::kHostBufferSize - at);
  const std::size_t length = std::min(official.size(), room - 1);
  std::memcpy(at, official.data(), length);
  at[length] = '\0';
  host->h_name = at;
  host->h_aliases = nullptr;
  host->h_addrtype = AF_INET;
  host->h_length = 4;
  host->h_addr_list = list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool cached = in.ConsumeBool();
  const int completion = in.ConsumeIntegralInRange<int>(0, 3);
  const std::size_t address_count = in.ConsumeIntegralInRange<std::size_t>(0, 40);
  const std::string official = in.ConsumeRandomLengthString(300);
  const std::vector<std::uint8_t> query = in.ConsumeRemainingBytes<std::uint8_t>();

  CDNSCache::RemoveAllForTesting();
  CDNSSession s;
  s.AllowAutodial = 0;
  s.MessageLength =
      static_cast<int>(std::min<std::size_t>(query.size(), CDNSSession::kMessageSize));
  if (s.MessageLength > 0)
    std::memcpy(s.Message, query.data(), static_cast<std::size_t>(s.MessageLength));
  if (cached) {
    std::string name;
    int type = 0, query_class = 0, end = 0;
    if (s.ParseQuestion(name, type, query_class, end)) CDNSCache::Add(name.c_str(), 0x0A000001);
  }
  const int before = s.MessageLength;
  s.ProcessQuery();
  if (s.MessageLength > CDNSSession::kMessageSize) __builtin_trap();

  // The completion of a look-up, for a query the cache did not answer.
  if (!s.QueryName.empty()) {
    if (before > 0) std::memcpy(s.Message, query.data(), static_cast<std::size_t>(before));
    s.MessageLength = before;
    static const int kErrors[] = {0, WSANO_DATA, WSAHOST_NOT_FOUND, WSATRY_AGAIN};
    if (kErrors[completion] == 0) {
      std::vector<DWORD> addresses;
      for (std::size_t i = 0; i < address_count; ++i) addresses.push_back(htonl(0x0A000000u + i));
      FillHost(s, official.empty() ? s.QueryName : official, addresses);
    }
    s.OnLookupDone(kErrors[completion]);
    if (s.MessageLength > CDNSSession::kMessageSize) __builtin_trap();
  }
  CDNSCache::RemoveAllForTesting();
  return 0;
}
