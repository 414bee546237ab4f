// The configuration tree (see configuration.h): the load and save order,
// the rights, the default services, the migration and the save lock, and
// the engine's debug log.
#include "engine/configuration.h"

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/engine_owners.h"
#include "engine/service.h"
#include "engine/trovane_engine.h"
#include "foundation/registry_copy.h"
#include "foundation/registry_helpers.h"
#include "platform/os/event_log.h"
#include "platform/os/handles.h"
#include "platform/os/registry.h"
#include "platform/os/sync.h"
#include "platform/classlib/text.h"
#include "platform/classlib/runtime_class.h"
#include "policy/recipient.h"
#include "policy/registry_lists.h"

namespace {

constexpr char kSettings[] = "Settings";
constexpr char kSetup[] = "Setup";
constexpr char kAssumptions[] = "DHCP\\Assumptions";
constexpr std::size_t kMaxAssumptionNameLength = 511;
constexpr int kDefaultSOCKSConnectTimeoutMs = 30000;

constexpr char kSaveFailedCaption[] = "Trovane Internal Error";
constexpr char kSaveFailedText[] =
    "There was an error writing Trovane configuration\nto the registry.  Trovane may be in an "
    "unstable state\n";

// A write of the save's own values that the store refused ends the save.
void Require(BOOL written, const char* what) {
  if (!written) throw std::runtime_error(std::string("could not write ") + what);
}

// The Setup values, read with their defaults.
int SetupInt(const char* name, int default_value = 0) {
  return GetRegInt(kSetup, name, default_value);
}
std::string SetupString(const char* name) { return GetRegString(kSetup, name, ""); }

// A new service of that class with the class's defaults, or nullptr when
// the program has no such service class.
std::unique_ptr<CService> NewService(const char* class_name) {
  const CRuntimeClass* cls = FindRuntimeClass(class_name);
  if (cls == nullptr || !cls->IsCreatable() || !cls->IsDerivedFrom(RUNTIME_CLASS(CService))) {
    return nullptr;
  }
  std::unique_ptr<CObject> object = cls->CreateObject();
  return std::unique_ptr<CService>(static_cast<CService*>(object.release()));
}

// Passes requests that are not proxy requests to a server inside the
// private network, when the installation named one.
void PassNonProxyRequestsTo(CService& service, const char* server_value, const char* port_value,
                            int default_port) {
  const std::string server = SetupString(server_value);
  if (server.empty()) return;
  service.NonProxyRequestAction = non_proxy_action::kPassToHost;
  service.NonProxyRequestHost = server;
  service.NonProxyRequestPort = SetupInt(port_value, default_port);
}

// The registry form of a port mapping's target list, written below a
// mapping service's section for the service to load.
struct MappingTarget {
  std::string host;
  int port;
};
void WriteMappings(const std::string& service_section, const MappingTarget& default_target,
                   const std::vector<std::pair<MappingTarget, std::string>>& by_location) {
  const std::string mappings = SubSection(service_section, "Mappings");
  const char* m = mappings.c_str();
  Require(WriteRegInt(m, "AllowDefault", 1), "a mapping");
  Require(WriteRegString(m, "Host", default_target.host.c_str()), "a mapping");
  Require(WriteRegInt(m, "Port", default_target.port), "a mapping");
  for (std::size_t i = 0; i < by_location.size(); ++i) {
    const std::string section = SubSection(mappings, "Mapping" + std::to_string(i));
    const char* s = section.c_str();
    const auto& [target, pattern] = by_location[i];
    Require(WriteRegInt(s, "Enabled", 1), "a mapping");
    Require(WriteRegInt(s, "SpecifyUser", 0), "a mapping");
    Require(WriteRegInt(s, "SpecifyLocation", 1), "a mapping");
    Require(WriteRegInt(s, "DialerDependent", 0), "a mapping");
    Require(WriteRegString(s, "Host", target.host.c_str()), "a mapping");
    Require(WriteRegInt(s, "Port", target.port), "a mapping");
    const std::string included = SubSection(section, "IncludedLocations");
    Require(WriteRegInt(included.c_str(), pattern.c_str(), 0), "a mapping");
  }
}

}  // namespace

// ---- the owners' steps that this file is ----

void CEngineOwners::LoadConfiguration() { GetEngine().LoadConfigurationSections(); }
void CEngineOwners::SaveConfigurationSections() { GetEngine().SaveConfigurationSections(); }
void CEngineOwners::EnsureDefaultRights() { GetEngine().EnsureDefaultRights(); }
void CEngineOwners::GetOSVersion() { GetEngine().SysInfo.GetOSVersion(); }

