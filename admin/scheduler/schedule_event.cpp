#include "admin/scheduler/schedule_event.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "engine/dialer_link.h"
#include "engine/history_database.h"
#include "engine/scheduler_link.h"
#include "engine/service.h"
#include "engine/service_manager.h"
#include "engine/trovane_engine.h"
#include "foundation/local_time.h"
#include "foundation/registry_helpers.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/text.h"
#include "platform/os/directory.h"
#include "platform/os/file.h"
#include "platform/os/home.h"
#include "platform/os/program_launch.h"
#include "platform/os/registry.h"
#include "platform/os/registry_key.h"
#include "policy/user.h"

IMPLEMENT_SERIAL(CScheduleEventAction, CObject, 1)
IMPLEMENT_SERIAL(CScheduleEvent, CObject, 1)

namespace {

constexpr int kErrorLevel = 16;
constexpr std::size_t kMaxKeyName = 512;

std::atomic<CScheduleActionHost*> installed_host{nullptr};
std::atomic<CScheduleLog*> installed_log{nullptr};

std::vector<std::string> SubKeyNames(const std::string& section) {
  std::vector<std::string> names;
  trovane::platform::RegistryKey app(OpenAppKey());
  if (!app) return names;
  trovane::platform::RegistryKey key = app.OpenSubKey(section.c_str(), KEY_READ);
  if (!key) return names;
  for (const std::string& name : key.SubKeys()) {
    if (name.size() <= kMaxKeyName) names.push_back(name);
  }
  return names;
}

// A field of the export file: tabs and line breaks would shift the columns
// or start a false line, so each becomes a blank.
std::string ExportField(std::string text) {
  for (char& c : text) {
    if (c == '\t' || c == '\r' || c == '\n') c = ' ';
  }
  return text;
}

void ResetUser(CUser& user) {
  user.ClientSendTraffic = 0;
  user.ClientRecvTraffic = 0;
  user.NonClientSendTraffic = 0;
  user.NonClientRecvTraffic = 0;
  user.TimeOnLine = 0;
  user.OpeningBalance = user.ClosingBalance;
  user.UpdateBalance();
  user.SaveAccounting("UserDatabase\\" + user.Name);
}

const char* ActionExceptionName(int kind) {
  switch (kind) {
    case schedule_action::kServiceStopAll: return "TK_ACTION_SERVICE_STOPALL";
    case schedule_action::kServiceStartAll: return "TK_ACTION_SERVICE_STARTALL";
    case schedule_action::kDialProfile: return "TK_ACTION_DIALER_DIALPROFILE";
    case schedule_action::kHangUpProfile: return "TK_ACTION_DIALER_HANGUPPROFILE";
    case schedule_action::kLogFileRollOver: return "TK_ACTION_LOGFILE_ROLLOVER";
    case schedule_action::kAuditFilesRollOver: return "TK_ACTION_AUDITFILES_ROLLOVER";
    case schedule_action::kAccountsResetAll: return "TK_ACTION_ACCOUNTS_RESETALL";
    default: return nullptr;
  }
}

}  // namespace

// ---- the engine's host ----

CScheduleActionHost& ScheduleActionHost() {
  static CScheduleActionHost* engine_host = new CScheduleActionHost;
  CScheduleActionHost* host = installed_host.load();
  return host != nullptr ? *host : *engine_host;
}

void SetScheduleActionHost(CScheduleActionHost* host) { installed_host.store(host); }

// The service manager's change path: without the map's lock, which a UDP
// service's thread takes while the stop or start waits for it.
void CScheduleActionHost::StopService(const std::string& name) {
  GetEngine().ServiceManager.StartStop(name, FALSE);
}

void CScheduleActionHost::StartService(const std::string& name) {
  GetEngine().ServiceManager.StartStop(name, TRUE);
}

void CScheduleActionHost::StopAllServices() {
  GetEngine().ServiceManager.ForEachService([](CService& service) {
    if (service.ServiceKind != service_kind::kRemoteControl) service.Stop();
  });
}

void CScheduleActionHost::StartAllServices() {
  GetEngine().ServiceManager.ForEachService([](CService& service) { service.Start(); });
}

