#include "engine/service_manager.h"

#include <string>
#include <vector>

#include "engine/log_manager.h"
#include "engine/nat_link.h"
#include "engine/service.h"
#include "engine/tcp_service.h"
#include "engine/trovane_engine.h"
#include "foundation/ipv4_address.h"
#include "foundation/registry_helpers.h"
#include "foundation/system_events.h"
#include "platform/os/registry.h"
#include "platform/classlib/text.h"
#include "policy/recipient.h"
#include "policy/registry_lists.h"
#include "policy/right.h"

IMPLEMENT_SERIAL(CServiceManager, CLockableMap, 1)

namespace {

constexpr UINT kRemoteControlSource = 32198;
constexpr UINT kRemoteControlCreatedText = 32238;
constexpr DWORD kRouteWaitSeconds = 1;
constexpr UINT kRouteProbePort = 20000;

// The built-in services other than remote control, by kind, and the
// classes that implement them; a class this program does not have yet is
// skipped.
struct BuiltIn {
  int kind;
  const char* class_name;
};
constexpr BuiltIn kBuiltIns[] = {
    {service_kind::kDHCP, "CDHCPService"},
    {service_kind::kDNS, "CDNSService"},
    {service_kind::kDiscovery, "CGDPService"},
    {service_kind::kRedirector, "CWRPService"},
};

// The service classes of the gateway. A section of one of these whose
// class this program does not have yet (it lands later) is not the
// program's to delete: it is kept for the program that has the class.
constexpr const char* kProductServiceClasses[] = {
    "CRemoteControlService", "CWWWService",        "CFTPService",       "CPOP3Service",
    "CSOCKSService",         "CTelnetService",     "CRealAudioService", "CVDOLiveService",
    "CXDMAService",          "CTCPMappingService", "CUDPMappingService", "CDHCPService",
    "CDNSService",           "CGDPService",        "CWRPService",
};

bool IsServiceClassNotLinked(const std::string& class_name) {
  for (const char* product_class : kProductServiceClasses) {
    if (class_name == product_class) return FindRuntimeClass(class_name) == nullptr;
  }
  return false;
}

// The NAT controller keeps its settings below "Services" under its name,
// though it is not in the map.
bool IsNatControllerSection(const std::string& key) {
  CService* controller = NatLink().NatController();
  if (controller == nullptr) return false;
  std::string a = key, b = controller->GetName();
  cstr::MakeUpper(a);
  cstr::MakeUpper(b);
  return a == b;
}

std::unique_ptr<CService> CreateServiceOfClass(const std::string& class_name) {
  const CRuntimeClass* cls = FindRuntimeClass(class_name);
  if (cls == nullptr || !cls->IsCreatable() || !cls->IsDerivedFrom(RUNTIME_CLASS(CService))) {
    return nullptr;
  }
  std::unique_ptr<CObject> object = cls->CreateObject();
  return std::unique_ptr<CService>(static_cast<CService*>(object.release()));
}

// Control characters of a registry name shown as "?" in an event text.
std::string Printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return text;
}

// Whether a discovery request asks for a service: its kind, and the port
// it must listen on (0 for any). FALSE for a request the table does not
// list or whose value does not match.
bool KindForRequest(int request, const DWORD* value, int& kind, int& port) {
  port = 0;
  auto value_is = [&](DWORD a) { return value != nullptr && *value == a; };
  switch (request) {
    case 1:
      kind = service_kind::kRedirector;
      return value_is(256);
    case 2:
      kind = service_kind::kSOCKS;
      return value_is(1024) || value_is(1280);
    case 257:
    case 258:
    case 259:
      kind = service_kind::kWWW;
      return value_is(256);
    case 261:
      kind = service_kind::kFTP;
      return value_is(1);
    case 262:
      kind = service_kind::kPOP3;
      return value_is(1);
    case 514:
      kind = service_kind::kDNS;
      return true;
    case 515:
      kind = service_kind::kDHCP;
      return true;
    case 516:
      kind = service_kind::kMapping;
      port = 25;
      return true;
    case 517:
      kind = service_kind::kMapping;
      port = 119;
      return true;
    default:
      return false;
  }
}

}  // namespace

CServiceManager::CServiceManager() : CLockableMap(RUNTIME_CLASS(CService)) {}

CServiceManager::~CServiceManager() {
  {
    std::lock_guard<std::mutex> lock(posted_mu_);
    posting_ended_ = true;
    posted_.clear();
  }
  posted_cv_.notify_all();
  if (change_thread_.joinable()) change_thread_.join();
}

void CServiceManager::PostChange(std::function<void()> change) {
  std::lock_guard<std::mutex> lock(posted_mu_);
  if (posting_ended_) return;
  posted_.push_back(std::move(change));
  if (!change_thread_.joinable()) change_thread_ = std::thread([this] { RunPostedChanges(); });
  posted_cv_.notify_all();
}

