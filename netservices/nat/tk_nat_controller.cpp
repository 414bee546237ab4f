#include "netservices/nat/tk_nat_controller.h"

#include <cstring>
#include <map>
#include <set>

#include "engine/client_bind.h"
#include "engine/interface.h"
#include "engine/interface_discovery.h"
#include "engine/log_manager.h"
#include "engine/machine.h"
#include "engine/trovane_engine.h"
#include "foundation/ipv4_address.h"
#include "foundation/registry_helpers.h"
#include "foundation/resource_strings.h"
#include "foundation/x1_socket_exception.h"
#include "foundation/x1_socket_window.h"
#include "netservices/nat/tk_nat_mapping_session.h"
#include "platform/os/byte_order.h"
#include "platform/os/errors.h"
#include "platform/os/event_log.h"
#include "platform/os/handles.h"
#include "platform/os/mib_tables.h"
#include "platform/os/nat_driver_simulator.h"
#include "platform/os/threads.h"
#include "platform/os/timers.h"
#include "policy/user.h"

IMPLEMENT_SERIAL(CTKNatController, CService, 1)

using trovane::platform::NatRouteEntry;
using trovane::byte_order::Be16;
using trovane::byte_order::Be32;
using trovane::byte_order::Le16;
using trovane::byte_order::Le32;

namespace {

constexpr char kControllerName[] = "Trovane NAT";
constexpr DWORD kIcmp = 1;
constexpr DWORD kTcp = 6;
constexpr DWORD kUdp = 17;
constexpr int kDriverOptions = 4;

std::atomic<UINT> g_timer_ms{CTKNatController::kTimerMs};

void PutLe32(std::vector<BYTE>& v, DWORD x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<BYTE>(x >> (8 * i)));
}

// The least length of each kind's record; other kinds need only the head.
DWORD MinimumLength(DWORD kind) {
  switch (kind) {
    case trovane::platform::kNatReportNewMapping: return trovane::platform::kNatNewMappingSize;
    case trovane::platform::kNatReportMappingClosed:
      return trovane::platform::kNatMappingClosedSize;
    case trovane::platform::kNatReportNeedsLine: return trovane::platform::kNatNeedsLineSize;
    default: return trovane::platform::kNatRecordHeadSize;
  }
}

}  // namespace

CTKNatController::CTKNatController() {
  Name = kControllerName;
  Description = kControllerName;
  ServiceKind = 17;
  // The object outlives its thread: the engine's link keeps it.
  m_bAutoDelete = FALSE;
}

CTKNatController::~CTKNatController() {
  StopDialWorker();
  CloseDriver();
}

void CTKNatController::SetTimerIntervalForTesting(UINT ms) { g_timer_ms = ms; }

// ---- settings ----

void CTKNatController::SaveSettings(const std::string& section) {
  CService::SaveSettings(section);
  WriteRegString(section.c_str(), "NATDriver", DriverName.c_str());
}

void CTKNatController::LoadSettings(const std::string& section) {
  CService::LoadSettings(section);
  // Only one controller exists, and it keeps its name whatever is stored.
  Name = kControllerName;
  LoadError.clear();
  DriverName = GetRegString(section.c_str(), "NATDriver", "");
}

// ---- the driver ----

BOOL CTKNatController::IsNatDriverOpen() { return Driver() != INVALID_HANDLE_VALUE; }

BOOL CTKNatController::OpenDriver(const std::string& name) {
  CloseDriver();
  HANDLE handle = trovane::platform::OpenNatDriver(name);
  if (handle == INVALID_HANDLE_VALUE) {
    Log(log_level::kError, "NAT driver \"%s\" could not be opened - error %u", name.c_str(),
        static_cast<unsigned>(GetLastError()));
    return FALSE;
  }
  trovane::platform::GetNatDriverReportSource(handle, &report_address_, &report_port_);
  driver_ = handle;
  return TRUE;
}