void CScheduleActionHost::DialProfile(const std::string& profile, BOOL dial) {
  DialerLink().PostDialerCommand(profile, dial);
}

void CScheduleActionHost::RollOverLogFiles() {
  CServiceManager& services = GetEngine().ServiceManager;
  {
    CScopedLock lock(services);
    for (auto& [name, object] : services) {
      if (auto* service = dynamic_cast<CService*>(object)) service->OpenLogFile();
    }
  }
  ReopenSchedulerLog();
  DialerLink().OpenLogFile();
}

void CScheduleActionHost::RollOverAuditFiles() {
  CGroupMemberDatabase& users = GetEngine().UserDatabase;
  CScopedLock lock(users);
  for (auto& [name, object] : users) {
    if (auto* user = dynamic_cast<CUser*>(object)) user->OpenAuditFile();
  }
}

void CScheduleActionHost::ExportAccounts(const std::string& file_name, BOOL append) {
  const std::string path = ExportFilePath(file_name);
  if (path.empty()) {
    throw std::runtime_error("not a file name of the Export folder");
  }
  CreateDirectory((trovane::platform::HomeFolder() + "/Export").c_str(), nullptr);
  CFile file;
  UINT flags = CFile::modeReadWrite | CFile::modeCreate;
  if (append) flags |= CFile::modeNoTruncate;
  if (!file.Open(path, flags)) throw std::runtime_error("cannot open the export file");
  const bool empty = file.SeekToEnd() == 0;
  auto write = [&file](const std::string& text) {
    file.Write(text.data(), static_cast<UINT>(text.size()));
  };
  const std::string stamp = GetLocalNow().Format("%c");
  if (!append || empty) {
    write("Timestamp\tUsername\tReal Name\tClient Send (b)\tClient Recv (b)\tServer Send "
          "(b)\tServer Recv (b)\tTime (s)\tOpening\tClosing\r\n");
  }
  CGroupMemberDatabase& users = GetEngine().UserDatabase;
  try {
    CScopedLock lock(users);
    for (auto& [name, object] : users) {
      auto* user = dynamic_cast<CUser*>(object);
      if (user == nullptr) continue;
      write(cstr::Format("%s\t%s\t%s\t%u\t%u\t%u\t%u\t%u\t%s\t%s\r\n", ExportField(stamp).c_str(),
                           ExportField(user->Name).c_str(), ExportField(user->RealName).c_str(),
                           user->ClientSendTraffic, user->ClientRecvTraffic,
                           user->NonClientSendTraffic, user->NonClientRecvTraffic,
                           user->TimeOnLine, user->OpeningBalance.Format().c_str(),
                           user->ClosingBalance.Format().c_str()));
    }
  } catch (...) {
    Log(kErrorLevel, "Caught exception while writing the user accounts export " + file_name);
  }
}

// The registry's write transaction, then the user database's lock, as the
// database's own saves take them: every account reset is one write step, so
// a reset of many users neither waits once per user nor leaves half of
// them reset in the store.
void CScheduleActionHost::ResetAccount(const std::string& name) {
  CTrovaneEngine& engine = GetEngine();
  trovane::platform::RegistryTransaction transaction;
  {
    CScopedLock lock(engine.UserDatabase);
    auto* user = dynamic_cast<CUser*>(engine.UserDatabase.FindUser(name, FALSE));
    if (user == nullptr) return;
    ResetUser(*user);
  }
  if (transaction.Commit() != ERROR_SUCCESS) throw std::runtime_error("accounts not stored");
}

void CScheduleActionHost::ResetAllAccounts() {
  CGroupMemberDatabase& users = GetEngine().UserDatabase;
  trovane::platform::RegistryTransaction transaction;
  {
    CScopedLock lock(users);
    for (auto& [name, object] : users) {
      if (auto* user = dynamic_cast<CUser*>(object)) ResetUser(*user);
    }
  }
  if (transaction.Commit() != ERROR_SUCCESS) throw std::runtime_error("accounts not stored");
}

void CScheduleActionHost::PurgeCache() { StartCachePurge(); }

