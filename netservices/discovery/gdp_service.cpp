#include "netservices/discovery/gdp_service.h"

#include <ctime>
#include <random>

#include "engine/outgoing_connect.h"
#include "engine/machine.h"
#include "engine/nat_link.h"
#include "engine/service_manager.h"
#include "engine/session.h"
#include "engine/trovane_engine.h"
#include "foundation/ipv4_address.h"
#include "foundation/registry_helpers.h"
#include "foundation/x1_socket.h"
#include "platform/classlib/archive.h"
#include "platform/os/clock.h"
#include "platform/os/timers.h"
#include "policy/right.h"

IMPLEMENT_SERIAL(CGDPService, CUDPService, 1)

namespace gdp {

int ReplyDelayMs(unsigned random15, DWORD delay_range, DWORD priority) {
  const std::int64_t factor =
      static_cast<std::int64_t>(delay_range) + static_cast<std::int64_t>(priority) - 1;
  if (factor <= 0) return 0;
  const std::int64_t delay = static_cast<std::int64_t>((random15 & 0x7FFF) / 32) * factor;
  return delay > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(delay);
}

namespace {
// The private block an address lies in (10/8, 172.16/12, 192.168/16), or 0.
DWORD PrivateBlock(DWORD address) {
  if ((address & 0xFF000000u) == 0x0A000000u) return 0x0A000000u;
  if ((address & 0xFFF00000u) == 0xAC100000u) return 0xAC100000u;
  if ((address & 0xFFFF0000u) == 0xC0A80000u) return 0xC0A80000u;
  return 0;
}
}  // namespace

BOOL IsSamePrivateNetwork(DWORD reply_address, DWORD local) {
  const DWORD block = PrivateBlock(reply_address);
  return block != 0 && block == PrivateBlock(local) ? TRUE : FALSE;
}

}  // namespace gdp

namespace {
// A session that only carries what the access right asks of a client.
class CProbeSession : public CSession {};
}  // namespace

CGDPService::CGDPService() {
  Name = "GDP Service";
  Description = "GDP Service";
  PortNumber = static_cast<int>(gdp::kPort);
  BindingOption = binding_option::kSpecificAddress;
  ServiceKind = service_kind::kDiscovery;
  HearBroadcasts = TRUE;
}

CGDPService::~CGDPService() {
  if (timer_id_ != 0) KillTimer(nullptr, timer_id_);
}

void CGDPService::Serialize(CArchive& ar) {
  CService::Serialize(ar);
  if (ar.IsStoring()) {
    ar << Priority << DelayRange;
  } else {
    ar >> Priority >> DelayRange;
  }
}

void CGDPService::SaveSettings(const std::string& section) {
  CUDPService::SaveSettings(section);
  WriteRegInt(section.c_str(), "Priority", static_cast<int>(Priority));
  WriteRegInt(section.c_str(), "DelayRange", static_cast<int>(DelayRange));
}

void CGDPService::LoadSettings(const std::string& section) {
  CUDPService::LoadSettings(section);
  Priority = static_cast<DWORD>(GetRegInt(section.c_str(), "Priority", 1));
  DelayRange = static_cast<DWORD>(GetRegInt(section.c_str(), "DelayRange", 0));
}

BOOL CGDPService::OnThreadMessage(const MSG& msg) {
  if (msg.message == WM_TIMER && timer_id_ != 0 && msg.wParam == timer_id_) {
    SendDueReplies();
    return TRUE;
  }
  return CUDPService::OnThreadMessage(msg);
}

void CGDPService::OnThreadStart() { timer_id_ = SetTimer(nullptr, 0, gdp::kTimerMs, nullptr); }

void CGDPService::OnThreadExit() {
  if (timer_id_ != 0) KillTimer(nullptr, timer_id_);
  timer_id_ = 0;
  pending_.clear();
}

namespace {
// The name a NAT reply gives, the NAT controller's.
constexpr char kNatServiceName[] = "Trovane NAT";
}  // namespace

