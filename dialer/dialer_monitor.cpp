#include "dialer/dialer_monitor.h"

#include <cstring>

#include "dialer/dialer.h"
#include "engine/machine.h"
#include "engine/nat_link.h"
#include "engine/outgoing_connect.h"
#include "engine/session.h"
#include "engine/trovane_engine.h"
#include "foundation/ipv4_address.h"
#include "foundation/mib_reader.h"
#include "foundation/protocol_message.h"
#include "foundation/x1_socket.h"
#include "platform/os/threads.h"
#include "platform/os/timers.h"

using namespace dialer_monitor;

// ---- the connection-state record ----

CDialerStateRecord::CDialerStateRecord(CDialer& dialer)
    : RemoteDisconnect(static_cast<DWORD>(dialer.EnableRemoteDisconnect.load())) {}

CDialerStateRecord::CDialerStateRecord(CDialer& dialer, const RASCONN& connection)
    : Handle(connection.hrasconn),
      EntryName(connection.szEntryName),
      DeviceType(connection.szDeviceType),
      DeviceName(connection.szDeviceName),
      RemoteDisconnect(static_cast<DWORD>(dialer.EnableRemoteDisconnect.load())) {
  RASCONNSTATUS status{};
  status.dwSize = sizeof status;
  if (dialer.CallRasGetConnectStatus(Handle, &status) == 0) {
    State = static_cast<DWORD>(status.rasconnstate);
    Error = status.dwError;
  }
}

BOOL CDialerStateRecord::Refresh(CDialer& dialer) {
  RASCONNSTATUS status{};
  status.dwSize = sizeof status;
  if (dialer.CallRasGetConnectStatus(Handle, &status) != 0) {
    Present = 0;
    return State != kDisconnected;
  }
  const DWORD state = static_cast<DWORD>(status.rasconnstate);
  const DWORD remote = static_cast<DWORD>(dialer.EnableRemoteDisconnect.load());
  if (state == State && status.dwError == Error && remote == RemoteDisconnect) return FALSE;
  State = state;
  Error = status.dwError;
  RemoteDisconnect = remote;
  return TRUE;
}

// ---- the monitor ----

namespace {
// Counted across every monitor of the process, as the once-a-minute
// repetition has always been.
std::atomic<unsigned> g_ticks{0};

bool IsLoopback(DWORD address) { return (address >> 24) == 127; }
}  // namespace

CDialerMonitor::CDialerMonitor(CDialer& dialer) : dialer_(dialer) {
  Name = "Dialer Monitor";
  Description = "Dialer Monitor";
  PortNumber = 0;
}

CDialerMonitor::~CDialerMonitor() = default;

void CDialerMonitor::Start() {
  CService::Start();
  auto set = [&](X1Socket& socket) {
    try {
      socket.SetBroadcast(TRUE);
    } catch (...) {
      Log(log_level::kError, "Caught Exception setting broadcast mode on bound sockets");
    }
  };
  if (BindingOption == binding_option::kEachBinding) {
    CScopedLock lock(Bindings);
    for (auto& [name, object] : Bindings) {
      auto* binding = static_cast<CBinding*>(object);
      if (binding != nullptr && binding->State == CBinding::kListening) set(*binding->Socket);
    }
  } else if (BindingOption == 0 || BindingOption == 1) {
    set(*ListenSocket);
  }
}

BOOL CDialerMonitor::OnThreadMessage(const MSG& msg) {
  if (msg.message == WM_TIMER && msg.wParam == timer_id_ && timer_id_ != 0) {
    CheckConnections();
    return TRUE;
  }
  if (msg.message == WM_DIALER_MONITOR_STATES) {
    BroadcastQueued();
    return TRUE;
  }
  return CUDPService::OnThreadMessage(msg);
}

void CDialerMonitor::OnThreadStart() { timer_id_ = SetTimer(nullptr, 0, 1000, nullptr); }

void CDialerMonitor::OnThreadExit() {
  if (timer_id_ != 0) KillTimer(nullptr, timer_id_);
  timer_id_ = 0;
  BroadcastQueued();
  for (auto& [handle, record] : connections_) {
    record.State = kDisconnected;
    try {
      BroadcastState(record);
    } catch (...) {
    }
  }
  connections_.clear();
}

void CDialerMonitor::BuildStateMessage(CDialer& dialer, const CDialerStateRecord& record,
                                       CProtocolMessage& message) {
  message.Reset();
  message.SetFlags(0);
  message.SetRequestId(0);
  message.SetCommand(0);
  message.PutU32(record.State);
  message.PutU32(record.Error);
  message.PutString(record.EntryName.substr(0, kMaxEntryName - 1).c_str());
  if (record.Error != 0 && record.Error != kNoError) {
    std::string text = dialer.RasErrorText(record.Error, kMaxErrorText);
    if (text.size() > kMaxErrorText - 1) text.resize(kMaxErrorText - 1);
    message.PutString(text.c_str());
  }
  if (record.State == kConnected) {
    message.PutU32(static_cast<DWORD>(dialer.EnableRemoteDisconnect.load()));
  }
}