void CScheduleActionHost::TerminateAllSessions() { GetEngine().Machines().RemoveAll(); }

BOOL CScheduleActionHost::RunProgram(const std::vector<std::string>& argv) {
  return trovane::platform::LaunchDetachedProgram(argv) > 0 ? TRUE : FALSE;
}

void CScheduleActionHost::PurgeHistory() { GetEngine().HistoryDatabase().Purge(); }

void CScheduleActionHost::Log(int level, const std::string& text) {
  if (CScheduleLog* log = installed_log.load()) log->Log(level, text);
}

void CScheduleActionHost::ReopenSchedulerLog() {
  if (CScheduleLog* log = installed_log.load()) log->OpenLogFile();
}

void SetScheduleLog(CScheduleLog* log) { installed_log.store(log); }

BOOL InstallScheduleLog(CScheduleLog* log) {
  CScheduleLog* none = nullptr;
  return installed_log.compare_exchange_strong(none, log) ? TRUE : FALSE;
}

void UninstallScheduleLog(CScheduleLog* log) {
  CScheduleLog* expected = log;
  installed_log.compare_exchange_strong(expected, nullptr);
}

// ---- helpers ----

BOOL SplitCommandLine(const std::string& line, std::vector<std::string>& argv) {
  argv.clear();
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (in_word) argv.push_back(word);
      word.clear();
      in_word = false;
    } else if (c == '\'') {
      const std::size_t end = line.find('\'', i + 1);
      if (end == std::string::npos) return FALSE;
      word += line.substr(i + 1, end - i - 1);
      i = end;
      in_word = true;
    } else if (c == '"') {
      std::size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        if (line[j] == '\\' && j + 1 < line.size() &&
            (line[j + 1] == '"' || line[j + 1] == '\\')) {
          ++j;
        }
        word += line[j];
      }
      if (j >= line.size()) return FALSE;
      i = j;
      in_word = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      in_word = true;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) argv.push_back(word);
  return TRUE;
}

std::string ExportFilePath(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
      name.find('\\') != std::string::npos || name.find('\0') != std::string::npos) {
    return "";
  }
  return trovane::platform::HomeFolder() + "/Export/" + name;
}

// ---- CScheduleEventAction ----

void CScheduleEventAction::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar << static_cast<UINT>(EventAction) << EventData << static_cast<UINT>(BOOLData);
  } else {
    UINT action = 0;
    UINT flag = 0;
    ar >> action >> EventData >> flag;
    EventAction = static_cast<int>(action);
    BOOLData = static_cast<BOOL>(flag);
  }
}

void CScheduleEventAction::SaveToRegistry(const std::string& section) {
  WriteRegInt(section.c_str(), "EventAction", EventAction);
  WriteRegString(section.c_str(), "EventData", EventData.c_str());
  WriteRegInt(section.c_str(), "BOOLData", BOOLData);
}

void CScheduleEventAction::LoadFromRegistry(const std::string& section) {
  EventAction = GetRegInt(section.c_str(), "EventAction", 0);
  EventData = GetRegString(section.c_str(), "EventData", "");
  BOOLData = GetRegInt(section.c_str(), "BOOLData", 0);
}