void CGDPService::OnRead(SOCKET socket_handle, int) {
  try {
    X1Socket* socket = FindBindingBySocket(socket_handle);
    if (socket == nullptr) return;
    BYTE buffer[CProtocolMessage::kMaxSize];
    UINT port = 0;
    std::string source;
    const int n = socket->ReceiveFrom(buffer, sizeof buffer, port, source);
    if (n <= 0 || source.empty()) return;
    // A datagram may carry several whole messages, each answered; a piece
    // left over at its end is dropped: nothing waits for the next datagram.
    const DWORD from = ParseDottedQuad(source.c_str());
    int at = 0;
    while (at < n) {
      Message.Reset();
      const BOOL whole = Message.Append(buffer + at, n - at);
      const int used = Message.LastConsumed();
      if (!whole || used <= 0) break;
      at += used;
      if (Message.IsRequest()) ProcessRequest(*socket, from, port);
    }
    Message.Reset();
  } catch (...) {
  }
}

DWORD CGDPService::GatewayAddressOf(X1Socket& socket) {
  DWORD address = socket.GetLocalAddress();
  if (address != 0) return address;
  // A socket that hears broadcasts is bound to any address on its
  // interface: the gateway's address there is the binding's.
  CScopedLock lock(Bindings);
  if (BindingOption == binding_option::kSpecificAddress) {
    return ParseDottedQuad(SpecificBinding.c_str());
  }
  for (auto& [name, object] : Bindings) {
    auto* binding = static_cast<CBinding*>(object);
    if (binding != nullptr && binding->Socket.get() == &socket) return binding->Interface.GetAddress();
  }
  return 0;
}

