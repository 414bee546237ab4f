// CScheduleEvent and CScheduleEventAction: one timed event of the scheduler
// (once at a date and minute, or every month, week, day or hour at a given
// minute) and its ordered administrative actions.
//
// Actions reach the other parts of the gateway only through what the engine
// owns: its service manager, user database, machine table and history
// table, the installed dialer link and the installed cache purge step. A
// CScheduleActionHost carries them out, so that tests can watch the actions
// without a running gateway.
//
// Threads: an action runs on the scheduler thread, or on an administration
// session's thread for a forced event, always on a copy of its event made
// under the schedule's lock and run after it is let go; DoEvent holds the
// copy's action array lock throughout, and each action takes the lock of
// the table it walks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/lockable_containers.h"
#include "platform/classlib/date_time.h"
#include "platform/classlib/runtime_class.h"

// Action kinds.
namespace schedule_action {
inline constexpr int kNone = 0;
inline constexpr int kServiceStop = 1;
inline constexpr int kServiceStart = 2;
inline constexpr int kServiceStopAll = 3;
inline constexpr int kServiceStartAll = 4;
inline constexpr int kDialProfile = 5;
inline constexpr int kHangUpProfile = 6;
inline constexpr int kLogFileRollOver = 7;
inline constexpr int kAuditFilesRollOver = 8;
inline constexpr int kAccountsExport = 9;
inline constexpr int kAccountsReset = 10;
inline constexpr int kAccountsResetAll = 11;
inline constexpr int kCachePurge = 12;
inline constexpr int kSessionsTerminateAll = 13;
inline constexpr int kCommandLineExecute = 14;
inline constexpr int kHistoryPurge = 15;
}  // namespace schedule_action

// Where an action's effects land. The default does them on the process's
// engine; a throw is caught by the action and logged.
class CScheduleActionHost {
 public:
  virtual ~CScheduleActionHost() = default;
  virtual void StopService(const std::string& name);
  virtual void StartService(const std::string& name);
  // Every service but the remote-control service, so that administrators
  // stay connected.
  virtual void StopAllServices();
  virtual void StartAllServices();
  virtual void DialProfile(const std::string& profile, BOOL dial);
  // Every service's log, the dialer's; the scheduler's own is the caller's.
  virtual void RollOverLogFiles();
  virtual void RollOverAuditFiles();
  virtual void ExportAccounts(const std::string& file_name, BOOL append);
  // One user (nothing for a group or a name that is missing), or all.
  virtual void ResetAccount(const std::string& name);
  virtual void ResetAllAccounts();
  virtual void PurgeCache();
  virtual void TerminateAllSessions();
  // FALSE when the program could not be started.
  virtual BOOL RunProgram(const std::vector<std::string>& argv);
  virtual void PurgeHistory();
  // A line of the scheduler log at `level` (the scheduler's).
  virtual void Log(int level, const std::string& text);
  // The scheduler's own log reopened.
  virtual void ReopenSchedulerLog();
};

// The scheduler's log, which actions write to and the roll-over reopens;
// the scheduler installs itself.
class CScheduleLog {
 public:
  virtual ~CScheduleLog() = default;
  virtual void Log(int level, const std::string& text) = 0;
  virtual void OpenLogFile() = 0;
};
void SetScheduleLog(CScheduleLog* log);
// Installs `log` when none is installed (the first scheduler made is the
// process's); TRUE when it was installed. Uninstall removes it only while
// it is the one installed.
BOOL InstallScheduleLog(CScheduleLog* log);
void UninstallScheduleLog(CScheduleLog* log);

// The host actions use: the installed one, or the engine's. Never null.
CScheduleActionHost& ScheduleActionHost();
// Installs `host` (nullptr: the engine's). Tests and the scheduler.
void SetScheduleActionHost(CScheduleActionHost* host);

// The command line split into arguments as a POSIX shell would split words
// (blanks separate; single quotes, double quotes and backslashes quote),
// without expanding anything. FALSE for an unterminated quote.
BOOL SplitCommandLine(const std::string& line, std::vector<std::string>& argv);

// The folder the export writes into and the file it writes, or "" when
// `name` is not a plain file name (empty, "." or "..", or holding a slash).
std::string ExportFilePath(const std::string& name);

class CScheduleEventAction : public CObject {
  DECLARE_SERIAL(CScheduleEventAction)

 public:
  CScheduleEventAction() = default;

  void Serialize(CArchive& ar) override;
  virtual void SaveToRegistry(const std::string& section);
  virtual void LoadFromRegistry(const std::string& section);

  // Carries the action out; every failure is caught and logged.
  void DoAction();

  int EventAction = 0;
  std::string EventData;
  BOOL BOOLData = 0;
};

class CScheduleEvent : public CObject {
  DECLARE_SERIAL(CScheduleEvent)

 public:
  // The highest action index a registry sub-key may name.
  static constexpr unsigned kMaxActionIndex = 1000;

  CScheduleEvent();
  ~CScheduleEvent() override;

  void Serialize(CArchive& ar) override;
  virtual void SaveToRegistry(const std::string& section);
  virtual void LoadFromRegistry(const std::string& section);

  // Whether the event fires in the minute of `t` (its seconds are ignored).
  BOOL IsDue(const COleDateTime& t) const;
  // A copy of the event and its actions (empty action slots stay empty),
  // taken under the action array's lock, for running or saving without
  // the schedule's lock.
  std::unique_ptr<CScheduleEvent> Copy();
  void DoEvent();
  void AddAction(CScheduleEventAction* action);
  void TrashAllActions();

  DWORD ID = 0;
  BOOL Enabled = 1;
  std::string Description;
  BOOL Every = 1;
  int EveryWhat = 0;
  int DayOfMonth = 1;
  int DayOfWeek = 1;
  COleDateTime AtTime;
  CLockableArray Actions;
};
