#include "engine/service.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/client_bind.h"
#include "engine/socket_door.h"
#include "engine/log_manager.h"
#include "engine/service_manager.h"
#include "engine/tcp_service.h"
#include "engine/trovane_engine.h"
#include "foundation/ipv4_address.h"
#include "foundation/local_time.h"
#include "foundation/registry_helpers.h"
#include "foundation/resource_strings.h"
#include "foundation/setting_fields.h"
#include "foundation/system_events.h"
#include "foundation/x1_socket_exception.h"
#include "foundation/x1_socket_window.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/mem_file.h"
#include "platform/os/clock.h"
#include "platform/os/debug_output.h"
#include "platform/os/directory.h"
#include "platform/os/event_log.h"
#include "platform/os/home.h"
#include "platform/os/net_interfaces.h"
#include "platform/os/registry.h"
#include "platform/classlib/text.h"
#include "policy/registry_lists.h"
#include "policy/right.h"

IMPLEMENT_SERIAL(CService, CWinThread, 1)

namespace {

// Bytes of each UDP service socket's receive and send buffers.
constexpr int kDatagramSocketBuffer = 4 * 1024 * 1024;


// String-table texts of the rights and the binding repairs.
constexpr UINT kAccessRightsText = 32113;
constexpr UINT kStartStopRightsText = 32114;
constexpr UINT kEditRightsText = 32115;
constexpr UINT kNoInterfacesEventText = 32228;
constexpr UINT kInvalidBindingGoneText = 32229;
constexpr UINT kInvalidBindingKindText = 32230;
constexpr UINT kPartialStartText = 32250;
constexpr UINT kNoInterfacesText = 32496;
constexpr UINT kAutoBindingText = 32497;

// The rights' descriptions come from a buffer of 100 bytes.
constexpr std::size_t kMaxRightDescription = 99;

// Deliberately not the classic 5: a Windows server queues connections past
// a small backlog (and its clients retry quietly), while Linux drops the SYNs
// beyond it, so a burst of clients would wait a second per dropped SYN. The
// system's limit (net.core.somaxconn) still caps it.
constexpr int kListenBacklog = SOMAXCONN;
constexpr int kBindAttempts = 20;
constexpr DWORD kBindRetryMs = 10;

void DescribeRight(CRight& right, int type, UINT text) {
  right.SetDescription(type, text, kMaxRightDescription);
}

// A string-table text with its "%s" filled by `value`. The text is never a
// format of its own: a translation cannot make it read arguments that are
// not there.
std::string FillPercentS(const std::string& text, const std::string& value) {
  std::string out;
  bool filled = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!filled && text[i] == '%' && i + 1 < text.size() && text[i + 1] == 's') {
      out += value;
      filled = true;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string LogDirectory() {
  std::string dir = GetRegString("Settings", "LogFileDirectory", "Logs");
  if (dir.empty() || dir[0] != '/') dir = trovane::platform::HomeFolder() + "/" + dir;
  return dir;
}

// A listening socket that leaves its service (a stop, a new listen, a
// binding removed) stops listening at once, but the object goes only on the
// notification window's thread: an accept callback may be using it there
// this moment, on whatever thread the service is stopped, and it must find
// the object as it was (its stale handle fails every call, harmlessly). A
// fresh closed socket takes its place in `socket`.
// The socket's handle is closed at once; the object goes to its service's
// disposal (see CService::DisposeSocket), and a fresh closed one takes its
// place.
void RetireSocket(CService& service, std::unique_ptr<X1Socket>& socket) {
  std::unique_ptr<X1Socket> old = std::exchange(socket, std::make_unique<X1Socket>());
  if (!old || old->Socket == INVALID_SOCKET) return;  // never registered: nothing uses it
  X1Socket::CloseFromAnyThread(old->Socket);
  service.DisposeSocket(std::move(old));
}

void RetireBinding(CService& service, CObject* object) {
  if (auto* binding = dynamic_cast<CBinding*>(object)) RetireSocket(service, binding->Socket);
  DeleteElement(object);
}

void DeleteBindings(CService& service, CLockableMap& bindings) {
  for (auto& [name, object] : bindings) RetireBinding(service, object);
  bindings.RemoveAll();
}

void DeleteInterfaces(CLockableList& interfaces) {
  for (CObject* object : interfaces) DeleteElement(object);
  interfaces.RemoveAll();
}

// Calls `fn` for every binding of `bindings`, which the caller holds
// locked; the walk goes over a copy of the keys, so `fn` may change the map,
// and an entry that is not a binding is dropped.
template <typename Fn>
void ForEachBinding(CLockableMap& bindings, Fn fn) {
  std::vector<std::string> names;
  for (auto& [name, object] : bindings) names.push_back(name);
  for (const std::string& name : names) {
    CObject* object = nullptr;
    bindings.Lookup(name, object);
    auto* binding = dynamic_cast<CBinding*>(object);
    if (binding == nullptr) {
      bindings.RemoveKey(name);
      continue;
    }
    fn(*binding);
  }
}

}  // namespace

std::string ServiceSection(const std::string& name) { return "Services\\" + name; }

CService::CService()
    : AccessRights(std::make_shared<CRight>()),
      StartStopRights(std::make_shared<CRight>()),
      EditRights(std::make_shared<CRight>()) {
  NonProxyRequestPort = PortNumber;
  DescribeRights();
}

CService::~CService() {
  SetLogFile(nullptr);
  try {
    CScopedLock lock(Bindings);
    RetireSocket(*this, ListenSocket);
    DeleteBindings(*this, Bindings);
  } catch (...) {
  }
  try {
    CScopedLock lock(Interfaces);
    DeleteInterfaces(Interfaces);
  } catch (...) {
  }
}

void CService::DescribeRights() {
  DescribeRight(*AccessRights, CRight::kAccess, kAccessRightsText);
  DescribeRight(*StartStopRights, CRight::kStartStop, kStartStopRightsText);
  DescribeRight(*EditRights, CRight::kEdit, kEditRightsText);
}

// ---- virtual operations ----

int CService::GetSocketType() { return 0; }

BOOL CService::IsInternalService() { return FALSE; }

BOOL CService::IsBindingOptionSupported(int /*option*/) { return TRUE; }

BOOL CService::IsBindableInterface(CInterface& interface) {
  return interface.InterfaceType != CInterface::kDialUp ? TRUE : FALSE;
}

void CService::PostEvent(int category, int code, const std::string& text) {
  GetLogManager().PostSystemEvent(category, code, Name.c_str(), text.c_str(), "SYSTEM");
}

void CService::AutoBind(int code) {
  BindingOption = binding_option::kEachBinding;
  const std::string text = LoadStringText(kAutoBindingText);
  Log(log_level::kConfigurationChanged, "%s", text.c_str());
  PostEvent(2, code, text);
  EnsureBindings();
}

void CService::ValidateBindings() {
  // The repairs are decided under the bindings lock; what they store is
  // written after it, since a registry write is never begun under a lock
  // that another writer takes inside its own.
  int auto_bind = 0;  // the event of an automatic binding, 0 for none
  bool changed = false;
  {
    CScopedLock lock(Bindings);
    if (!IsBindingOptionSupported(BindingOption)) {
      auto_bind = system_event::kUnsupportedBindingOption;
    } else if (BindingOption == binding_option::kSpecificAddress && SpecificBinding.empty()) {
      auto_bind = system_event::kSpecificBindingMissing;
    } else {
      auto_bind = ValidateBindingsLocked(changed);
    }
  }
  if (auto_bind != 0) {
    AutoBind(auto_bind);
  } else if (changed) {
    SaveSettings(ServiceSection(Name));
  }
}

int CService::ValidateBindingsLocked(bool& changed) {
  CSysInfo& sys = GetEngine().SysInfo;
  if (BindingOption == binding_option::kSpecificAddress) {
    // An address the administrator named stays, on the Internet side too,
    // unless this kind of service may never serve there (DHCP, DNS).
    bool external = false;
    bool bindable = true;
    {
      CScopedLock interfaces(sys.Interfaces);
      CObject* found = nullptr;
      if (sys.Interfaces.Lookup(SpecificBinding, found) && found != nullptr) {
        auto* interface = static_cast<CInterface*>(found);
        external = interface->IsExternal != FALSE;
        bindable = IsBindableInterface(*interface) != FALSE;
      }
    }
    if (external && !bindable) {
      ReportExternalBinding(SpecificBinding, false);
      return system_event::kBindingInterfaceUnsuitable;
    }
    if (external) ReportExternalBinding(SpecificBinding, true);
  }
  std::vector<std::string> names;
  for (auto& [name, object] : Bindings) names.push_back(name);
  for (const std::string& name : names) {
    CObject* object = nullptr;
    if (!Bindings.Lookup(name, object)) continue;
    auto* binding = dynamic_cast<CBinding*>(object);
    int engine_type = 0;
    bool known = false;
    bool bindable = false;
    bool external = false;
    {
      CScopedLock interfaces(sys.Interfaces);
      CObject* found = nullptr;
      if (sys.Interfaces.Lookup(name, found) && found != nullptr) {
        auto* interface = static_cast<CInterface*>(found);
        known = true;
        bindable = IsBindableInterface(*interface) != FALSE;
        engine_type = interface->InterfaceType;
        external = interface->IsExternal != FALSE;
      }
    }
    const bool chosen = binding != nullptr && binding->Chosen;
    if (known && external && (chosen || !bindable)) {
      // One the gateway chose while the interface counted as internal (its
      // default route came later) goes with the interface's side; so does
      // any on a service that never serves there.
      RemoveBinding(name);
      ReportExternalBinding(name, false);
      changed = true;
    } else if (!known && !chosen && following_interfaces_) {
      // An address that left while the gateway runs may come back (a link
      // taken down and up again): the administrator's binding waits for
      // it, and the next start judges it as ever.
    } else if (!known || !bindable) {
      RemoveBinding(name);
      Log(log_level::kConfigurationChanged, "Invalid binding %s removed on validate", name.c_str());
      PostEvent(1,
                known ? system_event::kBindingInterfaceUnsuitable
                      : system_event::kBindingInterfaceGone,
                FillPercentS(LoadStringText(known ? kInvalidBindingKindText : kInvalidBindingGoneText),
                             name));
      changed = true;
    } else if (binding != nullptr) {
      binding->Interface.InterfaceType = engine_type;
      if (external) ReportExternalBinding(name, true);
    }
  }
  return 0;
}

void CService::FollowInterfaces(const std::vector<std::string>& now_internal) {
  const int option = BindingOption;
  // The gateway's own choice: every binding one it made, or none left (its
  // interfaces all went or turned external). A service whose bindings an
  // administrator named keeps exactly those.
  bool gateway_chose = false;
  {
    CScopedLock lock(Bindings);
    if (option == binding_option::kEachBinding) {
      gateway_chose = Bindings.GetCount() == 0;
      ForEachBinding(Bindings, [&](CBinding& binding) {
        gateway_chose = gateway_chose || binding.Chosen;
      });
    }
  }
  following_interfaces_ = true;
  try {
    ValidateBindings();
  } catch (...) {
  }
  following_interfaces_ = false;
  bool added = false;
  if (gateway_chose && BindingOption == binding_option::kEachBinding) {
    std::vector<std::pair<int, std::string>> chosen = ChooseInterfaces(&now_internal);
    {
      // A binding the service has on that interface already (one an
      // administrator named) stays as it is.
      CScopedLock lock(Bindings);
      std::erase_if(chosen, [this](const std::pair<int, std::string>& c) {
        CObject* object = nullptr;
        return Bindings.Lookup(c.second, object);
      });
    }
    added = !chosen.empty();
    AddChosenBindings(chosen);
    if (added) SaveSettings(ServiceSection(Name));
  }
  if (!Enabled || Status == kStopped) return;
  // A listener of another binding option is still open: the service
  // listens anew. Otherwise Start opens only the bindings not listening yet.
  if (BindingOption != option) {
    Restart();
  } else if (added) {
    Start();
  }
}

void CService::ReportExternalBinding(const std::string& interface, bool kept) {
  // The operator reads in the event log, beside the line that names the
  // external interface and why, what each service does there.
  if (kept) {
    LogEngineEvent(EVENTLOG_INFORMATION_TYPE,
                   "Service " + Name + " keeps its binding on external interface " + interface +
                       " - an administrator named it");
    return;
  }
  const std::string text = "Binding " + interface + " of service " + Name +
                           " removed - the interface is external";
  LogEngineEvent(EVENTLOG_WARNING_TYPE, text);
  Log(log_level::kConfigurationChanged, "%s", text.c_str());
  PostEvent(1, system_event::kBindingInterfaceUnsuitable, text);
}

void CService::EnsureBindings() {
  if (BindingOption == binding_option::kEveryAddress ||
      BindingOption == binding_option::kEachBinding ||
      (BindingOption == binding_option::kSpecificAddress && SpecificBinding.empty())) {
    CreateBindingsForAllInterfaces();
    SaveSettings(ServiceSection(Name));
  }
}

void CService::CreateBindingsForAllInterfaces() {
  ClearBindings();
  BindingOption = binding_option::kEachBinding;
  std::vector<std::pair<int, std::string>> chosen = ChooseInterfaces(nullptr);
  AddChosenBindings(chosen);
  if (chosen.empty() && Enabled) {
    Log(log_level::kConfigurationChanged, "%s", LoadStringText(kNoInterfacesText).c_str());
    PostEvent(1, system_event::kNoInterfaces, LoadStringText(kNoInterfacesEventText));
  }
}

std::vector<std::pair<int, std::string>> CService::ChooseInterfaces(
    const std::vector<std::string>* among) {
  // Chosen under the map's lock, added after it: AddBinding takes the
  // bindings lock, which no one takes inside the interface map's.
  std::vector<std::pair<int, std::string>> chosen;
  CSysInfo& sys = GetEngine().SysInfo;
  CScopedLock lock(sys.Interfaces);
  for (auto& [name, object] : sys.Interfaces) {
    auto* interface = static_cast<CInterface*>(object);
    if (interface == nullptr || interface->IsExternal) continue;
    if (among != nullptr && std::find(among->begin(), among->end(), name) == among->end()) continue;
    if (!IsBindableInterface(*interface)) continue;
    if (!interface->IsAdapter && !IsPrivateAddress(ParseDottedQuad(name.c_str()))) continue;
    chosen.emplace_back(interface->InterfaceType, name);
  }
  return chosen;
}

void CService::AddChosenBindings(const std::vector<std::pair<int, std::string>>& chosen) {
  for (const auto& [type, name] : chosen) {
    Log(log_level::kConfigurationChanged, "Binding added - %s", name.c_str());
    auto binding = std::make_unique<CBinding>(type, name);
    binding->Chosen = TRUE;
    AddBinding(std::move(binding));
  }
}

void CService::Startup() {}

void CService::Shutdown() {}

BOOL CService::ListensForBroadcasts() { return FALSE; }

BOOL CService::AnswersUnaddressedClients() { return FALSE; }

void CService::RunOnOwnerThread(std::function<void()> task) {
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<Done>();
  X1SocketWindow::Instance().RunOnWindowThread([task = std::move(task), done] {
    try {
      task();
    } catch (...) {
    }
    {
      std::lock_guard<std::mutex> lock(done->mu);
      done->done = true;
    }
    done->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(done->mu);
  if (!done->cv.wait_for(lock, std::chrono::milliseconds(kOwnerWaitMs),
                         [&] { return done->done; })) {
    lock.unlock();
    Log(log_level::kError, "Notification thread did not answer within %u ms - not waiting any longer",
        static_cast<unsigned>(kOwnerWaitMs));
  }
}

void CService::LoadRunningImage(std::vector<BYTE> image) {
  RunOnOwnerThread([this, image = std::move(image)] {
    BetweenOwnWork([this, &image] {
      // Under the service map's lock as well: gateway discovery reads every
      // service's port, binding and state under it, from its own thread.
      CScopedLock lock(GetEngine().ServiceManager);
      CMemFile file(image.data(), image.size());
      CArchive ar(&file, CArchive::load);
      Serialize(ar);
      ar.Close();
    });
    OpenLogFile();
  });
}

void CService::DisposeSocket(std::unique_ptr<X1Socket> socket) {
  X1Socket* retired = socket.release();
  X1SocketWindow::Instance().RunOnWindowThread([retired] { delete retired; });
}

std::string InterfaceNameOfAddress(DWORD address) {
  std::vector<trovane::platform::NetInterfaceAddress> addresses;
  if (!trovane::platform::GetNetInterfaceAddresses(addresses)) return "";
  for (const auto& a : addresses) {
    if (a.address == address) return a.interface_name;
  }
  return "";
}

void CService::Listen(std::unique_ptr<X1Socket>& slot, DWORD address, BOOL reuse) {
  const int type = GetSocketType();
  RetireSocket(*this, slot);
  X1Socket& socket = *slot;
  long mask;
  if (type == 1) {
    socket.SetCallback(&CTCPServiceSocketCallback, reinterpret_cast<DWORD_PTR>(this));
    mask = FD_ACCEPT;
  } else {
    socket.SetCallback(nullptr, 0);
    socket.OwnerThread = m_nThreadID;
    mask = FD_READ;
  }
  socket.Create(type == 1 ? SOCK_STREAM : SOCK_DGRAM);
  socket.AcceptsUnaddressedSenders = AnswersUnaddressedClients();
  socket.SetAsyncEvents(mask);
  socket.EnableAsync();
  const BOOL broadcasts = type == 2 && ListensForBroadcasts();
  if (broadcasts) {
    // A socket bound to a unicast address never hears 255.255.255.255 on
    // Linux: listen on every address, but only on the interface that holds
    // `address` (any interface for 0), and learn from each datagram where
    // it came in and whether it was a broadcast.
    if (address != 0) {
      const std::string device = InterfaceNameOfAddress(address);
      if (device.empty()) throw X1SocketException(WSAEADDRNOTAVAIL);
      socket.BindToInterface(device);
    }
    socket.SetReceiveDestination(TRUE);
    address = 0;
  }
  // Only what arrives on that interface reaches a broadcast listener, and a
  // listener on every address serves every side by choice; one on a single
  // address hears whatever the system lets in for it, from any side.
  socket.ClientGate = address != 0 ? &client_gate_ : nullptr;
  socket.ClientGateLocal = address;
  if (type != 1) {
    // One socket takes every client's datagrams: the default buffer drops
    // queries in a burst of a few hundred before the service thread reads
    // them. The system caps the size; a refusal keeps the default.
    int bytes = kDatagramSocketBuffer;
    winsock::setsockopt(socket.Socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
                        sizeof bytes);
    winsock::setsockopt(socket.Socket, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bytes),
                        sizeof bytes);
  }
  if (reuse) {
    int on = 1;
    if (winsock::setsockopt(socket.Socket, SOL_SOCKET, SO_REUSEADDR,
                            reinterpret_cast<const char*>(&on), sizeof on) == SOCKET_ERROR) {
      throw X1SocketException(WSAGetLastError());
    }
  }
  // A listener of ours that was just closed (a restart) can still be held
  // for a moment by the socket layer, while an event or an accept of it is
  // under way; its address and port are free again right after.
  for (int attempt = 1;; ++attempt) {
    try {
      BindGatewaySocket(socket, static_cast<UINT>(PortNumber), address);
      break;
    } catch (const X1SocketException& e) {
      if (e.ErrorCode != WSAEADDRINUSE || PortNumber == 0 || attempt >= kBindAttempts) throw;
      Sleep(kBindRetryMs);
    }
  }
  if (PortNumber == 0) PortNumber = static_cast<int>(socket.GetLocalPort());
  if (type == 1) socket.Listen(kListenBacklog);
}

void CService::Start() {
  if (!Enabled) return;
  BOOL success = TRUE;
  // The listening sockets change only under the bindings lock.
  CScopedLock lock(Bindings);
  switch (BindingOption) {
    case binding_option::kEveryAddress:
      try {
        Listen(ListenSocket, 0, ReuseAddr);
        Log(log_level::kServiceState, "Service started on interface 0.0.0.0:%u",
            static_cast<UINT>(PortNumber));
      } catch (const X1SocketException& e) {
        Log(log_level::kError, "Service failed startup on interface 0.0.0.0:%u error %u",
            static_cast<UINT>(PortNumber), static_cast<UINT>(e.ErrorCode));
        success = FALSE;
      }
      break;
    case binding_option::kSpecificAddress:
      try {
        Listen(ListenSocket, ParseDottedQuad(SpecificBinding.c_str()), ReuseAddr);
        Log(log_level::kServiceState, "Service started on interface %s:%u",
            SpecificBinding.c_str(), static_cast<UINT>(PortNumber));
      } catch (const X1SocketException& e) {
        Log(log_level::kError, "Service failed startup on interface %s:%u error %u",
            SpecificBinding.c_str(), static_cast<UINT>(PortNumber),
            static_cast<UINT>(e.ErrorCode));
        success = FALSE;
      }
      break;
    case binding_option::kEachBinding: {
      ForEachBinding(Bindings, [&](CBinding& binding) {
        if (binding.State == CBinding::kListening || !binding.Interface.IsAvailable()) return;
        const std::string address = FormatDottedQuad(binding.Interface.GetAddress());
        try {
          Listen(binding.Socket, binding.Interface.GetAddress(), TRUE);
          Log(log_level::kServiceState, "Service started on interface %s:%u", address.c_str(),
              static_cast<UINT>(PortNumber));
          binding.State = CBinding::kListening;
        } catch (const X1SocketException& e) {
          Log(log_level::kError, "Service failed startup on interface %s:%u error %u",
              address.c_str(), static_cast<UINT>(PortNumber), static_cast<UINT>(e.ErrorCode));
          binding.State = CBinding::kFailed;
          success = FALSE;
        }
      });
      break;
    }
    default:
      Status = kRunning;
      Log(log_level::kServiceState, "Service started successfully");
      return;
  }
  if (success) {
    Status = kRunning;
    Log(log_level::kServiceState, "Service started successfully");
  } else {
    Status = kPartlyRunning;
    Log(log_level::kError, "Service startup complete or partial failure");
    PostEvent(1, system_event::kPartialStart, LoadStringText(kPartialStartText));
  }
}

void CService::Stop() {
  try {
    CScopedLock lock(Bindings);
    RetireSocket(*this, ListenSocket);
    ForEachBinding(Bindings, [this](CBinding& binding) {
      RetireSocket(*this, binding.Socket);
      binding.State = CBinding::kToBeStarted;
    });
  } catch (...) {
    // The lock is released by its scope; the service still counts as stopped.
  }
  Status = kStopped;
  Log(log_level::kServiceState, "Service stopped");
}

void CService::Restart() {
  Stop();
  Start();
  RestartPending = FALSE;
  Log(log_level::kServiceState, "Service restarted");
}

std::string CService::GetName() { return Name; }

BOOL CService::IsValidServiceName(const std::string& name, std::string* error) {
  auto refuse = [&](const char* why) {
    if (error != nullptr) *error = why;
    return FALSE;
  };
  if (name.empty()) return refuse("A service name may not be empty");
  if (name.find('\\') != std::string::npos || name.find('/') != std::string::npos) {
    return refuse("A service name may not contain \"\\\" or \"/\"");
  }
  if (name.find("..") != std::string::npos) return refuse("A service name may not contain \"..\"");
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return refuse("A service name may not contain control characters");
  }
  if (error != nullptr) error->clear();
  return TRUE;
}

BOOL CService::SetName(const std::string& name, std::string* error) {
  if (!IsValidServiceName(name, error)) return FALSE;
  Name = name;
  return TRUE;
}

std::string CService::GetDescription() { return Description; }

void CService::SetDescription(const std::string& description) { Description = description; }

namespace {

// The service's values in the order they are stored, after "ServiceType"
// and "Name" (which a load checks before taking). The three rights follow in
// sub-keys, then the binding values, the bindings, the interface method, the
// fixed interface and the interfaces.
const SettingField<CService> kServiceFields[] = {
    {"Description", &CService::Description, ""},
    {"PortNumber", &CService::PortNumber, 0},
    {"Enabled", &CService::Enabled, 1},
    {"TimeOutSessions", &CService::TimeOutSessions, 1},
    {"SessionTimeout", &CService::SessionTimeout, 180},
    {"NonProxyRequestAction", &CService::NonProxyRequestAction, 0},
    {"NonProxyRequestHost", &CService::NonProxyRequestHost, ""},
    // Without its own value the non-proxy port is the service's port.
    {"NonProxyRequestPort", &CService::NonProxyRequestPort, DefaultFrom(&CService::PortNumber)},
    {"LoggingEnabled", &CService::LoggingEnabled, 1},
    {"LogOptions", &CService::LogOptions, CService::kDefaultLogOptions},
    {"LimitSessions", &CService::LimitSessions, 0},
    {"SessionLimit", &CService::SessionLimit, 0},
};

const SettingField<CService> kBindingFields[] = {
    {"BindingOption", &CService::BindingOption, 0},
    {"SpecificBinding", &CService::SpecificBinding, ""},
    {"ReuseAddr", &CService::ReuseAddr, 0},
};

}  // namespace

void CService::SaveSettings(const std::string& section) {
  trovane::platform::RegistryTransaction transaction;
  const char* s = section.c_str();
  WriteRegString(s, "ServiceType", GetRuntimeClass()->m_lpszClassName);
  WriteRegString(s, "Name", Name.c_str());
  SaveSettingFields(section, *this, kServiceFields);
  AccessRights->SaveToRegistry(SubSection(section, "AccessRights"));
  StartStopRights->SaveToRegistry(SubSection(section, "StartStopRights"));
  EditRights->SaveToRegistry(SubSection(section, "EditRights"));
  SaveSettingFields(section, *this, kBindingFields);
  {
    CScopedLock lock(Bindings);
    const std::string bindings = SubSection(section, "Bindings");
    DeleteRegTree(bindings.c_str());
    for (auto& [key, object] : Bindings) {
      if (auto* binding = dynamic_cast<CBinding*>(object)) {
        binding->SaveToRegistry(SubSection(bindings, key));
      }
    }
  }
  WriteRegInt(s, "InterfaceMethod", InterfaceMethod);
  FixedInterface.SaveToRegistry(section);
  {
    CScopedLock lock(Interfaces);
    const std::string interfaces = SubSection(section, "Interfaces");
    DeleteRegTree(interfaces.c_str());
    for (CObject* object : Interfaces) {
      if (auto* interface = dynamic_cast<CInterface*>(object)) {
        interface->SaveToRegistry(SubSection(interfaces, interface->InterfaceName));
      }
    }
  }
  transaction.Commit();
}

void CService::LoadSettings(const std::string& section) {
  if (GetRegInt("Settings", "Version", 0) == 0) UpgradeSettings(section);
  const char* s = section.c_str();
  const std::string name = GetRegString(s, "Name", "");
  if (IsValidServiceName(name, &LoadError)) Name = name;
  LoadSettingFields(section, *this, kServiceFields);
  AccessRights->LoadFromRegistry(SubSection(section, "AccessRights"));
  StartStopRights->LoadFromRegistry(SubSection(section, "StartStopRights"));
  EditRights->LoadFromRegistry(SubSection(section, "EditRights"));
  DescribeRights();
  LoadSettingFields(section, *this, kBindingFields);
  {
    CScopedLock lock(Bindings);
    try {
      const std::string bindings = SubSection(section, "Bindings");
      for (const std::string& key : SubKeyNames(bindings)) {
        auto binding = std::make_unique<CBinding>();
        binding->LoadFromRegistry(SubSection(bindings, key));
        AddBinding(std::move(binding));
      }
    } catch (...) {
      // The bindings read so far stay; the rest of the settings still load.
    }
  }
  InterfaceMethod = GetRegInt(s, "InterfaceMethod", 0);
  FixedInterface.LoadFromRegistry(section);
  {
    CScopedLock lock(Interfaces);
    try {
      const std::string interfaces = SubSection(section, "Interfaces");
      for (const std::string& key : SubKeyNames(interfaces)) {
        auto interface = std::make_unique<CInterface>();
        interface->LoadFromRegistry(SubSection(interfaces, key));
        AddInterface(std::move(interface));
      }
    } catch (...) {
    }
  }
}

void CService::SetClassDefaults() {}

void CService::UpgradeSettings(const std::string& section) {
  const char* s = section.c_str();
  if (RegValueExists(s, "InterfaceAddress")) {
    const std::string address = GetRegString(s, "InterfaceAddress", "");
    if (GetRegInt(s, "SpecifiedInterfaceAddress", 0) != 0 && address != "0.0.0.0") {
      WriteRegInt(s, "BindingOption", 1);
      WriteRegString(s, "SpecificBinding", address.c_str());
    } else {
      WriteRegInt(s, "BindingOption", 0);
    }
    DeleteRegValue(s, "InterfaceAddress");
    DeleteRegValue(s, "SpecifiedInterfaceAddress");
  }
  if (RegValueExists(s, "CriticalService")) {
    WriteRegInt(s, "ReuseAddr", GetRegInt(s, "CriticalService", 0));
    DeleteRegValue(s, "CriticalService");
  }
}

// ---- bindings and interfaces ----

void CService::AddBinding(std::unique_ptr<CBinding> binding) {
  CScopedLock lock(Bindings);
  const std::string key = binding->Interface.InterfaceName;
  CObject* old = nullptr;
  if (Bindings.Lookup(key, old) && old != binding.get()) {
    // The old one may be listening: its socket goes with it.
    RetireBinding(*this, old);
  }
  Bindings.SetAt(key, binding.release());
}

void CService::RemoveBinding(const std::string& name) {
  CScopedLock lock(Bindings);
  CObject* old = nullptr;
  if (Bindings.Lookup(name, old)) {
    Bindings.RemoveKey(name);
    RetireBinding(*this, old);
  }
}

void CService::ClearBindings() {
  CScopedLock lock(Bindings);
  DeleteBindings(*this, Bindings);
}

void CService::AddInterface(std::unique_ptr<CInterface> interface) {
  CScopedLock lock(Interfaces);
  Interfaces.CObList::AddTail(interface.release());
}

void CService::SelectOutgoingInterface(CInterface& out) {
  switch (InterfaceMethod) {
    case interface_method::kAnyAddress:
      out.CopyFrom(CInterface(CInterface::kLan, "0.0.0.0"));
      break;
    case interface_method::kFixed:
      out.CopyFrom(FixedInterface);
      break;
    case interface_method::kRoundRobin: {
      CScopedLock lock(Interfaces);
      CObject* head = Interfaces.RemoveHead();
      if (head == nullptr) break;
      Interfaces.CObList::AddTail(head);
      auto* interface = static_cast<CInterface*>(head);
      out.CopyFrom(CInterface(interface->InterfaceType, interface->InterfaceName));
      break;
    }
    default:
      break;
  }
}

BOOL CService::IsListeningOn(DWORD address, UINT port) {
  if (static_cast<UINT>(PortNumber) != port) return FALSE;
  switch (BindingOption) {
    case binding_option::kEveryAddress:
      return Status == kRunning ? TRUE : FALSE;
    case binding_option::kSpecificAddress:
      return Status == kRunning && ParseDottedQuad(SpecificBinding.c_str()) == address ? TRUE
                                                                                       : FALSE;
    case binding_option::kEachBinding: {
      CScopedLock lock(Bindings);
      for (auto& [name, object] : Bindings) {
        auto* binding = dynamic_cast<CBinding*>(object);
        if (binding == nullptr) continue;
        if (binding->Interface.GetAddress() == address) {
          return binding->State == CBinding::kListening ? TRUE : FALSE;
        }
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

X1Socket* CService::FindBindingBySocket(SOCKET handle) {
  if (handle == INVALID_SOCKET) return nullptr;
  CScopedLock lock(Bindings);
  if (BindingOption == binding_option::kEveryAddress ||
      BindingOption == binding_option::kSpecificAddress) {
    return ListenSocket->Socket == handle ? ListenSocket.get() : nullptr;
  }
  for (auto& [name, object] : Bindings) {
    auto* binding = dynamic_cast<CBinding*>(object);
    if (binding != nullptr && binding->Socket->Socket == handle) return binding->Socket.get();
  }
  return nullptr;
}

// ---- the service log ----

void CService::SetLogFile(std::shared_ptr<trovane::platform::AppendFile> file) {
  std::shared_ptr<trovane::platform::AppendFile> old;
  {
    std::lock_guard<std::mutex> lock(log_file_lock_);
    old = std::exchange(log_file_, std::move(file));
  }
  // `old` closes here, outside the lock, unless a session or a queued line
  // still holds it.
}

void CService::OpenLogFile() {
  if (!LoggingEnabled) {
    SetLogFile(nullptr);
    return;
  }
  std::shared_ptr<trovane::platform::AppendFile> file;
  try {
    if (IsValidServiceName(Name)) {
      const std::string dir = LogDirectory();
      CreateDirectory(dir.c_str(), nullptr);  // usually there already
      const std::string path = dir + "/" + Name + "." + GetLocalNow().Format("%d%b%y") + ".log";
      file = trovane::platform::AppendFile::Open(path);
    }
  } catch (...) {
    file.reset();
  }
  if (!file) LoggingEnabled = FALSE;
  SetLogFile(std::move(file));
}

void CService::Log(int level, const char* format, ...) {
  std::shared_ptr<trovane::platform::AppendFile> file = GetLogFile();
  // Where the service listens and why it does not: someone who runs the
  // gateway by hand sees it on the console (the debugger output reaches
  // standard error in the foreground only), whatever the log keeps.
  const bool echo = level == log_level::kServiceState || level == log_level::kError;
  const bool logged = file && (LogOptions & level) != 0;
  if (!logged && !echo) return;
  const char* prefix;
  switch (level) {
    case log_level::kConfigurationChanged: prefix = "Configuration changed"; break;
    case log_level::kServiceState: prefix = nullptr; break;
    case log_level::kError: prefix = "Error:"; break;
    case log_level::kDebug: prefix = "Debug:"; break;
    default: return;
  }
  va_list args;
  va_start(args, format);
  std::string text = cstr::FormatV(format, args);
  va_end(args);
  if (echo) {
    std::string line = Name + ": ";
    if (prefix != nullptr) line += std::string(prefix) + " ";
    OutputDebugStringA((line + text + "\n").c_str());
  }
  if (!logged) return;
  const std::string time = GetLocalNow().Format("%c");
  if (prefix == nullptr) {
    GetLogManager().LogWrite(file, "%s\t%s\r\n", time, text);
  } else {
    GetLogManager().LogWrite(file, "%s\t%s\t%s\r\n", time, prefix, text);
  }
}

// ---- the archive image ----

void CService::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar << Name << Description << PortNumber << Enabled.load() << Status.load() << TimeOutSessions
       << SessionTimeout << NonProxyRequestAction << NonProxyRequestHost << NonProxyRequestPort
       << LoggingEnabled.load() << LogOptions << RestartPending << LimitSessions << SessionLimit
       << BindingOption << SpecificBinding << ReuseAddr << InterfaceMethod;
  } else {
    std::string name;
    ar >> name;
    if (!IsValidServiceName(name)) ar.Fail(CArchiveException::genericException);
    Name = name;
    int status = 0;
    BOOL enabled = TRUE;
    BOOL logging = TRUE;
    ar >> Description >> PortNumber >> enabled >> status >> TimeOutSessions >> SessionTimeout >>
        NonProxyRequestAction >> NonProxyRequestHost >> NonProxyRequestPort >> logging >>
        LogOptions >> RestartPending >> LimitSessions >> SessionLimit >> BindingOption >>
        SpecificBinding >> ReuseAddr >> InterfaceMethod;
    Enabled = enabled;
    LoggingEnabled = logging;
  }
  AccessRights->Serialize(ar);
  StartStopRights->Serialize(ar);
  EditRights->Serialize(ar);
  // A right's image names its type, and its load gives it that type's
  // general text; a service's rights keep their own texts, as every load
  // from the registry gives them.
  if (!ar.IsStoring()) DescribeRights();
  Bindings.Serialize(ar);
  FixedInterface.Serialize(ar);
  Interfaces.Serialize(ar);
}