void CDialerMonitor::BroadcastState(const CDialerStateRecord& record) {
  CProtocolMessage message;
  BuildStateMessage(dialer_, record, message);
  const BYTE* data = message.ReplyBuffer();
  const int length = message.ReplyLength();
  if (BindingOption == 1) {
    try {
      SendDatagramReply(*ListenSocket, data, length, ReplyTarget::LimitedBroadcast(kStatePort));
    } catch (...) {
    }
    return;
  }
  if (BindingOption != binding_option::kEachBinding) return;
  // Each network hears its own directed broadcast (the binding's address
  // with every host bit set, by the address table's mask): the limited
  // broadcast would reach only whatever network the system routes it to.
  CMibReader::Instance().Start();
  CScopedLock lock(Bindings);
  for (auto& [name, object] : Bindings) {
    auto* binding = static_cast<CBinding*>(object);
    if (binding == nullptr || binding->State != CBinding::kListening) continue;
    try {
      X1Socket& socket = *binding->Socket;
      const std::optional<ReplyTarget> to = ReplyTarget::BroadcastOf(*binding, kStatePort);
      if (!to) continue;  // not in the table: nothing
      // A binding made after Start has not had broadcasting switched on
      // (loopback needs none).
      if (!IsLoopback(to->Address())) socket.SetBroadcast(TRUE);
      SendDatagramReply(socket, data, length, *to);
    } catch (...) {
    }
  }
}

void CDialerMonitor::PostState(DWORD state, DWORD error, const std::string& entry) {
  const DWORD thread = ServiceThreadId();
  if (thread == 0) return;
  CDialerStateRecord record(dialer_);
  record.State = state;
  record.Error = error;
  record.EntryName = entry;
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    queued_.push_back(std::move(record));
  }
  ::PostThreadMessage(thread, WM_DIALER_MONITOR_STATES, 0, 0);
}

void CDialerMonitor::BroadcastQueued() {
  std::deque<CDialerStateRecord> states;
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    states.swap(queued_);
  }
  for (const auto& record : states) {
    try {
      BroadcastState(record);
    } catch (...) {
    }
  }
}

void CDialerMonitor::HandleEntry(const RASCONN& entry) {
  auto found = connections_.find(entry.hrasconn);
  if (found != connections_.end()) {
    found->second.Present = 1;
    if (found->second.Refresh(dialer_)) BroadcastState(found->second);
    return;
  }
  // A new line changes the routes the NAT driver translates for.
  if (NatLink().IsNatDriverOpen()) NatLink().RefreshInterfaces(nat_refresh::kDialUpAppeared);
  auto [it, added] = connections_.emplace(entry.hrasconn, CDialerStateRecord(dialer_, entry));
  BroadcastState(it->second);
}

void CDialerMonitor::CheckConnections() {
  try {
    const unsigned tick = ++g_ticks;
    if (tick % kRescanTicks == 0 || RescanRequested.exchange(0) != 0) connections_.clear();
    for (auto& [handle, record] : connections_) record.Present = 0;
    for (const RASCONN& entry : dialer_.EnumConnections()) HandleEntry(entry);
    bool vanished = false;
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (it->second.Present != 0) {
        ++it;
        continue;
      }
      it->second.State = kDisconnected;
      BroadcastState(it->second);
      it = connections_.erase(it);
      vanished = true;
    }
    if (vanished && NatLink().IsNatDriverOpen()) {
      NatLink().RefreshInterfaces(nat_refresh::kDialUpVanished);
    }
  } catch (...) {
  }
}

BOOL CDialerMonitor::IsLineUsedByOthers(DWORD requester, const std::string& entry) {
  CMachineTable& machines = GetEngine().Machines();
  CScopedLock table_lock(machines);
  DWORD line_address = 0;
  RASCONN connection{};
  if (dialer_.FindConnection(entry, connection) &&
      dialer_.GetPPPAddress(connection.hrasconn, line_address)) {
    for (const auto& machine : machines.GetMachines()) {
      if (machine->Address == requester) continue;
      for (const auto& session : machine->GetSessions()) {
        if (session != nullptr && session->UsesLocalAddress(line_address)) return TRUE;
      }
    }
    return FALSE;
  }
  const auto all = machines.GetMachines();
  return all.size() > 1 || (all.size() == 1 && all.front()->Address != requester);
}

void CDialerMonitor::OnRead(SOCKET socket_handle, int) {
  try {
    X1Socket* socket = FindBindingBySocket(socket_handle);
    if (socket == nullptr) return;
    BYTE buffer[CProtocolMessage::kMaxSize];
    DatagramSource source;
    const int n = ReceiveDatagram(*socket, buffer, sizeof buffer, source);
    if (n <= 0 || !source.Known()) return;
    CProtocolMessage message;
    if (!message.AppendDatagram(buffer, n)) return;
    if (!message.IsRequest() || message.GetCommand() != kHangUpCommand) return;
    const DWORD requester = source.Address();
    // Only the private network may ask; anyone else is not answered.
    if (!IsPrivateAddress(requester) && !IsLoopback(requester)) return;
    char name[kMaxEntryName] = {0};
    WORD size = sizeof name;
    if (message.GetString(name, &size) != 0) return;
    auto refuse = [&] {
      message.PrepareReply();
      message.SetCommand(kRefusal);
      SendDatagramReply(*socket, message.ReplyBuffer(), message.ReplyLength(),
                        ReplyTarget::Sender(source));
    };
    if (dialer_.EnableRemoteDisconnect.load() == 0) {
      refuse();
      return;
    }
    // A sender the gateway does not know as a client machine is refused,
    // as is one that shares the line with other machines.
    if (GetEngine().Machines().Find(requester) == nullptr ||
        IsLineUsedByOthers(requester, name)) {
      refuse();
      return;
    }
    for (auto& [handle, record] : connections_) {
      if (record.EntryName == name) {
        dialer_.Log(dialer_log::kOrdinary, std::string("Remote disconnect of ") + name +
                                               " requested by " + FormatDottedQuad(requester));
        dialer_.CallRasHangUp(handle);
        break;
      }
    }
  } catch (...) {
  }
}