// ---- the engine's configuration ----

CConfigurationTree::CConfigurationTree(CTrovaneEngine& engine, CEngineOwners& owners)
    : engine_(engine), owners_(owners) {}

CConfigurationTree::~CConfigurationTree() {
  if (EngineStartedMutex != nullptr) CloseHandle(EngineStartedMutex);
}

void CConfigurationTree::CreateSaveLock() {
  EngineStartedMutex = CreateMutex(nullptr, FALSE, "TrovaneEngineStarted");
}

BOOL CConfigurationTree::HoldSaveLockForGood(DWORD timeout_ms) {
  if (EngineStartedMutex == nullptr)
    EngineStartedMutex = CreateMutex(nullptr, FALSE, "TrovaneEngineStarted");
  if (EngineStartedMutex == nullptr) return FALSE;
  shutdown_begun_.store(true);
  return WaitForSingleObject(EngineStartedMutex, timeout_ms) == WAIT_OBJECT_0 ? TRUE : FALSE;
}

void CConfigurationTree::LoadConfiguration() { owners_.LoadConfiguration(); }

void CConfigurationTree::MigratePreviousGeneration() {
  // The previous tree is only read: it is copied into the current one
  // (whatever the current tree already holds, such as an installer's
  // "Setup", wins), and the copy is loaded and saved. So every key and
  // value comes across, those that no loader owns included, and a failed
  // or repeated migration finds the old tree as it was. The copy, the load
  // and the save are one transaction: a start that dies during them leaves
  // a current tree without "Settings", and the next start migrates again.
  trovane::platform::RegistryTransaction transaction;
  SetRegistryRoot("Vorn Software", "Trovane");
  const LONG copied =
      CopyRegTreeKeepingExisting(HKEY_LOCAL_MACHINE, "SOFTWARE\\Vorn Software\\Trovane 2",
                                 HKEY_LOCAL_MACHINE, "SOFTWARE\\Vorn Software\\Trovane");
  // Loading and saving without the copy would write a current tree that
  // holds none of the old one and never try again.
  if (copied != ERROR_SUCCESS) {
    throw std::runtime_error(cstr::Format("could not copy the Trovane 2 settings (error %ld)",
                                          static_cast<long>(copied)));
  }
  LoadConfiguration();
  SaveConfiguration();
  // Going on would write "Version" into a tree that holds nothing of the
  // old one, and no later start would migrate again.
  const LONG committed = transaction.Commit();
  if (committed != ERROR_SUCCESS) {
    throw std::runtime_error(cstr::Format("could not store the migrated settings (error %ld)",
                                          static_cast<long>(committed)));
  }
  CheckpointConfiguration();  // the save inside the transaction left that to this commit
}

BOOL CConfigurationTree::SaveConfiguration() {
  HANDLE lock = EngineStartedMutex;
  if (lock != nullptr) {
    // A shutdown holds the lock to the end of the process: no save after
    // it has begun. Another save only holds it for its own length, and this
    // one waits its turn, then writes what memory holds by then, unless a
    // save that began after this one was asked for has written it already.
    if (shutdown_begun_.load()) return FALSE;
    const unsigned long long asked = ++saves_asked_;
    const DWORD wait_ms = SaveTurnWaitMs;
    if (WaitForSingleObject(lock, wait_ms) != WAIT_OBJECT_0) {
      if (!shutdown_begun_.load()) {
        LogEngineEvent(EVENTLOG_WARNING_TYPE,
                       cstr::Format("The configuration was not saved: another save held the "
                                    "registry store for more than %lu s",
                                    static_cast<unsigned long>(wait_ms / 1000)));
      }
      return FALSE;
    }
    if (shutdown_begun_.load()) {
      ReleaseMutex(lock);
      return FALSE;
    }
    if (saves_covered_ >= asked) {
      const BOOL result = covered_save_ok_ ? TRUE : FALSE;
      ReleaseMutex(lock);
      return result;
    }
  }
  // Taken before any section is read: every save asked for up to here is
  // answered by what this one writes.
  const unsigned long long covers = saves_asked_.load();
  bool failed = false;
  bool stored = false;  // by this save's own commit, not an enclosing one
  {
    // Each owner writes its sections under its own lock into a private
    // copy of the store, and only what changed goes into the store, in one
    // transaction taken with no owner's lock held: no writer that holds an
    // owner's lock waits for the save, and the save waits for no owner
    // while it holds the store. A process that dies during the save leaves
    // the previous configuration whole. A step that throws ends the save,
    // and the sections written before it are kept.
    const LONG error = trovane::platform::WriteRegistryStaged(
        [&] {
          try {
            owners_.SaveConfigurationSections();
          } catch (...) {
            failed = true;
          }
        },
        &stored);
    if (error != ERROR_SUCCESS) failed = true;
  }
  if (lock != nullptr) {
    saves_covered_ = covers;
    covered_save_ok_ = !failed;
    ReleaseMutex(lock);
  }
  if (stored && !failed) CheckpointConfiguration();
  if (failed) {
    try {
      engine_.NotifyAlert(kSaveFailedCaption, kSaveFailedText);
    } catch (...) {
    }
  }
  return failed ? FALSE : TRUE;
}