void CScheduleEventAction::DoAction() {
  CScheduleActionHost& host = ScheduleActionHost();
  try {
    switch (EventAction) {
      case schedule_action::kServiceStop: host.StopService(EventData); break;
      case schedule_action::kServiceStart: host.StartService(EventData); break;
      case schedule_action::kServiceStopAll: host.StopAllServices(); break;
      case schedule_action::kServiceStartAll: host.StartAllServices(); break;
      case schedule_action::kDialProfile: host.DialProfile(EventData, TRUE); break;
      case schedule_action::kHangUpProfile: host.DialProfile(EventData, FALSE); break;
      case schedule_action::kLogFileRollOver: host.RollOverLogFiles(); break;
      case schedule_action::kAuditFilesRollOver: host.RollOverAuditFiles(); break;
      case schedule_action::kAccountsExport: host.ExportAccounts(EventData, BOOLData); break;
      case schedule_action::kAccountsReset: host.ResetAccount(EventData); break;
      case schedule_action::kAccountsResetAll: host.ResetAllAccounts(); break;
      case schedule_action::kCachePurge: host.PurgeCache(); break;
      case schedule_action::kSessionsTerminateAll: host.TerminateAllSessions(); break;
      case schedule_action::kCommandLineExecute: {
        std::vector<std::string> argv;
        if (!SplitCommandLine(EventData, argv) || argv.empty()) {
          host.Log(kErrorLevel, "Cannot run the command line \"" + EventData +
                                    "\": it is empty or a quote is not closed");
          break;
        }
        if (host.RunProgram(argv)) {
          host.Log(2, "Command run: " + EventData);
        } else {
          host.Log(kErrorLevel, "Cannot run the command line \"" + EventData + "\": " +
                                    std::strerror(errno));
        }
        break;
      }
      case schedule_action::kHistoryPurge: host.PurgeHistory(); break;
      default: break;
    }
  } catch (...) {
    if (EventAction == schedule_action::kAccountsReset) {
      host.Log(kErrorLevel, "Caught exception in DoAction TK_ACTION_ACCOUNTS_RESET " + EventData);
    } else if (const char* name = ActionExceptionName(EventAction)) {
      host.Log(kErrorLevel, std::string("Caught exception in DoAction ") + name);
    } else {
      host.Log(kErrorLevel,
               cstr::Format("Caught exception in CScheduleEventAction::DoAction %u",
                            static_cast<unsigned>(EventAction)));
    }
  }
}

// ---- CScheduleEvent ----

CScheduleEvent::CScheduleEvent()
    : Actions(RUNTIME_CLASS(CScheduleEventAction)) {
  AtTime = GetLocalNow();
}

CScheduleEvent::~CScheduleEvent() { TrashAllActions(); }

void CScheduleEvent::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar << static_cast<UINT>(ID) << static_cast<UINT>(Enabled) << Description
       << static_cast<UINT>(Every) << static_cast<UINT>(EveryWhat)
       << static_cast<UINT>(DayOfMonth) << static_cast<UINT>(DayOfWeek);
    ar << AtTime;
    CScopedLock lock(Actions);
    Actions.Serialize(ar);
  } else {
    UINT id = 0, enabled = 0, every = 0, every_what = 0, day_of_month = 0, day_of_week = 0;
    ar >> id >> enabled >> Description >> every >> every_what >> day_of_month >> day_of_week;
    ID = id;
    Enabled = static_cast<BOOL>(enabled);
    Every = static_cast<BOOL>(every);
    EveryWhat = static_cast<int>(every_what);
    DayOfMonth = static_cast<int>(day_of_month);
    DayOfWeek = static_cast<int>(day_of_week);
    ar >> AtTime;
    TrashAllActions();
    CScopedLock lock(Actions);
    Actions.Serialize(ar);
  }
}

void CScheduleEvent::SaveToRegistry(const std::string& section) {
  DeleteRegTree(section.c_str());
  const char* s = section.c_str();
  WriteRegInt(s, "ID", static_cast<int>(ID));
  WriteRegString(s, "Description", Description.c_str());
  WriteRegInt(s, "Enabled", Enabled);
  WriteRegInt(s, "Every", Every);
  WriteRegInt(s, "EveryWhat", EveryWhat);
  WriteRegInt(s, "DayOfMonth", DayOfMonth);
  WriteRegInt(s, "DayOfWeek", DayOfWeek);
  WriteRegDouble(s, "AtTime", AtTime.m_dt);
  CScopedLock lock(Actions);
  for (INT_PTR i = 0; i < Actions.GetSize(); ++i) {
    if (auto* action = dynamic_cast<CScheduleEventAction*>(Actions.GetAt(i))) {
      action->SaveToRegistry(cstr::Format("%s\\Action%u", s, static_cast<unsigned>(i)));
    }
  }
}

