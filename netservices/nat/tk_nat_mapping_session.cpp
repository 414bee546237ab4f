#include "netservices/nat/tk_nat_mapping_session.h"

#include "foundation/dns_cache.h"
#include "foundation/ipv4_address.h"
#include "foundation/tk_data_object.h"
#include "netservices/nat/tk_nat_controller.h"
#include "platform/classlib/text.h"
#include "platform/os/byte_order.h"
#include "policy/policy_session.h"

IMPLEMENT_DYNAMIC(CTKNatMappingSession, CSession)

namespace {

using trovane::byte_order::Be16;
using trovane::byte_order::Be32;
using trovane::byte_order::Le32;

constexpr DWORD kIcmp = 1;
constexpr DWORD kTcp = 6;
constexpr DWORD kUdp = 17;

}  // namespace

CTKNatMappingSession::CTKNatMappingSession(CTKNatController* controller)
    : controller_(controller) {
  SessionKind = 0;
  SetRequest("NATLink:");
}

void CTKNatMappingSession::SetFromDriverRecord(const BYTE* record) {
  ClientAddress = Be32(record + 28);
  ClientPort = Be16(record + 32);
  MappingId = Le32(record + 12);
  SetRemote(Le32(record + 16), Be32(record + 70), Be16(record + 74));
}

void CTKNatMappingSession::SetRemote(DWORD protocol, DWORD address, DWORD port) {
  Protocol = protocol;
  RemoteAddress = address;
  RemotePort = port;
  if (!CDNSCache::LookupByAddress(RemoteAddress, RemoteName)) {
    RemoteName = FormatDottedQuad(RemoteAddress);
  }
  const std::string client = FormatDottedQuad(ClientAddress);
  switch (Protocol) {
    case kIcmp:
      SetRequest(cstr::Format("NAT: ICMP %s <-> %s", client.c_str(), RemoteName.c_str()));
      break;
    case kTcp:
      SetRequest(cstr::Format("NAT: TCP Connection to %s:%u", RemoteName.c_str(),
                              static_cast<unsigned>(RemotePort)));
      break;
    case kUdp:
      SetRequest(cstr::Format("NAT: UDP %s:%u <-> %s:%u", client.c_str(),
                              static_cast<unsigned>(ClientPort), RemoteName.c_str(),
                              static_cast<unsigned>(RemotePort)));
      break;
    default:
      break;  // "NATLink:" stays
  }
}

void CTKNatMappingSession::OnTerminate(DWORD code) {
  if (controller_ != nullptr) {
    controller_->ForgetMapping(*this);
    // Whatever ended the session, its translation must not outlive it: a
    // user whose time ran out must not go on through the driver.
    if (!DriverClosed && !Replaced) controller_->RemoveMapping(MappingId);
  }
  CSession::OnTerminate(code);
}

void CTKNatMappingSession::GetVariable(int id, CTKDataObject& value) {
  switch (id) {
    case request_variable::kServerName:
      value.SetString(RemoteName);
      return;
    case request_variable::kServerPort:
      value.SetDWORD(RemotePort);
      return;
    case request_variable::kServerAddress:
      value.SetString(FormatDottedQuad(RemoteAddress));
      return;
    case request_variable::kIPProtocol:
      value.SetDWORD(Protocol);
      return;
    default:
      CSession::GetVariable(id, value);
      return;
  }
}