void CConfigurationTree::CheckpointConfiguration() {
  const LONG error = trovane::platform::CheckpointRegistryStore();
  if (error == ERROR_SUCCESS) return;
  // Nothing is lost yet, but a backup of registry.db alone, or a lost log,
  // would lose the newest settings: the administrator has to know.
  const std::string path = trovane::platform::RegistryStorePath();
  LogEngineEvent(EVENTLOG_WARNING_TYPE,
                 cstr::Format("The registry store could not copy its log into %s (error %ld): "
                              "%s-wal still holds committed settings and belongs with it",
                              path.c_str(), static_cast<long>(error), path.c_str()));
}

std::vector<CConfigurationTree::ConfiguredRight> CConfigurationTree::ConfiguredRights() {
  return {
      {&engine_.DefaultAccessRights, "DefaultRights\\Access", 0, 32116},
      {&engine_.DefaultStartStopRights, "DefaultRights\\StartStop", 1, 32117},
      {&engine_.DefaultEditRights, "DefaultRights\\Edit", 2, 32118},
      {&engine_.UserAddRights, "SystemRights\\UserAdd", 3, 32119},
      {&engine_.ServiceAddRights, "SystemRights\\ServiceAdd", 4, 32120},
      {&engine_.ActivityMonitorRights, "SystemRights\\ActivityMonitor", 5, 32121},
      {&engine_.ActivityControlRights, "SystemRights\\ActivityControl", 6, 32122},
      {&engine_.PolicyEditRights, "SystemRights\\PolicyEdit", 7, 32123},
      {&engine_.DialerEditRights, "SystemRights\\DialerEdit", 8, 32124},
      {&engine_.CacheManagementRights, "SystemRights\\CacheManagement", 9, 32125},
      {&engine_.ShutdownRights, "SystemRights\\Shutdown", 10, 32126},
      {&engine_.SchedulerRights, "SystemRights\\Scheduler", 12, 32128},
  };
}

void CConfigurationTree::LoadConfigurationSections() {
  try {
    // The installation's choice acts on one load only.
    const int install = GetRegInt(kSetup, "InstallProxies", 0);
    if (install != 0) WriteRegInt(kSetup, "InstallProxies", 0);

    owners_.LoadHistorySettings();
    owners_.LoadDialerSettings();
    owners_.LoadSchedulerSettings();
    engine_.UserDatabase.LoadFromRegistry("UserDatabase");
    owners_.LoadCacheSettings();
    engine_.Locations.LoadFromRegistry("Locations");

    // Only assumptions of existing users are kept. The pairs are read
    // first and checked under the user database's lock alone, so that the
    // assumption table's lock is never held while another is taken.
    std::vector<std::pair<std::string, std::string>> assumptions;
    for (const std::string& computer : ValueNames(kAssumptions)) {
      if (computer.size() > kMaxAssumptionNameLength) continue;
      std::string user = GetRegString(kAssumptions, computer.c_str(), "");
      if (!user.empty()) assumptions.emplace_back(computer, std::move(user));
    }
    {
      CScopedLock lock(engine_.UserDatabase);
      std::erase_if(assumptions, [this](const auto& pair) {
        return engine_.FindUser(pair.second, FALSE) == nullptr;
      });
    }
    {
      CScopedLock lock(engine_.DHCPAssumptions);
      engine_.DHCPAssumptions.RemoveAll();
      for (const auto& [computer, user] : assumptions)
        engine_.DHCPAssumptions.SetAt(computer, user);
    }

    // A right whose section was never written (a fresh installation's,
    // made by the start-up and not yet saved) keeps what it has: loaded
    // from nothing it would come back empty, and a reload would shut every
    // console and client out until a restart.
    for (const ConfiguredRight& r : ConfiguredRights()) {
      if (RegSectionExists(r.section)) r.right->LoadFromRegistry(r.section);
    }
    engine_.DownstreamSOCKSConnectTimeout =
        GetRegInt(kSettings, "DownstreamSOCKSConnectTimeout", kDefaultSOCKSConnectTimeoutMs);
    engine_.AutoSaveChanges = GetRegInt(kSettings, "AutoSaveChanges", 0);

    engine_.ServiceManager.LoadFromRegistry("Services");
    if (install != 0) {
      InstallDefaultServices();
      engine_.ServiceManager.SaveToRegistry("Services");
    }
    owners_.LoadLeases();
    engine_.RedirectPrivateIP = GetRegInt(kSettings, "RedirectPrivateIP", 0);
    // Stored by the administration command; without this load a restart
    // would forget what it stored.
    engine_.ConsumerOptions.LoadFromRegistry("ConsumerOptions");
  } catch (...) {
    // The engine starts with what it has.
  }
}