void CScheduleEvent::LoadFromRegistry(const std::string& section) {
  const char* s = section.c_str();
  ID = static_cast<DWORD>(GetRegInt(s, "ID", 0));
  Description = GetRegString(s, "Description", "");
  Enabled = GetRegInt(s, "Enabled", 1);
  Every = GetRegInt(s, "Every", 0);
  EveryWhat = GetRegInt(s, "EveryWhat", 0);
  DayOfMonth = GetRegInt(s, "DayOfMonth", 0);
  DayOfWeek = GetRegInt(s, "DayOfWeek", 0);
  AtTime = COleDateTime(GetRegDouble(s, "AtTime", 0.0));
  TrashAllActions();
  CScopedLock lock(Actions);
  for (const std::string& name : SubKeyNames(section)) {
    // "Action" and a decimal index no larger than the bound; anything else
    // is not an action of this event.
    if (name.size() <= 6 || name.compare(0, 6, "Action") != 0) continue;
    const std::string digits = name.substr(6);
    if (digits.size() > 4 || digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const unsigned index = static_cast<unsigned>(std::stoul(digits));
    if (index > kMaxActionIndex) continue;
    auto* action = new CScheduleEventAction;
    action->LoadFromRegistry(section + "\\" + name);
    if (static_cast<INT_PTR>(index) >= Actions.GetSize()) Actions.SetSize(index + 1);
    delete Actions.GetAt(index);
    Actions.SetAt(index, action);
  }
}

BOOL CScheduleEvent::IsDue(const COleDateTime& t) const {
  if (!Enabled) return FALSE;
  if (!Every) {
    const COleDateTime minute(t.GetYear(), t.GetMonth(), t.GetDay(), t.GetHour(), t.GetMinute(),
                              0);
    return minute == AtTime ? TRUE : FALSE;
  }
  switch (EveryWhat) {
    case 0:
      if (t.GetDay() != DayOfMonth) return FALSE;
      break;
    case 1:
      if (t.GetDayOfWeek() != DayOfWeek) return FALSE;
      break;
    case 2:
      break;
    case 3:
      return t.GetMinute() == AtTime.GetMinute() ? TRUE : FALSE;
    default:
      // Not a repetition this scheduler knows: never due.
      return FALSE;
  }
  COleDateTime time_of_day;
  time_of_day.SetTime(t.GetHour(), t.GetMinute(), 0);
  return time_of_day == AtTime ? TRUE : FALSE;
}

std::unique_ptr<CScheduleEvent> CScheduleEvent::Copy() {
  auto copy = std::make_unique<CScheduleEvent>();
  copy->ID = ID;
  copy->Enabled = Enabled;
  copy->Description = Description;
  copy->Every = Every;
  copy->EveryWhat = EveryWhat;
  copy->DayOfMonth = DayOfMonth;
  copy->DayOfWeek = DayOfWeek;
  copy->AtTime = AtTime;
  CScopedLock lock(Actions);
  copy->Actions.SetSize(Actions.GetSize());
  for (INT_PTR i = 0; i < Actions.GetSize(); ++i) {
    if (auto* action = dynamic_cast<CScheduleEventAction*>(Actions.GetAt(i))) {
      auto* copied = new CScheduleEventAction;
      copied->EventAction = action->EventAction;
      copied->EventData = action->EventData;
      copied->BOOLData = action->BOOLData;
      copy->Actions.SetAt(i, copied);
    }
  }
  return copy;
}

void CScheduleEvent::DoEvent() {
  CScopedLock lock(Actions);
  try {
    for (INT_PTR i = 0; i < Actions.GetSize(); ++i) {
      if (auto* action = dynamic_cast<CScheduleEventAction*>(Actions.GetAt(i))) action->DoAction();
    }
  } catch (...) {
    ScheduleActionHost().Log(kErrorLevel, "Caught exception in CScheduleEvent::DoEvent");
  }
}

void CScheduleEvent::AddAction(CScheduleEventAction* action) {
  CScopedLock lock(Actions);
  Actions.Add(action);
}

void CScheduleEvent::TrashAllActions() {
  CScopedLock lock(Actions);
  try {
    for (CObject* object : Actions) delete object;
  } catch (...) {
    ScheduleActionHost().Log(kErrorLevel, "Caught exception in CScheduleEvent::TrashAllActions");
  }
  Actions.RemoveAll();
}