void CGDPService::ProcessRequest(X1Socket& socket, DWORD source, UINT source_port) {
  const std::string source_text = FormatDottedQuad(source);
  bool reply = false;
  DWORD to_address = source;
  UINT to_port = source_port;
  DWORD local = 0;
  try {
    if (Message.GetFlags() != gdp::kRequestFlags) {
      Log(log_level::kDebug, "Invalid GDP protocol version in request - received %u from %s",
          static_cast<unsigned>(Message.GetFlags()), source_text.c_str());
    }
    const DWORD reply_address = Message.GetU32();
    const WORD reply_port = Message.GetU16();
    local = GatewayAddressOf(socket);
    // The reply goes where the request asks only when that is the asker
    // itself or the broadcast of its subnet, within the gateway's own
    // private network; anywhere else it goes back to the sender.
    const DWORD asked_address = reply_address != 0 ? reply_address : source;
    const UINT asked_port = reply_port != 0 ? reply_port : source_port;
    const bool elsewhere = asked_address != source;
    if (MayAnswerTo(source, source_port, local, asked_address, asked_port) &&
        (!elsewhere || (gdp::IsSamePrivateNetwork(asked_address, local) &&
                        gdp::IsSamePrivateNetwork(source, local)))) {
      to_address = asked_address;
      to_port = asked_port;
    }

    // The sender must pass the access right, as a new client would.
    {
      CMachine machine(source);
      GetEngine().AssignUserToMachine(machine, source);
      auto probe = std::make_shared<CProbeSession>();
      probe->ClientAddress = source;
      std::shared_ptr<const CMachine::Details> details = machine.GetDetails();
      probe->SetUserName(details->UserName);
      probe->AuthLevel = details->AuthLevel;
      if (!AccessRights->IsGranted(*probe, 0)) return;
    }

    if (Message.GetCommand() != gdp::kFindCommand) {
      Log(log_level::kDebug, "Invalid GDP Command in request - received %u from %s",
          static_cast<unsigned>(Message.GetCommand()), source_text.c_str());
      return;
    }
    const WORD tos = Message.GetU16();
    const std::string computer = GetEngine().SysInfo.ComputerName;
    if (tos == gdp::kFindService) {
      const DWORD protocol = Message.GetU32();
      const DWORD version = Message.GetU32();
      CServiceManager& manager = GetEngine().ServiceManager;
      CService* found = manager.FindServiceForRequest(source, static_cast<int>(protocol), &version);
      if (found == nullptr) return;
      std::string service_name;
      int service_port = 0;
      {
        // The service may have left the map since the look-up.
        CScopedLock lock(manager);
        bool still_there = false;
        for (auto& [name, object] : manager) {
          if (object == found) still_there = true;
        }
        if (!still_there) return;
        service_name = found->GetName();
        service_port = found->PortNumber;
      }
      Message.PrepareReply();
      Message.PutU32(protocol);
      Message.PutU32(version);
      Message.PutU32(local);
      Message.PutU16(static_cast<WORD>(service_port));
      Message.PutU8(static_cast<BYTE>(Priority));
      Message.PutString(computer.c_str());
      Message.PutString(service_name.c_str());
      Log(log_level::kDebug, "Request processed [TOS %u protocol %u version %u from %s] sent %s", 1u,
          static_cast<unsigned>(protocol), static_cast<unsigned>(version), source_text.c_str(),
          service_name.c_str());
      reply = true;
    } else if (tos == gdp::kFindNat) {
      // Only a gateway that translates (its NAT driver is open) is a NAT
      // gateway; the request's two values come back as they were asked.
      const DWORD kind = Message.GetU32();
      const DWORD value = Message.GetU32();
      if (kind < 1 || kind > 2 || !NatLink().IsNatDriverOpen()) return;
      Message.PrepareReply();
      Message.PutU32(kind);
      Message.PutU32(value);
      Message.PutU32(local);
      Message.PutU8(static_cast<BYTE>(Priority));
      Message.PutString(computer.c_str());
      Message.PutString(kNatServiceName);
      Log(log_level::kDebug, "Request processed [TOS %u protocol %u version %u from %s] sent %s", 2u,
          static_cast<unsigned>(kind), static_cast<unsigned>(value), source_text.c_str(),
          kNatServiceName);
      reply = true;
    } else {
      Log(log_level::kDebug, "Invalid GDP TOS in request - received %u from %s",
          static_cast<unsigned>(tos), source_text.c_str());
      return;
    }
  } catch (...) {
    Log(log_level::kDebug, "Caught unknown exception in CGDPService::ProcessRequest");
    if (!reply) return;
  }
  if (!reply || Message.ReplyOverflowed()) return;
  // A 15-bit random value, as the delay's range has always assumed.
  std::minstd_rand random(static_cast<unsigned>(std::time(nullptr)));
  const int delay = gdp::ReplyDelayMs(static_cast<unsigned>(random() & 0x7FFF), DelayRange, Priority);
  if (delay != 0 && timer_id_ != 0) {
    PendingReply pending;
    pending.due = GetTickCount() + static_cast<DWORD>(delay);
    pending.bytes.assign(reinterpret_cast<const char*>(Message.ReplyBuffer()), Message.ReplyLength());
    pending.socket = socket.Socket;
    pending.address = to_address;
    pending.port = to_port;
    pending.asker = source;
    pending.asker_port = source_port;
    pending.local = local;
    pending_.push_back(std::move(pending));
    return;
  }
  try {
    SendDatagramAnswer(*this, socket, Message.ReplyBuffer(), Message.ReplyLength(), to_port,
                       to_address, source, source_port, local);
  } catch (...) {
  }
}

void CGDPService::SendDueReplies() {
  const DWORD now = GetTickCount();
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (static_cast<std::int32_t>(now - it->due) < 0) {
      ++it;
      continue;
    }
    try {
      if (X1Socket* socket = FindBindingBySocket(it->socket)) {
        SendDatagramAnswer(*this, *socket, it->bytes.data(), static_cast<int>(it->bytes.size()),
                           it->port, it->address, it->asker, it->asker_port, it->local);
      }
    } catch (...) {
    }
    it = pending_.erase(it);
  }
}