void CServiceManager::RunPostedChanges() {
  for (;;) {
    std::function<void()> change;
    {
      std::unique_lock<std::mutex> lock(posted_mu_);
      posted_cv_.wait(lock, [this] { return posting_ended_ || !posted_.empty(); });
      if (posting_ended_) return;
      change = std::move(posted_.front());
      posted_.pop_front();
    }
    std::lock_guard<std::recursive_mutex> held(change_mu_);
    {
      // The shutdown may have begun while this thread waited for the lock.
      std::lock_guard<std::mutex> lock(posted_mu_);
      if (posting_ended_) return;
    }
    try {
      change();
    } catch (...) {
    }
  }
}

void CServiceManager::Add(CService* service) {
  CScopedLock lock(*this);
  SetAt(service->GetName(), service);
}

void CServiceManager::Remove(const std::string& name) {
  CScopedLock lock(*this);
  RemoveKey(name);
}

CService* CServiceManager::Find(const std::string& name) {
  CScopedLock lock(*this);
  CObject* object = nullptr;
  return Lookup(name, object) ? static_cast<CService*>(object) : nullptr;
}

CService* CServiceManager::FindByKind(int kind) {
  if (kind == service_kind::kNATController) return NatLink().NatController();
  CScopedLock lock(*this);
  for (auto& [name, object] : *this) {
    auto* service = static_cast<CService*>(object);
    if (service != nullptr && service->ServiceKind == kind) return service;
  }
  return nullptr;
}

CTCPService* CServiceManager::FindListener(DWORD address, UINT port) {
  CScopedLock lock(*this);
  for (auto& [name, object] : *this) {
    auto* service = dynamic_cast<CTCPService*>(object);
    if (service != nullptr && service->IsListeningOn(address, port)) return service;
  }
  return nullptr;
}

BOOL CServiceManager::SaveToRegistry(const std::string& section) {
  trovane::platform::RegistryTransaction transaction;
  CScopedLock lock(*this);
  try {
    std::vector<std::string> stale;
    for (const std::string& key : SubKeyNames(section)) {
      CObject* object = nullptr;
      if (Lookup(key, object)) continue;
      if (IsNatControllerSection(key)) continue;
      const std::string section_key = SubSection(section, key);
      if (IsServiceClassNotLinked(GetRegString(section_key.c_str(), "ServiceType", ""))) continue;
      std::string folded = section_key;
      cstr::MakeUpper(folded);
      if (refused_sections_.count(folded) != 0) continue;
      stale.push_back(key);
    }
    for (const std::string& key : stale) DeleteRegTree(SubSection(section, key).c_str());
    for (auto& [key, object] : *this) {
      static_cast<CService*>(object)->SaveSettings(SubSection(section, key));
    }
  } catch (...) {
    return FALSE;  // nothing of a save cut short is kept
  }
  return transaction.Commit() == ERROR_SUCCESS ? TRUE : FALSE;
}

void CServiceManager::LoadFromRegistry(const std::string& section) {
  CScopedLock lock(*this);
  for (const std::string& sub_key : SubKeyNames(section)) {
    const std::string key = SubSection(section, sub_key);
    std::unique_ptr<CService> service =
        CreateServiceOfClass(GetRegString(key.c_str(), "ServiceType", ""));
    if (!service) continue;
    if (service->IsInternalService() && FindByKind(service->ServiceKind) != nullptr) continue;
    service->LoadSettings(key);
    if (!service->LoadError.empty()) {
      const std::string text = cstr::Format("Service in section %s not loaded: %s",
                                            Printable(key).c_str(), service->LoadError.c_str());
      GetLogManager().PostSystemEvent(2, system_event::kServiceNotLoaded, "Service Manager",
                                      text.c_str(), "SYSTEM");
      std::string folded = key;
      cstr::MakeUpper(folded);
      refused_sections_.insert(std::move(folded));
      continue;
    }
    // Two sections of one name: the first keeps it.
    if (Find(service->GetName()) != nullptr) continue;
    Add(service.release());
  }
}

void CServiceManager::CreateDefaultServices() {
  CScopedLock lock(*this);
  if (CService* remote = FindByKind(service_kind::kRemoteControl)) {
    remote->Enabled = TRUE;
  } else if (std::unique_ptr<CService> created = CreateServiceOfClass("CRemoteControlService")) {
    created->AccessRights->IncludeDefaultRights = 1;
    created->StartStopRights->IncludeDefaultRights = 1;
    created->EditRights->IncludeDefaultRights = 1;
    created->BindingOption = binding_option::kSpecificAddress;
    created->SpecificBinding = "127.0.0.1";
    created->TimeOutSessions = FALSE;
    created->Enabled = TRUE;
    CService* service = created.release();
    Add(service);
    // The log files were opened before the built-in services were made:
    // without this, the new service would log nothing (its failed logins
    // included) until the next start.
    service->OpenLogFile();
    service->SaveSettings(ServiceSection(service->GetName()));
    GetLogManager().PostSystemEventRes(2, system_event::kRemoteControlCreated,
                                       kRemoteControlSource, kRemoteControlCreatedText,
                                       "SYSTEM");
  }
  for (const BuiltIn& built_in : kBuiltIns) {
    if (FindByKind(built_in.kind) != nullptr) continue;
    std::unique_ptr<CService> created = CreateServiceOfClass(built_in.class_name);
    if (!created) continue;
    CService* service = created.release();
    Add(service);
    service->OpenLogFile();
    service->CreateBindingsForAllInterfaces();
    if (built_in.kind == service_kind::kDHCP) {
      service->AccessRights->AddRecipient(std::make_unique<CRecipient>());
    }
  }
  const BOOL secure = GetRegInt("Setup", "SecureInstall", 0);
  std::vector<CService*> services;
  for (auto& [name, object] : *this) {
    if (auto* service = dynamic_cast<CService*>(object)) services.push_back(service);
  }
  for (CService* service : services) {
    if (secure) service->EnsureBindings();
    service->ValidateBindings();
  }
}