void CConfigurationTree::SaveConfigurationSections() {
  owners_.SaveHistorySettings();
  Require(owners_.SaveDialerSettings(), "the dialer's settings");
  Require(owners_.SaveSchedulerSettings(), "the scheduler's settings");
  engine_.Locations.SaveToRegistry("Locations");
  {
    // Inside the save's transaction: no reader sees the section missing.
    DeleteRegTree(kAssumptions);
    CScopedLock lock(engine_.DHCPAssumptions);
    for (auto& [computer, user] : engine_.DHCPAssumptions) {
      Require(WriteRegString(kAssumptions, computer.c_str(), user.c_str()), "an assumption");
    }
  }
  Require(engine_.UserDatabase.SaveToRegistry("UserDatabase"), "the user database");
  Require(owners_.SaveCacheSettings(), "the cache's settings");
  Require(engine_.ServiceManager.SaveToRegistry("Services"), "the services");
  for (const ConfiguredRight& r : ConfiguredRights()) r.right->SaveToRegistry(r.section);
  Require(WriteRegInt(kSettings, "AutoSaveChanges", engine_.AutoSaveChanges),
          "AutoSaveChanges");
  Require(WriteRegInt(kSettings, "DownstreamSOCKSConnectTimeout",
                      engine_.DownstreamSOCKSConnectTimeout),
          "DownstreamSOCKSConnectTimeout");
  owners_.SaveLeases();
  // Written by a whole save too, so that a change the administrators made
  // without "AutoSaveChanges" is kept by their save command.
  Require(engine_.ConsumerOptions.SaveToRegistry("ConsumerOptions"), "ConsumerOptions");
}

void CConfigurationTree::EnsureDefaultRights() {
  for (const ConfiguredRight& r : ConfiguredRights()) {
    // A right that has a description was configured: its recipients, even
    // none, are what the administrators chose.
    if (!r.right->Description.empty()) continue;
    r.right->SetDescription(r.type, r.text_id);
    if (r.right == &engine_.DefaultAccessRights) {
      r.right->AddRecipient(std::make_unique<CRecipient>());
    } else {
      r.right->AddUserRecipient("Administrators");
    }
  }
}

