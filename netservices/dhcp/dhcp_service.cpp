#include "netservices/dhcp/dhcp_service.h"

#include <cstring>
#include <utility>
#include <vector>

#include "engine/outgoing_connect.h"
#include "engine/dhcp_lease_table.h"
#include "engine/interface.h"
#include "engine/log_manager.h"
#include "engine/session.h"
#include "engine/trovane_engine.h"
#include "foundation/ipv4_address.h"
#include "foundation/registry_helpers.h"
#include "foundation/x1_socket.h"
#include "foundation/x1_socket_exception.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/text.h"
#include "policy/right.h"

IMPLEMENT_SERIAL(CDHCPService, CUDPService, 1)

namespace {

constexpr UINT kClientPort = 68;
constexpr UINT kServerPort = 67;

// Where HandleMessage's reply goes, as a target of what arrived: the relay
// agent at the server port, the broadcast, or else the sender itself at
// the client port (HandleMessage answers no other address).
ReplyTarget ReplyTargetOf(const DatagramSource& from, DWORD reply_address, UINT reply_port) {
  if (reply_port == kServerPort) return ReplyTarget::BootpRelayAgent(reply_address);
  if (reply_address == 0xFFFFFFFF) return ReplyTarget::LimitedBroadcast(kClientPort);
  return ReplyTarget::SenderAt(from, kClientPort);
}

constexpr int kEventNoPrivateInterface = 0x601;
constexpr int kEventPublicDenied = 0x602;
constexpr int kEventDeniedByRule = 0x603;
constexpr int kEventNoOffer = 0x604;

CDhcpLeaseTable& Leases() { return GetEngine().Leases(); }

}  // namespace

CDHCPService::CDHCPService() {
  PortNumber = 67;
  Name = "DHCP Service";
  Description = "DHCP Service";
  BindingOption = binding_option::kSpecificAddress;
  ServiceKind = service_kind::kDHCP;
  HearBroadcasts = TRUE;
  database_->ServiceName = Name;
}

CDHCPService::~CDHCPService() {
  {
    std::lock_guard<std::mutex> lock(jobs_mu_);
    jobs_ending_ = true;
  }
  jobs_cv_.notify_all();
  if (message_thread_.joinable()) message_thread_.join();
}

void CDHCPService::QueueJob(MessageJob job) {
  {
    std::lock_guard<std::mutex> lock(jobs_mu_);
    if (jobs_ending_) return;
    if (jobs_.size() >= kMaxQueuedMessages) return;
    jobs_.push_back(std::move(job));
    if (!message_thread_.joinable()) message_thread_ = std::thread([this] { RunMessages(); });
  }
  jobs_cv_.notify_all();
}

bool CDHCPService::QueueChangeIfHandling(const std::function<void()>& change) {
  {
    std::lock_guard<std::mutex> lock(jobs_mu_);
    if (!message_thread_.joinable() || jobs_ending_) return false;
    MessageJob job;
    job.change = change;
    jobs_.push_back(std::move(job));
  }
  jobs_cv_.notify_all();
  return true;
}

void CDHCPService::RunBetweenMessages(std::function<void()> change) {
  if (QueueChangeIfHandling(change)) return;
  // No message thread yet: messages are read, and the message thread
  // started, only on the service thread, so there (or here, while that
  // thread does not run) no message is being handled.
  PostToServiceThread([this, change] {
    if (!QueueChangeIfHandling(change)) change();
  });
}