CService* CServiceManager::FindServiceForRequest(DWORD client_address, int request,
                                                 const DWORD* value) {
  int kind = 0;
  int port = 0;
  if (!KindForRequest(request, value, kind, port)) return nullptr;
  // The candidates and the local addresses to probe from are taken under
  // the lock; the route probes, up to a second each, run without it, so
  // that every session's Find goes on meanwhile.
  struct Candidate {
    std::string name;
    CService* service;
    bool listens_everywhere;
    std::vector<DWORD> locals;
  };
  std::vector<Candidate> candidates;
  {
    CScopedLock lock(*this);
    for (auto& [name, object] : *this) {
      auto* service = static_cast<CService*>(object);
      if (service == nullptr || service->ServiceKind != kind || !service->Enabled) continue;
      if (port != 0 && service->PortNumber != port) continue;
      Candidate candidate{name, service, false, {}};
      switch (service->BindingOption) {
        case 0:
          candidate.listens_everywhere = true;
          break;
        case 1:
          candidate.locals.push_back(ParseDottedQuad(service->SpecificBinding.c_str()));
          break;
        case 2: {
          CScopedLock bindings(service->Bindings);
          for (auto& [key, element] : service->Bindings) {
            if (auto* binding = dynamic_cast<CBinding*>(element)) {
              candidate.locals.push_back(binding->Interface.GetAddress());
            }
          }
          break;
        }
        default:
          continue;
      }
      candidates.push_back(std::move(candidate));
      if (candidates.back().listens_everywhere) break;  // nothing after it is ever chosen
    }
  }
  CTrovaneEngine& engine = GetEngine();
  for (const Candidate& candidate : candidates) {
    bool reachable = candidate.listens_everywhere;
    for (DWORD local : candidate.locals) {
      if (reachable) break;
      reachable = engine.TestRoute(local, client_address, kRouteWaitSeconds, kRouteProbePort);
    }
    if (!reachable) continue;
    // A service that an administrator removed while it was probed is not
    // answered: only one still in the map under its name.
    CScopedLock lock(*this);
    CObject* object = nullptr;
    if (Lookup(candidate.name, object) && object == candidate.service) return candidate.service;
  }
  return nullptr;
}

void CServiceManager::ShutdownAll() {
  {
    // Changes posted and not yet run are dropped: what runs is ending.
    std::lock_guard<std::mutex> lock(posted_mu_);
    posting_ended_ = true;
    posted_.clear();
  }
  posted_cv_.notify_all();
  // The change thread ends before the services go: a change under way
  // finishes first (its waits for service threads have deadlines), and the
  // thread is not left behind when the process exits without this map's
  // destructor. Joined without the change lock, which it may be waiting for.
  if (change_thread_.joinable() && change_thread_.get_id() != std::this_thread::get_id()) {
    change_thread_.join();
  }
  std::lock_guard<std::recursive_mutex> change(change_mu_);
  std::vector<CService*> services = Services();
  {
    CScopedLock lock(*this);
    RemoveAll();
  }
  for (CService* service : services) {
    try {
      service->Shutdown();
    } catch (...) {
    }
  }
}

std::vector<CService*> CServiceManager::Services() {
  CScopedLock lock(*this);
  std::vector<CService*> services;
  for (auto& [name, object] : *this) {
    if (auto* service = dynamic_cast<CService*>(object)) services.push_back(service);
  }
  return services;
}

int CServiceManager::StartStop(const std::string& name, BOOL start) {
  std::lock_guard<std::recursive_mutex> change(change_mu_);
  CService* service = Find(name);
  if (service == nullptr) return -1;
  if (start) {
    service->Start();
  } else {
    service->Stop();
  }
  return service->Status;
}

void CServiceManager::ForEachService(const std::function<void(CService&)>& change) {
  std::lock_guard<std::recursive_mutex> lock(change_mu_);
  for (CService* service : Services()) change(*service);
}

void CServiceManager::FollowInterfaces(const std::vector<std::string>& now_internal) {
  ForEachService([&](CService& service) {
    try {
      service.FollowInterfaces(now_internal);
    } catch (...) {
    }
  });
}

BOOL CServiceManager::Delete(const std::string& name) {
  std::lock_guard<std::recursive_mutex> change(change_mu_);
  CService* service = nullptr;
  {
    CScopedLock lock(*this);
    service = Find(name);
    if (service == nullptr || service->IsInternalService()) return FALSE;
    Remove(name);
  }
  service->Shutdown();
  return TRUE;
}