void CConfigurationTree::InstallDefaultServices() {
  // Creates one service with its class's defaults, `configure` sets what
  // every service has, and `class_values`, when given, writes the values
  // of the service's own class into its section, from which the service
  // then loads them: each class reads its own values in its own registry
  // form, so nothing here needs to know the class.
  auto install = [this](const char* class_name, const std::function<void(CService&)>& configure,
                        const std::function<void(const std::string&)>& class_values = nullptr) {
    std::unique_ptr<CService> service = NewService(class_name);
    if (!service) return;  // not part of this program: nothing is made
    // What the constructor leaves empty would otherwise be saved empty, and
    // an empty text is a setting of its own, not the default.
    service->SetClassDefaults();
    if (configure) configure(*service);
    // An administrator's service of that name stays as it is.
    if (engine_.ServiceManager.Find(service->GetName()) != nullptr) return;
    if (class_values) {
      const std::string section = ServiceSection(service->GetName());
      trovane::platform::RegistryTransaction transaction;
      DeleteRegTree(section.c_str());
      service->SaveSettings(section);
      class_values(section);
      service->LoadSettings(section);
      if (transaction.Commit() != ERROR_SUCCESS) return;
    }
    engine_.ServiceManager.Add(service.release());
  };

  if (SetupInt("InstallFTP")) {
    install("CFTPService", [](CService& s) {
      PassNonProxyRequestsTo(s, "InternalFTPServer", "InternalFTPPort", 21);
      s.PortNumber = SetupInt("FTPProxyPort", 21);
    });
  }
  if (SetupInt("InstallPOP3")) {
    install("CPOP3Service", [](CService& s) {
      PassNonProxyRequestsTo(s, "InternalPOP3Server", "InternalPOP3Port", 110);
    });
  }
  if (SetupInt("InstallRealAudio")) install("CRealAudioService", nullptr);
  if (SetupInt("InstallSOCKS")) install("CSOCKSService", nullptr);
  if (SetupInt("InstallTelnet")) install("CTelnetService", nullptr);
  if (SetupInt("InstallVDOLive")) install("CVDOLiveService", nullptr);
  if (SetupInt("InstallWWW")) {
    install("CWWWService", [](CService& s) {
      PassNonProxyRequestsTo(s, "InternalWWWServer", "InternalWWWPort", 80);
      s.PortNumber = SetupInt("WWWProxyPort", 80);
    });
  }

  // The mappings listen on their fixed ports whatever port the target uses.
  struct Mapping {
    const char* server_value;
    const char* port_value;
    int port;
    const char* name;
    const char* description;
  };
  const Mapping smtp{"SMTPServer", nullptr, 25, "SMTP Mapping", "Enables sending Internet mail"};
  const Mapping others[] = {
      {"IRCServer", "IRCPort", 6667, "IRC Mapping", "Enables access to IRC network"},
      {"NewsServer", "NewsPort", 119, "News (NNTP) Mapping", "Enables access to Internet News"},
      {"IMAP4Server", "IMAP4Port", 143, "IMAP4 Mapping",
       "Enables access to Mail using IMAP4 Protocol"},
  };
  auto name_mapping = [](const Mapping& m) {
    return [&m](CService& s) {
      s.SetName(m.name);
      s.SetDescription(m.description);
      s.PortNumber = m.port;
    };
  };
  const std::string smtp_server = SetupString(smtp.server_value);
  if (!smtp_server.empty()) {
    const std::string internal = SetupString("InternalSMTPServer");
    install("CTCPMappingService", name_mapping(smtp), [&](const std::string& section) {
      if (internal.empty()) {
        WriteMappings(section, {smtp_server, 25}, {});
      } else {
        // The internal mail server itself goes out to the Internet's; every
        // other client reaches the internal one.
        WriteMappings(section, {internal, SetupInt("InternalSMTPPort", 25)},
                      {{{smtp_server, 25}, internal}});
      }
    });
  }
  for (const Mapping& m : others) {
    const std::string server = SetupString(m.server_value);
    if (server.empty()) continue;
    install("CTCPMappingService", name_mapping(m), [&](const std::string& section) {
      WriteMappings(section, {server, SetupInt(m.port_value, m.port)}, {});
    });
  }

  if (SetupInt("InstallXDMA")) install("CXDMAService", nullptr);
  if (SetupInt("InstallLogServer")) {
    install(
        "CWWWService",
        [](CService& s) {
          s.SetName("Logfile Server");
          s.SetDescription("WWW Server for viewing log files");
          s.NonProxyRequestAction = non_proxy_action::kLocalServer;
          s.PortNumber = 8010;
        },
        [](const std::string& section) {
          Require(WriteRegString(section.c_str(), "DefaultFilename", "index.htm"),
                  "DefaultFilename");
          Require(WriteRegInt(section.c_str(), "AllowDirectoryBrowsing", 1),
                  "AllowDirectoryBrowsing");
        });
  }
}

void CTrovaneEngine::OpenDebugLog() {
  std::lock_guard<std::mutex> lock(DebugLogMutex);
  if (DebugLogFile) {
    try {
      DebugLogFile->Close();
    } catch (...) {
    }
    DebugLogFile.reset();
  }
  if (!ConsumerOptions.EnableDebugLogging) return;
  auto file = std::make_unique<CFile>();
  if (!file->Open("Debug.log", CFile::modeReadWrite | CFile::modeCreate | CFile::modeNoTruncate)) {
    ConsumerOptions.EnableDebugLogging = 0;
    return;
  }
  try {
    file->SeekToEnd();
  } catch (...) {
    ConsumerOptions.EnableDebugLogging = 0;
    return;
  }
  DebugLogFile = std::move(file);
}