void CTKNatController::CloseDriver() {
  HANDLE handle = driver_.exchange(INVALID_HANDLE_VALUE);
  if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

int CTKNatController::Request(std::vector<BYTE>& in, DWORD out_size, std::vector<BYTE>* out) {
  HANDLE handle = Driver();
  if (handle == INVALID_HANDLE_VALUE) return -1;
  std::vector<BYTE> answer(out_size, 0);
  DWORD returned = 0;
  if (!DeviceIoControl(handle, Le32(in.data()), in.data(), static_cast<DWORD>(in.size()),
                       answer.data(), out_size, &returned, nullptr) ||
      returned < 8) {
    return -1;
  }
  if (out != nullptr) *out = answer;
  return static_cast<int>(Le32(answer.data() + 4));
}

int CTKNatController::RemoveMapping(DWORD id) {
  std::vector<BYTE> in;
  PutLe32(in, trovane::platform::IOCTL_TKNAT_REMOVE_MAPPING);
  PutLe32(in, id);
  return Request(in, trovane::platform::kNatRemoveOutSize);
}

int CTKNatController::EnableProtocol(BOOL on, DWORD protocol) {
  std::vector<BYTE> in;
  PutLe32(in, trovane::platform::IOCTL_TKNAT_ENABLE_PROTOCOL);
  PutLe32(in, on ? 1 : 0);
  PutLe32(in, protocol);
  return Request(in, trovane::platform::kNatResultOutSize);
}

int CTKNatController::SetDriverOption(DWORD option, DWORD value) {
  std::vector<BYTE> in;
  PutLe32(in, trovane::platform::IOCTL_TKNAT_DRIVER_OPTION);
  PutLe32(in, option);
  PutLe32(in, value);
  return Request(in, trovane::platform::kNatResultOutSize);
}

int CTKNatController::Handshake() {
  if (!IsNatDriverOpen()) return -1;
  CTrovaneEngine& engine = GetEngine();
  DWORD internal = 0;
  bool found = false;
  {
    CScopedLock lock(engine.SysInfo.Interfaces);
    for (auto& [key, object] : engine.SysInfo.Interfaces) {
      auto* i = dynamic_cast<CInterface*>(object);
      if (i == nullptr || i->InterfaceType != CInterface::kLan || i->IsExternal) continue;
      internal = i->GetAddress();
      found = true;
      break;
    }
  }
  CMibAddressTable addresses;
  CMibAddressEntry entry;
  if (!found || !addresses.FindByAddress(internal, entry)) {
    Log(log_level::kError, "No internal interface for the NAT driver - NAT not started");
    CloseDriver();
    return -1;
  }
  std::vector<BYTE> in;
  PutLe32(in, trovane::platform::IOCTL_TKNAT_HANDSHAKE);
  for (int shift : {24, 16, 8, 0}) in.push_back(static_cast<BYTE>(internal >> shift));
  const UINT port = socket_ ? socket_->GetLocalPort() : 0;
  in.push_back(static_cast<BYTE>(port >> 8));
  in.push_back(static_cast<BYTE>(port));
  for (int i = 0; i < 6; ++i) in.push_back(entry.m_interface.ifPhysAddress[i]);
  std::vector<BYTE> out;
  const int result = Request(in, trovane::platform::kNatHandshakeOutSize, &out);
  if (result == -1) return -1;
  if (Le16(&out[8]) == trovane::platform::kNatDriverMajor &&
      Le16(&out[10]) == trovane::platform::kNatDriverMinor) {
    return result;
  }
  GetLogManager().PostSystemEvent(0, kEventBadVersion, "NAT",
                                  LoadStringText(kTextBadVersion).c_str(), "SYSTEM");
  CloseDriver();
  return -1;
}

std::vector<NatRouteEntry> CTKNatController::InterfaceTableFrom(CMibRouteTable& routes,
                                                                std::vector<std::string>* why) {
  std::vector<NatRouteEntry> entries;
  CMibAddressTable addresses;
  addresses.Refresh();
  CScopedLock lock(routes.m_list);
  // The interfaces that carry a default route in this very table: the way
  // out whatever their address (behind an ISP's router it is private too),
  // as the engine judges it, and at once when the route comes later.
  std::set<DWORD> way_out;
  for (CObject* object : routes.m_list) {
    auto* route = static_cast<CMibRouteEntry*>(object);
    if (route->ipRouteDest == 0 && route->ipRouteMask == 0) way_out.insert(route->ipRouteIfIndex);
  }
  for (CObject* object : routes.m_list) {
    auto* route = static_cast<CMibRouteEntry*>(object);
    NatRouteEntry e;
    e.destination = route->ipRouteDest;
    e.mask = route->ipRouteMask;
    e.next_hop = route->ipRouteNextHop;
    e.metric1 = route->ipRouteMetric1;
    e.type = route->ipRouteType;
    // The driver takes a direct default route for one through a gateway.
    if (e.type == trovane::platform::kMibRouteTypeDirect && e.destination == 0) {
      e.type = trovane::platform::kMibRouteTypeIndirect;
    }
    const DWORD address = addresses.GetAddressOfInterface(route->ipRouteIfIndex);
    CMibInterface interface;
    std::string reason;
    if (address != 0 && interface.Read(route->ipRouteIfIndex)) {
      e.interface_address = address;
      std::memcpy(e.physical_address.data(), interface.ifPhysAddress, 6);
      // 2 marks the interfaces the driver translates out of.
      const ExternalJudgement judged = JudgeInterfaceAddress(address);
      if (way_out.count(route->ipRouteIfIndex) != 0) {
        reason = "its interface " + interface.ifDescr + " carries the default route";
      } else if (judged == ExternalJudgement::kExternal) {
        reason = "the engine counts it as external";
      } else if (judged == ExternalJudgement::kUnknown && !IsPrivateAddress(address)) {
        // An address that came after the engine's discovery.
        reason = "a public address";
      }
      e.interface_kind = reason.empty() ? 1 : 2;
    }
    entries.push_back(e);
    if (why != nullptr) why->push_back(reason);
  }
  return entries;
}

void CTKNatController::ReportMasquerade(const std::vector<NatRouteEntry>& entries,
                                        const std::vector<std::string>& why) {
  std::map<DWORD, std::string> out;
  for (std::size_t i = 0; i < entries.size() && i < why.size(); ++i) {
    if (entries[i].interface_kind == 2) out.emplace(entries[i].interface_address, why[i]);
  }
  std::string text;
  for (const auto& [address, reason] : out) {
    text += (text.empty() ? "" : ", ") + FormatDottedQuad(address) + " (" + reason + ")";
  }
  // Without an external interface LAN clients reach nothing beyond the
  // gateway's own networks, and nothing else would tell the operator why.
  text = text.empty() ? "NAT masquerades out of no interface - no route leaves by an interface "
                        "that carries the default route or counts as external"
                      : "NAT masquerades out of " + text;
  if (text == last_masquerade_) return;
  last_masquerade_ = text;
  Log(log_level::kServiceState, "%s", text.c_str());
  LogEngineEvent(out.empty() ? EVENTLOG_WARNING_TYPE : EVENTLOG_INFORMATION_TYPE, text);
}

int CTKNatController::PushInterfaceTable() {
  if (!IsNatDriverOpen()) return -1;
  std::vector<std::string> why;
  const std::vector<NatRouteEntry> entries = InterfaceTableFrom(*Routes, &why);
  ReportMasquerade(entries, why);
  std::vector<BYTE> in;
  PutLe32(in, trovane::platform::IOCTL_TKNAT_INTERFACE_TABLE);
  const WORD n = static_cast<WORD>(entries.size());
  in.push_back(static_cast<BYTE>(n));
  in.push_back(static_cast<BYTE>(n >> 8));
  for (const NatRouteEntry& e : entries) {
    BYTE wire[trovane::platform::kNatRouteEntrySize];
    trovane::platform::EncodeNatRouteEntry(e, wire);
    in.insert(in.end(), wire, wire + sizeof wire);
  }
  return Request(in, trovane::platform::kNatResultOutSize);
}

void CTKNatController::RefreshInterfaces(int reason) {
  if (!IsNatDriverOpen()) return;
  std::lock_guard<std::mutex> lock(routes_mu_);
  switch (reason) {
    case nat_refresh::kDialUpAppeared:
      if (Routes->Update()) PushInterfaceTable();
      break;
    case nat_refresh::kTimer:
    case nat_refresh::kDialUpVanished:
      if (Routes->Snapshot()) PushInterfaceTable();
      break;
    default:
      break;
  }
}

// ---- the service ----

void CTKNatController::StartNatController() {
  LoadSettings(ServiceSection(kControllerName));
  OpenLogFile();
  std::string name = DriverName;
  if (name.empty()) name = trovane::platform::DefaultNatDriverName();
  if (name.empty()) {
    Log(log_level::kServiceState,
        "No NAT driver set (\"NATDriver\") - the gateway does not translate");
    return;
  }
  if (!OpenDriver(name)) return;
  Startup();
}

void CTKNatController::Startup() {
  if (thread_started_) return;
  thread_started_ = CreateThread() ? true : false;
}

void CTKNatController::Shutdown() {
  if (!thread_started_) return;
  // The controller's thread switches translation off (Stop) as it ends, so
  // that the service's state is only ever changed on that thread.
  ::PostThreadMessage(m_nThreadID, WM_QUIT, 0, 0);
  if (m_hThread != nullptr) WaitForSingleObject(m_hThread, kShutdownWaitMs);
  thread_started_ = false;
}

void CTKNatController::Start() {
  if (!Enabled) return;
  for (DWORD protocol : {kIcmp, kTcp, kUdp}) EnableProtocol(TRUE, protocol);
  for (DWORD option = 1; option <= kDriverOptions; ++option) SetDriverOption(option, 1);
  {
    std::lock_guard<std::mutex> lock(routes_mu_);
    PushInterfaceTable();
  }
  Status = kRunning;
  Log(log_level::kServiceState, "Service started");
}

void CTKNatController::Stop() {
  for (DWORD protocol : {kIcmp, kTcp, kUdp}) EnableProtocol(FALSE, protocol);
  Status = kStopped;
  Log(log_level::kServiceState, "Service stopped");
}

BOOL CTKNatController::InitInstance() {
  try {
    socket_ = std::make_unique<X1Socket>();
    socket_->SetCallback(nullptr, 0);
    socket_->OwnerThread = m_nThreadID;
    socket_->Create(SOCK_DGRAM);
    socket_->SetAsyncEvents(FD_READ);
    socket_->EnableAsync();
    // Reports come from the driver on this machine, never from the network.
    BindGatewaySocket(*socket_, 0, kLoopbackAddress);
    if (Handshake() == -1) {
      socket_.reset();
      return TRUE;
    }
    {
      std::lock_guard<std::mutex> lock(routes_mu_);
      if (!Routes->Refresh()) {
        // Without the routes the driver cannot translate: it is closed, so
        // that nothing tells clients this gateway does NAT.
        Log(log_level::kError, "The routing table cannot be read - NAT not started");
        CloseDriver();
        socket_.reset();
        return TRUE;
      }
    }
    CTrovaneEngine& engine = GetEngine();
    std::vector<DWORD> gateways;
    {
      CScopedLock lock(Routes->m_list);
      for (CObject* object : Routes->m_list) {
        auto* route = static_cast<CMibRouteEntry*>(object);
        if (route->ipRouteDest == 0 && route->ipRouteMask == 0 &&
            !IsPrivateAddress(route->ipRouteNextHop)) {
          gateways.push_back(route->ipRouteNextHop);
        }
      }
    }
    for (DWORD next_hop : gateways) engine.Ping(next_hop);
    const std::string suffix = " + NAT";
    std::string& product = engine.SysInfo.ProductName;
    if (product.size() < suffix.size() ||
        product.compare(product.size() - suffix.size(), suffix.size(), suffix) != 0) {
      product += suffix;
    }
    {
      std::lock_guard<std::mutex> lock(dial_mu_);
      dial_stopping_ = false;
    }
    dial_worker_ = std::thread([this] { DialWorker(); });
    timer_id_ = SetTimer(nullptr, 0, g_timer_ms.load(), nullptr);
    Start();
  } catch (const X1SocketException&) {
  } catch (...) {
  }
  return TRUE;
}

int CTKNatController::ExitInstance() {
  const bool was_open = IsNatDriverOpen();
  if (was_open) Stop();
  CloseDriver();
  StopDialWorker();
  socket_.reset();
  if (timer_id_ != 0) {
    KillTimer(nullptr, timer_id_);
    timer_id_ = 0;
  }
  return was_open ? 0 : -1;
}

BOOL CTKNatController::OnThreadMessage(const MSG& msg) {
  if (msg.message == WM_TIMER && msg.wParam == timer_id_ && timer_id_ != 0) {
    OnTimer();
    return TRUE;
  }
  if (msg.message == WM_X1SOCKET_READ) {
    OnDriverNotification(static_cast<SOCKET>(msg.wParam));
    return TRUE;
  }
  return CService::OnThreadMessage(msg);
}

void CTKNatController::OnTimer() {
  ++TimerTicks;
  if (Enabled) RefreshInterfaces(nat_refresh::kTimer);
}

// ---- the reports ----

void CTKNatController::OnDriverNotification(SOCKET socket) {
  try {
    if (!socket_ || socket != socket_->Socket) return;
    UINT port = 0;
    std::string source;
    const int n = socket_->ReceiveFrom(buffer_, kBufferSize, port, source);
    if (n <= 0) return;
    // Anyone on this machine could send to the port; only the driver's
    // reports make sessions.
    if (!IsNatDriverOpen() || ParseDottedQuad(source.c_str()) != report_address_ ||
        port != report_port_) {
      Log(log_level::kDebug, "Report from %s:%u is not the NAT driver's - dropped", source.c_str(),
          port);
      return;
    }
    HandleReports(buffer_, n);
  } catch (...) {
    // A datagram that cannot be read is dropped.
  }
}

void CTKNatController::HandleReports(const BYTE* data, int length) {
  int offset = 0;
  while (length - offset >= static_cast<int>(trovane::platform::kNatRecordHeadSize)) {
    const BYTE* record = data + offset;
    const DWORD size = Le32(record);
    if (size < trovane::platform::kNatRecordHeadSize ||
        size > static_cast<DWORD>(length - offset)) {
      return;
    }
    const DWORD kind = Le32(record + 4);
    if (size < MinimumLength(kind)) {
      Log(log_level::kDebug, "NAT report of kind %u with %u bytes is too short - dropped",
          static_cast<unsigned>(kind), static_cast<unsigned>(size));
    } else if (kind == trovane::platform::kNatReportNewMapping) {
      HandleNewMapping(record);
    } else if (kind == trovane::platform::kNatReportMappingClosed) {
      HandleMappingClosed(record);
    } else if (kind == trovane::platform::kNatReportNeedsLine) {
      QueueLineRequest(record);
    }
    offset += static_cast<int>(size);
  }
}

void CTKNatController::HandleNewMapping(const BYTE* record) {
  auto session = std::make_shared<CTKNatMappingSession>(this);
  session->SetRightsFrom(*this);
  session->SetLoggingFrom(*this);
  session->SetTimeout(FALSE, SessionTimeout);
  session->SetFromDriverRecord(record);
  std::shared_ptr<CTKNatMappingSession> earlier;
  {
    std::lock_guard<std::mutex> lock(mappings_mu_);
    auto& slot = mappings_[session->MappingId];
    earlier = std::move(slot);
    slot = session;
  }
  if (earlier) {
    // The driver gave the id to a new connection: the old session ends
    // without touching the new one's mapping or entry.
    earlier->Replaced = true;
    earlier->Terminate(exit_code::kNormal);
  }
  CTrovaneEngine& engine = GetEngine();
  // A failed allocation has ended the session (code 3), which drops it.
  if (!engine.AllocateMachine(*session)) return;
  session->WriteUserLog(audit_level::kCreated, "%s", "");
  session->WriteSessionLog(log_level::kCreated, "%s", "");
  engine.NotifySessionAdded(*session);
  session->WriteUserLog(audit_level::kRequested, "%s", "");
  session->WriteSessionLog(log_level::kRequested, "%s", "");
  session->CheckAccess(FALSE);
}

void CTKNatController::HandleMappingClosed(const BYTE* record) {
  std::shared_ptr<CTKNatMappingSession> session = FindMapping(Le32(record + 12));
  if (!session) return;
  session->DriverClosed = true;
  session->Terminate(exit_code::kNormal);
}

std::shared_ptr<CTKNatMappingSession> CTKNatController::FindMapping(DWORD id) {
  std::lock_guard<std::mutex> lock(mappings_mu_);
  auto it = mappings_.find(id);
  return it == mappings_.end() ? nullptr : it->second;
}

std::size_t CTKNatController::MappingCount() {
  std::lock_guard<std::mutex> lock(mappings_mu_);
  return mappings_.size();
}

void CTKNatController::ForgetMapping(CTKNatMappingSession& session) {
  std::lock_guard<std::mutex> lock(mappings_mu_);
  auto it = mappings_.find(session.MappingId);
  if (it != mappings_.end() && it->second.get() == &session) mappings_.erase(it);
}

// ---- dial on demand ----

void CTKNatController::QueueLineRequest(const BYTE* record) {
  LineRequest request;
  request.client = Be32(record + 12);
  request.destination = Be32(record + 16);
  request.client_port = Be16(record + 20);
  request.destination_port = Be16(record + 22);
  {
    std::lock_guard<std::mutex> lock(dial_mu_);
    if (!dial_worker_.joinable() || dial_stopping_) return;
    // A client asks again for every packet while the line is down: one
    // request of it waiting is enough.
    for (const LineRequest& waiting : dial_queue_) {
      if (waiting.client == request.client) return;
    }
    dial_queue_.push_back(request);
  }
  dial_cv_.notify_all();
}

void CTKNatController::DialWorker() {
  for (;;) {
    LineRequest request;
    {
      std::unique_lock<std::mutex> lock(dial_mu_);
      dial_cv_.wait(lock, [this] { return dial_stopping_ || !dial_queue_.empty(); });
      if (dial_stopping_) return;
      request = dial_queue_.front();
      dial_queue_.pop_front();
    }
    try {
      CTrovaneEngine& engine = GetEngine();
      CMachine machine(request.client);
      engine.AssignUserToMachine(machine, request.client);
      auto probe = std::make_shared<CTKNatMappingSession>();
      probe->ClientAddress = request.client;
      probe->ClientPort = request.client_port;
      std::shared_ptr<const CMachine::Details> details = machine.GetDetails();
      probe->SetUserName(details->UserName);
      probe->AuthLevel = details->AuthLevel;
      probe->MACAddress = details->MACAddress;
      probe->NetBIOSName = details->HostName;
      probe->SetRemote(kTcp, request.destination, request.destination_port);
      engine.EnsureConnection(*probe);
    } catch (const X1SocketException& e) {
      Log(log_level::kDebug, "Dial on demand for %s failed: %s",
          FormatDottedQuad(request.client).c_str(), e.ErrorText.c_str());
    } catch (...) {
    }
    ++DialsDone;
  }
}

void CTKNatController::StopDialWorker() {
  {
    std::lock_guard<std::mutex> lock(dial_mu_);
    dial_stopping_ = true;
    dial_queue_.clear();
  }
  dial_cv_.notify_all();
  if (dial_worker_.joinable()) dial_worker_.join();
}