void CDHCPService::RunMessages() {
  for (;;) {
    MessageJob job;
    {
      std::unique_lock<std::mutex> lock(jobs_mu_);
      jobs_cv_.wait(lock, [this] { return jobs_ending_ || !jobs_.empty(); });
      if (jobs_ending_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    std::unique_lock<std::recursive_mutex> handling(handling_mu_);
    if (job.change) {
      try {
        job.change();
      } catch (...) {
      }
      continue;
    }
    std::vector<BYTE> packet = std::move(job.packet);
    const int length = static_cast<int>(packet.size());
    packet.resize(dhcp_wire::kPacketSize);
    DWORD reply_address = 0;
    UINT reply_port = 0;
    int reply_length = 0;
    try {
      reply_length = HandleMessage(packet.data(), length, job.interface_address, job.source,
                                   job.allow_public, reply_address, reply_port);
    } catch (...) {
      continue;  // the message gets no reply; the service goes on
    }
    handling.unlock();
    if (reply_length <= 0) continue;
    packet.resize(static_cast<std::size_t>(reply_length));
    const SOCKET socket = job.socket;
    const ReplyTarget to = ReplyTargetOf(job.from, reply_address, reply_port);
    // Sent on the service thread, which owns the sockets; the socket is
    // looked up again there, so a service stopped meanwhile sends nothing.
    PostWhileRunning([this, socket, reply = std::move(packet), to] {
      X1Socket* listener = FindBindingBySocket(socket);
      if (listener == nullptr) return;
      try {
        SendDatagramReply(*listener, reply.data(), static_cast<int>(reply.size()), to);
      } catch (const X1SocketException& e) {
        Log(log_level::kError, "Sending a DHCP reply to %s failed, error %u",
            FormatDottedQuad(to.Address()).c_str(), static_cast<UINT>(e.ErrorCode));
      }
    });
  }
}

std::shared_ptr<CDHCPDatabase> CDHCPService::CurrentDatabase() const {
  std::lock_guard<std::mutex> lock(database_mu_);
  return database_;
}

void CDHCPService::InstallDatabase(std::shared_ptr<CDHCPDatabase> database) {
  std::shared_ptr<CDHCPDatabase> old;
  {
    std::lock_guard<std::mutex> lock(database_mu_);
    old = std::exchange(database_, std::move(database));
  }
  std::vector<DWORD> gone;
  {
    std::shared_ptr<CDHCPDatabase> now = CurrentDatabase();
    CScopedLock lock(old->Scopes);
    for (auto& [key, object] : old->Scopes) {
      const DWORD number = static_cast<CDHCPScope*>(object)->ScopeID;
      if (now->FindScope(number) == nullptr) gone.push_back(number);
    }
  }
  if (gone.empty()) return;
  // The old database dies with the last message that holds it; the leases
  // of its scopes are the lease table's and go on the thread that uses them.
  RunBetweenMessages([old, gone] {
    for (DWORD number : gone) old->RemoveScope(number);
  });
}

BOOL CDHCPService::IsBindingOptionSupported(int option) {
  return option == binding_option::kSpecificAddress || option == binding_option::kEachBinding;
}

BOOL CDHCPService::IsBindableInterface(CInterface& interface) {
  // Never the Internet side, whoever named it: leases offered there would
  // go to the ISP's network.
  return CUDPService::IsBindableInterface(interface) && interface.IsAdapter &&
         interface.InterfaceType == CInterface::kLan && !interface.IsExternal;
}

void CDHCPService::Serialize(CArchive& ar) {
  // A load changes what a message reads (the logging, the settings): it
  // comes between two messages.
  std::unique_lock<std::recursive_mutex> handling(handling_mu_, std::defer_lock);
  if (!ar.IsStoring()) handling.lock();
  CUDPService::Serialize(ar);
  if (ar.IsStoring()) {
    CurrentDatabase()->Serialize(ar);
    ar << AllowAllocatePublicIPs;
  } else {
    // Loaded whole into a new database: an image that breaks off leaves
    // the one in force as it was.
    auto incoming = std::make_shared<CDHCPDatabase>();
    incoming->ServiceName = Name;
    incoming->Serialize(ar);
    ar >> AllowAllocatePublicIPs;
    InstallDatabase(std::move(incoming));
  }
}

void CDHCPService::BetweenOwnWork(const std::function<void()>& load) {
  std::lock_guard<std::recursive_mutex> handling(handling_mu_);
  load();
}

void CDHCPService::SaveSettings(const std::string& section) {
  CUDPService::SaveSettings(section);
  WriteRegInt(section.c_str(), "AllowAllocatePublicIPs", static_cast<int>(AllowAllocatePublicIPs));
  CurrentDatabase()->SaveToRegistry(section + "\\Database");
}

void CDHCPService::LoadSettings(const std::string& section) {
  std::lock_guard<std::recursive_mutex> handling(handling_mu_);  // between two messages, as a load
  CUDPService::LoadSettings(section);
  AllowAllocatePublicIPs =
      static_cast<DWORD>(GetRegInt(section.c_str(), "AllowAllocatePublicIPs", 0));
  auto loaded = std::make_shared<CDHCPDatabase>();
  loaded->ServiceName = Name;
  loaded->LoadFromRegistry(section + "\\Database");
  InstallDatabase(std::move(loaded));
}

void CDHCPService::ValidateBindings() {
  CUDPService::ValidateBindings();
  if (AllowAllocatePublicIPs != 0 || !Enabled) return;
  bool has_private = false;
  {
    CScopedLock lock(Bindings);
    if (BindingOption == binding_option::kSpecificAddress) {
      has_private = IsPrivateAddress(ParseDottedQuad(SpecificBinding.c_str()));
    } else if (BindingOption == binding_option::kEachBinding) {
      for (auto& [key, object] : Bindings) {
        if (IsPrivateAddress(ParseDottedQuad(key.c_str()))) has_private = true;
      }
    }
  }
  if (has_private) return;
  const char* text =
      "DHCP service will not operate.  You have no private interfaces bound, and public "
      "address allocation is denied.  You may need to renumber your network";
  Log(log_level::kError, "%s", text);
  Log(log_level::kDebug, "%s", text);
  PostEvent(1, kEventNoPrivateInterface, "This service will not operate.  There are no private address interfaces bound to "
            "this service, and public address allocation is denied.  You may need to renumber "
            "your network");
}

DWORD CDHCPService::InterfaceAddressOf(SOCKET socket) {
  CScopedLock lock(Bindings);
  if (BindingOption == binding_option::kSpecificAddress) {
    return ParseDottedQuad(SpecificBinding.c_str());
  }
  for (auto& [key, object] : Bindings) {
    auto* binding = dynamic_cast<CBinding*>(object);
    if (binding != nullptr && binding->Socket->Socket == socket) {
      return binding->Interface.GetAddress();
    }
  }
  return 0;
}

void CDHCPService::OnRead(SOCKET socket, int) {
  X1Socket* listener = FindBindingBySocket(socket);
  if (listener == nullptr) return;
  DatagramSource from;
  DWORD destination = 0;
  UINT index = 0;
  int length = 0;
  try {
    length = ReceiveDatagramWithDestination(*listener, packet_, sizeof packet_, from,
                                            destination, index);
  } catch (const X1SocketException& e) {
    // An oversized datagram is consumed by the failed read: nothing to do.
    Log(log_level::kDebug, "Dropped an unreadable datagram (error %u)",
        static_cast<UINT>(e.ErrorCode));
    return;
  }
  if (length <= 0 || !from.Known()) return;
  const DWORD interface_address = InterfaceAddressOf(socket);
  if (interface_address == 0) return;
  MessageJob job;
  job.packet.assign(packet_, packet_ + length);
  job.interface_address = interface_address;
  job.source = from.Address();
  job.from = from;
  job.socket = socket;
  // The service's settings change on the service thread (an image load):
  // the message takes them as they are when it comes in.
  job.allow_public = AllowAllocatePublicIPs;
  QueueJob(std::move(job));
}

void CDHCPService::LogNoOffer(const CDhcpRequest& request, CDHCPDatabase::NoOffer why,
                              bool discover) {
  if (why == CDHCPDatabase::NoOffer::kRelayedWithoutScope) {
    // Once per relay: a relay keeps forwarding its clients' retries.
    if (relays_logged_.insert(request.giaddr).second) {
      Log(log_level::kError, "No scope serves the network of relay agent %s - its requests are ignored",
          FormatDottedQuad(request.giaddr).c_str());
    }
    return;
  }
  if (discover) {
    Log(log_level::kDebug, "No acceptable offer can be made to client %s ",
        request.host_name.c_str());
    PostEvent(3, kEventNoOffer, cstr::Format("No acceptable offer can be made to client %s",
                           request.host_name.c_str()));
  } else {
    Log(log_level::kDebug, "No acceptable offer can be made to %s", request.host_name.c_str());
  }
}

void CDHCPService::WriteReplyOptions(CDHCPReplyBuilder& reply, BYTE type,
                                     const CDHCPLease& lease, const CDhcpRequest& request,
                                     DWORD interface_address) {
  CDHCPDatabase& Database = *message_database_;
  reply.AddOption(53, 1, &type);
  reply.AddAddressOption(54, interface_address);
  reply.AddAddressOption(51, lease.LeaseDuration);
  if (CDHCPScope* scope = Database.FindScope(lease.ScopeID)) {
    reply.AddAddressOption(1, scope->NetMask);
  }
  CDHCPOptionsContainer collected;
  Database.CollectOptions(collected, lease);
  for (BYTE code : request.requested_options) {
    if (CDHCPOption* option = collected.Find(code)) {
      reply.AddOption(option->Code, option->Length, option->Data);
    }
  }
  for (CDHCPOption* option : collected.All()) {
    reply.AddOption(option->Code, option->Length, option->Data);
  }
  collected.ReleaseBorrowed();
  if (Database.IsAutoRouterEnabled()) {
    if (request.giaddr != 0) {
      reply.AddAddressOption(3, request.giaddr);
    } else if (lease.RelayAddress != 0) {
      reply.AddAddressOption(3, lease.RelayAddress);
    } else if (GatewayRoutes()) {
      reply.AddAddressOption(3, interface_address);
    }
  }
  if (Database.IsAutoDNSEnabled()) reply.AddAddressOption(6, interface_address);
}

void CDHCPService::LogRefusal(const CDhcpRequest& request, DWORD source,
                              const std::string& text) {
  Log(log_level::kDebug, "%s", text.c_str());
  // The failed-authorisation line is a session line: the client it names
  // is the one the message came from.
  CSession refused;
  refused.SetLoggingFrom(*this);
  refused.ClientAddress = source != 0 ? source : request.ciaddr;
  refused.WriteSessionLog(log_level::kFailedAuthorisation, "%s", text.c_str());
}

void CDHCPService::NoteRelay(CDHCPLease& lease, DWORD relay, DWORD source) {
  CScopedLock lock(Leases().LeasesByAddress);
  if (relay != 0) {
    lease.RelayAddress = relay;
  } else if (source == 0) {
    // Broadcast and not relayed: the client is on the interface's own
    // network now. A unicast without a relay address is a relayed
    // client's renewal, or a local one's: the lease knows which.
    lease.RelayAddress = 0;
  }
}

int CDHCPService::HandleMessage(BYTE* packet, int length, DWORD interface_address,
                                DWORD source, DWORD& reply_address, UINT& reply_port) {
  return HandleMessage(packet, length, interface_address, source, AllowAllocatePublicIPs,
                       reply_address, reply_port);
}

int CDHCPService::HandleMessage(BYTE* packet, int length, DWORD interface_address,
                                DWORD source, DWORD allow_public, DWORD& reply_address,
                                UINT& reply_port) {
  // This message's database, alive till its reply is written whatever a
  // console swaps in meanwhile.
  message_database_ = CurrentDatabase();
  struct Release {
    std::shared_ptr<CDHCPDatabase>& held;
    ~Release() { held.reset(); }
  } release{message_database_};
  CDHCPDatabase& Database = *message_database_;
  CDhcpRequest request;
  if (!ParseDhcpRequest(packet, length, request)) return 0;
  const DWORD relay = request.giaddr;
  reply_address = 0xFFFFFFFF;
  reply_port = kClientPort;
  if (source != 0) reply_address = source;
  if (relay != 0) {
    reply_address = relay;
    reply_port = kServerPort;
  }
  const std::string& host = request.host_name;
  const std::string& hardware = request.hardware;
  CDHCPReplyBuilder reply(packet);

  // A NAK says only no: no addresses of ours, and broadcast unless relayed,
  // since the client may not hold the address it asked for.
  auto nak = [&]() {
    reply.ClearOptions();
    packet[0] = 2;
    reply.SetAddress(0, 0);
    reply.SetAddress(0, 1);
    reply.SetAddress(0, 2);
    const BYTE type = dhcp_wire::kNak;
    reply.AddOption(53, 1, &type);
    reply.AddAddressOption(54, interface_address);
    if (relay == 0) {
      reply_address = 0xFFFFFFFF;
      reply_port = kClientPort;
    }
    return reply.ReplyLength(length);
  };

  const DWORD network = relay != 0 ? relay : interface_address;
  if (allow_public == 0 && !IsPrivateAddress(network)) {
    PostEvent(3, kEventPublicDenied, cstr::Format("Client %s denied access - nonprivate address allocation denied",
                           host.c_str()));
    LogRefusal(request, source,
               cstr::Format("Client %s denied access - nonprivate address allocation denied",
                            host.c_str()));
    return 0;
  }
  {
    CSession probe;
    probe.SetUserName("Guest");
    probe.SetAuthLevel(0);
    probe.NetBIOSName = host;
    probe.MACAddress = hardware;
    if (!AccessRights->IsGranted(probe, FALSE)) {
      LogRefusal(request, source,
                 cstr::Format("Client %s denied access to server by rule", host.c_str()));
      PostEvent(3, kEventDeniedByRule, cstr::Format("Client %s denied access to server by rule", host.c_str()));
      return request.message_type == dhcp_wire::kRequest ? nak() : 0;
    }
  }

  switch (request.message_type) {
    case dhcp_wire::kDiscover: {
      Log(log_level::kDebug, "Getting offer for %s, %s, %s, %s, %s",
          FormatDottedQuad(interface_address).c_str(), FormatDottedQuad(request.requested).c_str(),
          host.c_str(), hardware.c_str(), FormatDottedQuad(relay).c_str());
      CDHCPDatabase::NoOffer why = CDHCPDatabase::NoOffer::kNone;
      CDHCPLease* lease = Database.GetOffer(interface_address, request.requested, host, hardware,
                                            relay, source, &why);
      if (lease == nullptr) {
        LogNoOffer(request, why, true);
        return 0;
      }
      NoteRelay(*lease, relay, source);
      reply.ClearOptions();
      packet[0] = 2;
      reply.SetAddress(interface_address, 2);
      reply.SetAddress(lease->IPAddress, 1);
      WriteReplyOptions(reply, dhcp_wire::kOffer, *lease, request, interface_address);
      Log(log_level::kDebug, "Offering the client %s IP address %s", lease->ComputerName.c_str(),
          FormatDottedQuad(lease->IPAddress).c_str());
      return reply.ReplyLength(length);
    }
    case dhcp_wire::kRequest: {
      if (request.has_server_id && request.server_id != 0 &&
          request.server_id != interface_address) {
        Database.ReleaseOffer(host, hardware);
        return 0;
      }
      reply.ClearOptions();
      packet[0] = 2;
      CDHCPLease* lease = Leases().FindLease(host, hardware);
      if (lease != nullptr) {
        CDHCPReservation* reservation = Database.FindReservationFor(host, hardware);
        CDHCPScope* scope = Database.FindScope(lease->ScopeID);
        if (reservation != nullptr && reservation->IPAddress != request.requested) {
          Log(log_level::kDebug, "New Reservation for client %s does not match IP", host.c_str());
          Leases().RemoveLease(lease->IPAddress);
          return nak();
        }
        if (scope == nullptr) {
          Log(log_level::kDebug, "Scope no longer exists for client %s", host.c_str());
          Leases().RemoveLease(lease->IPAddress);
          return nak();
        }
        if (!scope->CanAllocate(lease->IPAddress)) {
          Log(log_level::kDebug, "Scope no longer prepared to allocate %s",
              FormatDottedQuad(lease->IPAddress).c_str());
          Leases().RemoveLease(lease->IPAddress);
          return nak();
        }
        if (reservation == nullptr) {
          CScopedLock lock(Leases().LeasesByAddress);
          lease->LeaseDuration = scope->LeaseDuration;
        } else if (lease->IPAddress == reservation->IPAddress) {
          Database.RestoreReservedLease(*lease);
        }
      } else {
        CDHCPDatabase::NoOffer why = CDHCPDatabase::NoOffer::kNone;
        lease = Database.GetOffer(interface_address, request.requested, host, hardware, relay,
                                  source, &why);
        if (lease == nullptr) {
          LogNoOffer(request, why, false);
          return why == CDHCPDatabase::NoOffer::kRelayedWithoutScope ? 0 : nak();
        }
      }
      if (lease->IPAddress != request.requested) {
        Log(log_level::kDebug, "We cannot offer %s back the IP it requested (%s)", host.c_str(),
            FormatDottedQuad(request.requested).c_str());
        return nak();
      }
      {
        CScopedLock lock(Leases().LeasesByAddress);
        if (lease->ClientStatus == CDHCPLease::kReserved) {
          if (!hardware.empty() && lease->MACAddress != hardware) {
            // Re-index the hardware text as well: the reserved lease is
            // then found by it.
            CScopedLock by_name(Leases().LeasesByName);
            CScopedLock by_hardware(Leases().LeasesByHardwareId);
            CObject* found = nullptr;
            if (!lease->MACAddress.empty() &&
                Leases().LeasesByHardwareId.Lookup(lease->MACAddress, found) && found == lease) {
              Leases().LeasesByHardwareId.RemoveKey(lease->MACAddress);
            }
            lease->MACAddress = hardware;
            Leases().LeasesByHardwareId.SetAt(hardware, lease);
          }
        } else {
          lease->ClientStatus = CDHCPLease::kBound;
        }
        lease->Touch(0);
      }
      NoteRelay(*lease, relay, source);
      if (!host.empty()) Leases().RenameLease(*lease, host);
      CDhcpLeaseTable::SaveLease(*lease);
      reply.SetAddress(lease->IPAddress, 1);
      reply.SetAddress(interface_address, 2);
      WriteReplyOptions(reply, dhcp_wire::kAck, *lease, request, interface_address);
      Log(log_level::kDebug, "Binding the client %s to IP address %s", lease->ComputerName.c_str(),
          FormatDottedQuad(lease->IPAddress).c_str());
      return reply.ReplyLength(length);
    }
    case dhcp_wire::kDecline: {
      CDHCPLease* lease = Leases().FindLease(host, hardware);
      if (lease == nullptr) return 0;
      Log(log_level::kError, "Warning, potential conflict with the IP address %s",
          FormatDottedQuad(lease->IPAddress).c_str());
      CDHCPScope* scope = Database.FindScope(lease->ScopeID);
      Leases().MarkDeclined(lease->IPAddress, scope != nullptr ? scope->LeaseDuration
                                                               : lease->LeaseDuration);
      return 0;
    }
    case dhcp_wire::kRelease: {
      CDHCPLease* lease = Leases().FindLease(host, hardware);
      if (lease == nullptr) return 0;
      {
        CScopedLock lock(Leases().LeasesByAddress);
        lease->Touch(1);
        lease->ClientStatus = CDHCPLease::kReleased;
      }
      CDhcpLeaseTable::SaveLease(*lease);
      return 0;
    }
    default:
      return 0;
  }
}
