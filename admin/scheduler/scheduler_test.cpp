#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "admin/scheduler/schedule_event.h"
#include "admin/scheduler/scheduler.h"
#include "engine/log_manager.h"
#include "engine/trovane_engine.h"
#include "platform/os/file_ops.h"
#include "foundation/registry_helpers.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/currency.h"
#include "platform/classlib/mem_file.h"
#include "platform/os/home.h"
#include "policy/user.h"
#include "test_support/fake_local_clock.h"
#include "test_support/temp_home.h"
#include "test_support/wait_for.h"

namespace {

using trovane::test_support::WaitFor;

std::string ReadAll(const std::string& path) {
  std::string text;
  trovane::platform::ReadWholeFile(path, text);
  return text;
}

// The log writer, started once for the tests that write real log lines.
void StartLogWriter() {
  static const bool started = GetLogManager().CreateThread() != FALSE;
  ASSERT_TRUE(started);
}

// Records what the actions asked for, in order.
class RecordingHost : public CScheduleActionHost {
 public:
  void StopService(const std::string& n) override { calls.push_back("stop " + n); }
  void StartService(const std::string& n) override { calls.push_back("start " + n); }
  void StopAllServices() override { calls.push_back("stop all"); }
  void StartAllServices() override { calls.push_back("start all"); }
  void DialProfile(const std::string& p, BOOL dial) override {
    calls.push_back((dial ? "dial " : "hang up ") + p);
  }
  void RollOverLogFiles() override { calls.push_back("roll logs"); }
  void RollOverAuditFiles() override { calls.push_back("roll audit"); }
  void ExportAccounts(const std::string& f, BOOL append) override {
    calls.push_back("export " + f + (append ? " append" : " replace"));
  }
  void ResetAccount(const std::string& n) override { calls.push_back("reset " + n); }
  void ResetAllAccounts() override { calls.push_back("reset all"); }
  void PurgeCache() override { calls.push_back("purge cache"); }
  void TerminateAllSessions() override { calls.push_back("end sessions"); }
  BOOL RunProgram(const std::vector<std::string>& argv) override {
    std::string text = "run";
    for (const auto& a : argv) text += " [" + a + "]";
    calls.push_back(text);
    return TRUE;
  }
  void PurgeHistory() override { calls.push_back("purge history"); }
  void Log(int level, const std::string& text) override {
    logs.push_back(std::to_string(level) + " " + text);
  }
  std::vector<std::string> calls;
  std::vector<std::string> logs;
};

class ScheduleTest : public ::testing::Test {
 public:
  static constexpr int kDaily = 2;
  static constexpr int kHourly = 3;

  void SetUp() override {
    SetRegistryRoot("Vorn Software", "Trovane");
    SetScheduleActionHost(&host_);
  }
  void TearDown() override { SetScheduleActionHost(nullptr); }

  static CScheduleEventAction* Action(int kind, const std::string& data = "", BOOL flag = 0) {
    auto* a = new CScheduleEventAction;
    a->EventAction = kind;
    a->EventData = data;
    a->BOOLData = flag;
    return a;
  }
  static COleDateTime Time(int y, int mo, int d, int h, int mi, int s = 0) {
    return COleDateTime(y, mo, d, h, mi, s);
  }
  static COleDateTime TimeOfDay(int h, int mi, int s = 0) {
    COleDateTime t;
    t.SetTime(h, mi, s);
    return t;
  }
  // Adds to `scheduler` an event every day (every_what 2) or every hour (3)
  // at `at` with one action of `kind`.
  static void AddEvent(CScheduler& scheduler, int every_what, const COleDateTime& at, int kind,
                       const std::string& data = "") {
    auto* event = new CScheduleEvent;
    event->Every = 1;
    event->EveryWhat = every_what;
    event->AtTime = at;
    event->AddAction(Action(kind, data));
    scheduler.AddEvent(event);
  }

 protected:
  trovane::test_support::TempHome home_{"trovane-scheduler"};
  RecordingHost host_;
};

struct DueCase {
  const char* what;
  BOOL every;
  int every_what;
  int day_of_month;
  int day_of_week;
  COleDateTime at;
  COleDateTime t;
  bool due;
};

TEST_F(ScheduleTest, EventsAreDueInTheirMinuteAndOnlyThen) {
  // 19 December 2026 is a Saturday; 20 December a Sunday.
  const COleDateTime at1305 = TimeOfDay(13, 5);
  const DueCase cases[] = {
      {"monthly on its day and minute", 1, 0, 19, 0, at1305, Time(2026, 12, 19, 13, 5), true},
      {"monthly any second of the minute", 1, 0, 19, 0, at1305, Time(2026, 12, 19, 13, 5, 59), true},
      {"monthly a minute later", 1, 0, 19, 0, at1305, Time(2026, 12, 19, 13, 6), false},
      {"monthly another day", 1, 0, 19, 0, at1305, Time(2026, 12, 18, 13, 5), false},
      {"weekly Sunday", 1, 1, 0, 1, at1305, Time(2026, 12, 20, 13, 5), true},
      {"weekly not on Saturday", 1, 1, 0, 1, at1305, Time(2026, 12, 19, 13, 5), false},
      {"daily every day", 1, 2, 0, 0, at1305, Time(2027, 3, 2, 13, 5), true},
      {"daily another hour", 1, 2, 0, 0, at1305, Time(2027, 3, 2, 14, 5), false},
      {"daily whose time still has a date", 1, 2, 0, 0, Time(2026, 12, 19, 13, 5),
       Time(2026, 12, 19, 13, 5), false},
      {"hourly whatever the hour", 1, 3, 0, 0, Time(2001, 1, 1, 7, 42), Time(2026, 12, 19, 23, 42),
       true},
      {"hourly another minute", 1, 3, 0, 0, Time(2001, 1, 1, 7, 42), Time(2026, 12, 19, 23, 43),
       false},
      {"once in its minute", 0, 0, 0, 0, Time(2026, 12, 19, 8, 30), Time(2026, 12, 19, 8, 30, 12),
       true},
      {"once the next day", 0, 0, 0, 0, Time(2026, 12, 19, 8, 30), Time(2026, 12, 20, 8, 30), false},
      {"once with seconds never", 0, 0, 0, 0, Time(2026, 12, 19, 8, 30, 5),
       Time(2026, 12, 19, 8, 30, 5), false},
      {"unknown repetition never, even at the zero date", 1, 4, 0, 0, COleDateTime(0.0),
       COleDateTime(0.0), false},
      {"negative repetition never", 1, -1, 0, 0, COleDateTime(0.0), Time(2026, 1, 1, 0, 0), false},
  };
  for (const DueCase& c : cases) {
    CScheduleEvent event;
    event.Every = c.every;
    event.EveryWhat = c.every_what;
    event.DayOfMonth = c.day_of_month;
    event.DayOfWeek = c.day_of_week;
    event.AtTime = c.at;
    EXPECT_EQ(c.due, event.IsDue(c.t) != FALSE) << c.what;
    event.Enabled = 0;
    EXPECT_FALSE(event.IsDue(c.t)) << c.what << " (disabled)";
  }
}

TEST_F(ScheduleTest, EveryActionKindReachesItsEffect) {
  struct Case {
    int kind;
    const char* data;
    BOOL flag;
    const char* call;
  } cases[] = {
      {schedule_action::kNone, "", 0, nullptr},
      {schedule_action::kServiceStop, "WWW Proxy", 0, "stop WWW Proxy"},
      {schedule_action::kServiceStart, "WWW Proxy", 0, "start WWW Proxy"},
      {schedule_action::kServiceStopAll, "", 0, "stop all"},
      {schedule_action::kServiceStartAll, "", 0, "start all"},
      {schedule_action::kDialProfile, "Office", 0, "dial Office"},
      {schedule_action::kHangUpProfile, "Office", 0, "hang up Office"},
      {schedule_action::kLogFileRollOver, "", 0, "roll logs"},
      {schedule_action::kAuditFilesRollOver, "", 0, "roll audit"},
      {schedule_action::kAccountsExport, "accounts.txt", 1, "export accounts.txt append"},
      {schedule_action::kAccountsReset, "bob", 0, "reset bob"},
      {schedule_action::kAccountsResetAll, "", 0, "reset all"},
      {schedule_action::kCachePurge, "", 0, "purge cache"},
      {schedule_action::kSessionsTerminateAll, "", 0, "end sessions"},
      {schedule_action::kCommandLineExecute, "touch 'a b' c;d", 1, "run [touch] [a b] [c;d]"},
      {schedule_action::kHistoryPurge, "", 0, "purge history"},
      {16, "x", 0, nullptr},
      {-3, "x", 0, nullptr},
  };
  for (const Case& c : cases) {
    host_.calls.clear();
    host_.logs.clear();
    std::unique_ptr<CScheduleEventAction> action(Action(c.kind, c.data, c.flag));
    action->DoAction();
    if (c.call == nullptr) {
      EXPECT_TRUE(host_.calls.empty()) << c.kind;
      EXPECT_TRUE(host_.logs.empty()) << c.kind;
    } else {
      EXPECT_EQ(std::vector<std::string>{c.call}, host_.calls) << c.kind;
    }
  }
}

TEST_F(ScheduleTest, CommandLinesSplitWithoutAShell) {
  struct Case {
    const char* line;
    bool ok;
    std::vector<std::string> argv;
  } cases[] = {
      {"prog a  b", true, {"prog", "a", "b"}},
      {"prog \"a b\" 'c d' e\\ f", true, {"prog", "a b", "c d", "e f"}},
      {"prog $(rm -rf x) `id` > out | y", true, {"prog", "$(rm", "-rf", "x)", "`id`", ">", "out", "|", "y"}},
      {"prog \"unclosed", false, {}},
      {"prog 'unclosed", false, {}},
      {"   ", true, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv;
    EXPECT_EQ(c.ok, SplitCommandLine(c.line, argv) != FALSE) << c.line;
    if (c.ok) {
      EXPECT_EQ(c.argv, argv) << c.line;
    }
  }
  // An empty or broken line is logged as an error and runs nothing.
  std::unique_ptr<CScheduleEventAction> action(Action(schedule_action::kCommandLineExecute, "a 'b"));
  action->DoAction();
  EXPECT_TRUE(host_.calls.empty());
  ASSERT_EQ(1u, host_.logs.size());
  EXPECT_EQ(0u, host_.logs[0].rfind("16 Cannot run the command line", 0));
}

TEST_F(ScheduleTest, AProgramRunsWithoutInheritedDescriptorsAndIsLogged) {
  SetScheduleActionHost(nullptr);
  struct LogOnly : CScheduleActionHost {
    void Log(int level, const std::string& text) override {
      std::lock_guard lock(mu);
      logs.push_back(std::to_string(level) + " " + text);
    }
    std::mutex mu;
    std::vector<std::string> logs;
  } host;
  SetScheduleActionHost(&host);
  // A descriptor this process leaves inheritable must not reach the program.
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  const std::string out = home_.path() + "/fds out.txt";
  std::unique_ptr<CScheduleEventAction> action(Action(
      schedule_action::kCommandLineExecute,
      "/bin/sh -c 'exec ls /proc/self/fd > \"$0\"' '" + out + "'", 1));
  action->DoAction();
  ASSERT_TRUE(WaitFor([&] {
    std::ifstream in(out);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    return all.find("2\n") != std::string::npos;
  }));
  std::ifstream in(out);
  std::vector<std::string> listed;
  for (std::string line; std::getline(in, line);) listed.push_back(line);
  for (const std::string& fd : listed) {
    EXPECT_LE(std::stoi(fd), 3) << "inherited descriptor " << fd;
    EXPECT_NE(std::to_string(fds[0]), fd == "3" ? "" : fd);
  }
  close(fds[0]);
  close(fds[1]);
  {
    std::lock_guard lock(host.mu);
    ASSERT_FALSE(host.logs.empty());
    EXPECT_EQ(0u, host.logs[0].rfind("2 Command run: /bin/sh -c", 0)) << host.logs[0];
  }
  // A program that does not exist is an error line, not a crash.
  std::unique_ptr<CScheduleEventAction> missing(
      Action(schedule_action::kCommandLineExecute, "/no/such/program arg"));
  missing->DoAction();
  std::lock_guard lock(host.mu);
  EXPECT_EQ(0u, host.logs.back().rfind("16 Cannot run the command line \"/no/such/program arg\"", 0))
      << host.logs.back();
}

TEST_F(ScheduleTest, AMinuteRunsOnceAndSkippedMinutesAreNotMadeUp) {
  CScheduler scheduler;
  AddEvent(scheduler, kDaily, TimeOfDay(2, 30), schedule_action::kCachePurge);
  AddEvent(scheduler, kDaily, TimeOfDay(3, 10), schedule_action::kHistoryPurge);  // skipped

  // Central European summer time: local time is 120 minutes ahead.
  const LONG summer = -120;
  const LONG winter = -60;
  scheduler.OnTimer(Time(2026, 10, 25, 2, 29, 59), summer);
  EXPECT_TRUE(host_.calls.empty());
  scheduler.OnTimer(Time(2026, 10, 25, 2, 30, 0), summer);
  scheduler.OnTimer(Time(2026, 10, 25, 2, 30, 40), summer);  // a second tick in the same minute
  EXPECT_EQ(std::vector<std::string>{"purge cache"}, host_.calls);
  // Daylight saving time ends: 03:00 becomes 02:00 and 02:30 comes again.
  scheduler.OnTimer(Time(2026, 10, 25, 3, 0), summer);
  scheduler.OnTimer(Time(2026, 10, 25, 2, 30), winter);
  EXPECT_EQ(std::vector<std::string>{"purge cache"}, host_.calls);
  // The clock jumps forward over 03:10: that minute is not made up.
  scheduler.OnTimer(Time(2026, 10, 25, 3, 5), winter);
  scheduler.OnTimer(Time(2026, 10, 25, 3, 20), winter);
  EXPECT_EQ(std::vector<std::string>{"purge cache"}, host_.calls);
  // The next day both run again.
  scheduler.OnTimer(Time(2026, 10, 26, 2, 30), winter);
  scheduler.OnTimer(Time(2026, 10, 26, 3, 10), winter);
  EXPECT_EQ((std::vector<std::string>{"purge cache", "purge cache", "purge history"}),
            host_.calls);
}

// A service stop that does not return until released (a service that never
// answers), or until `hold` has passed.
struct HangingHost : RecordingHost {
  std::promise<void> entered;
  std::shared_future<void> release;
  std::chrono::seconds hold{20};
  void StopService(const std::string&) override {
    entered.set_value();
    release.wait_for(hold);
  }
};

// Runs from `from` at the real pace.
class RunningClock : public trovane::foundation::LocalClock {
 public:
  explicit RunningClock(const COleDateTime& from) : from_(from.m_dt) {
    trovane::foundation::SetLocalClockForTesting(this);
  }
  ~RunningClock() override { trovane::foundation::SetLocalClockForTesting(nullptr); }
  COleDateTime Now() override {
    const std::chrono::duration<double> run = std::chrono::steady_clock::now() - started_;
    COleDateTime now;
    now.m_dt = from_ + run.count() / 86400.0;
    return now;
  }

 private:
  const double from_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// Starts `scheduler` with an event at minute 15 of every hour whose action
// hangs in `host` (the running clock starts three seconds before such a
// minute), and waits until the action holds the thread.
void StartHangingAction(CScheduler& scheduler, HangingHost& host) {
  ScheduleTest::AddEvent(scheduler, ScheduleTest::kHourly, ScheduleTest::TimeOfDay(0, 15),
                         schedule_action::kServiceStop, "Hangs");
  scheduler.StartScheduler();
  ASSERT_EQ(std::future_status::ready,
            host.entered.get_future().wait_for(std::chrono::seconds(10)));
}

// An action that does not return (a service that never answers) holds the
// scheduler thread: a stop waits for that thread only its time limit.
TEST_F(ScheduleTest, AStopGivesUpOnAThreadAnActionHoldsAfterItsTimeLimit) {
  std::promise<void> release;
  HangingHost host;
  host.release = release.get_future().share();
  SetScheduleActionHost(&host);
  RunningClock clock(Time(2026, 3, 2, 10, 14, 57));
  {
    CScheduler scheduler;
    StartHangingAction(scheduler, host);
    const auto started = std::chrono::steady_clock::now();
    scheduler.StopScheduler(300);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
    // The action ends at last; the scheduler's end waits for its thread.
    release.set_value();
  }
  SetScheduleActionHost(&host_);
}

// The scheduler's end waits for a thread a stop gave up on only so long, and
// says in its log that it left the thread behind.
TEST_F(ScheduleTest, TheEndLeavesAThreadAnActionStillHoldsBehindAfterItsTimeLimit) {
  // The thread left behind goes on holding the host, its release and the
  // scheduler's own storage until the process ends: none of them is freed.
  static auto* never = new std::promise<void>;
  static auto* host = new HangingHost;
  host->release = never->get_future().share();
  host->hold = std::chrono::hours(1);
  SetScheduleActionHost(host);
  RunningClock clock(Time(2026, 3, 2, 10, 14, 57));
  alignas(CScheduler) static unsigned char storage[sizeof(CScheduler)];
  auto* scheduler = new (storage) CScheduler;
  StartLogWriter();
  scheduler->LogOptions = 63;
  StartHangingAction(*scheduler, *host);
  scheduler->StopScheduler(300);
  const auto started = std::chrono::steady_clock::now();
  scheduler->~CScheduler();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(CScheduler::kEndWaitMs));
  EXPECT_LT(took, std::chrono::milliseconds(CScheduler::kEndWaitMs) + std::chrono::seconds(3));
  const std::string log = home_.path() + "/Logs/Scheduler.02Mar26.log";
  EXPECT_TRUE(WaitFor([&] {
    return ReadAll(log).find("Error:\tScheduler thread did not end within 2000 ms - not waiting "
                             "any longer") != std::string::npos;
  })) << ReadAll(log);
  SetScheduleActionHost(&host_);
}

TEST_F(ScheduleTest, AClockSetBackRunsAgainUnlessTheStepIsSmall) {
  CScheduler scheduler;
  AddEvent(scheduler, kDaily, TimeOfDay(2, 30), schedule_action::kCachePurge);
  const LONG utc = 0;

  // A battery clock that ran three days ahead; the time server sets it right.
  scheduler.OnTimer(Time(2026, 10, 28, 9, 0), utc);
  scheduler.OnTimer(Time(2026, 10, 25, 2, 29), utc);
  scheduler.OnTimer(Time(2026, 10, 25, 2, 30), utc);
  EXPECT_EQ(std::vector<std::string>{"purge cache"}, host_.calls);
  // A nudge back of two minutes only waits: 02:30 is not run twice.
  scheduler.OnTimer(Time(2026, 10, 25, 2, 31), utc);
  scheduler.OnTimer(Time(2026, 10, 25, 2, 29), utc);
  scheduler.OnTimer(Time(2026, 10, 25, 2, 30), utc);
  scheduler.OnTimer(Time(2026, 10, 25, 2, 31), utc);
  EXPECT_EQ(std::vector<std::string>{"purge cache"}, host_.calls);
  scheduler.OnTimer(Time(2026, 10, 26, 2, 30), utc);
  EXPECT_EQ((std::vector<std::string>{"purge cache", "purge cache"}), host_.calls);
}

TEST_F(ScheduleTest, ForcedEventsRunTheirActionsInOrderSkippingEmptySlots) {
  CScheduler scheduler;
  auto* event = new CScheduleEvent;
  event->ID = 7;
  event->AddAction(Action(schedule_action::kServiceStop, "A"));
  event->Actions.Add(nullptr);
  event->AddAction(Action(schedule_action::kServiceStart, "A"));
  scheduler.AddEvent(event);
  EXPECT_FALSE(scheduler.ForceEvent(8));
  EXPECT_TRUE(host_.calls.empty());
  EXPECT_TRUE(scheduler.ForceEvent(7));
  EXPECT_EQ((std::vector<std::string>{"stop A", "start A"}), host_.calls);
}

TEST_F(ScheduleTest, RegistryActionIndexesAreBoundedAndNamesWithoutANumberSkipped) {
  const std::string section = "Scheduler\\Events\\0000000099";
  WriteRegInt(section.c_str(), "ID", 0);
  WriteRegInt(section.c_str(), "Every", 1);
  for (const char* name : {"Action0", "Action2", "Action", "ActionX", "Action1001",
                           "Action99999999999", "Action-1"}) {
    WriteRegInt((section + "\\" + name).c_str(), "EventAction", schedule_action::kCachePurge);
  }
  WriteRegInt("Scheduler\\Events\\0000000009", "ID", 9);
  WriteRegString("Scheduler\\Events\\0000000009", "Description", "first");
  WriteRegInt("Scheduler\\Events\\0000000010", "ID", 9);
  WriteRegString("Scheduler\\Events\\0000000010", "Description", "second");

  CScheduler scheduler;
  scheduler.LoadFromRegistry("Scheduler");
  ASSERT_EQ(2, scheduler.EventMap.GetCount());
  CObject* object = nullptr;
  ASSERT_TRUE(scheduler.EventMap.Lookup("0000000010", object)) << "ID 0 takes the next free ID";
  auto* loaded = dynamic_cast<CScheduleEvent*>(object);
  ASSERT_NE(nullptr, loaded);
  ASSERT_EQ(3, loaded->Actions.GetSize());
  EXPECT_NE(nullptr, loaded->Actions.GetAt(0));
  EXPECT_EQ(nullptr, loaded->Actions.GetAt(1));
  EXPECT_NE(nullptr, loaded->Actions.GetAt(2));
  ASSERT_TRUE(scheduler.EventMap.Lookup("0000000009", object));
  EXPECT_EQ("second", dynamic_cast<CScheduleEvent*>(object)->Description);

  // Saved and loaded again, the events and actions are the same.
  scheduler.SaveToRegistry("Scheduler");
  CScheduler again;
  again.LoadFromRegistry("Scheduler");
  ASSERT_TRUE(again.EventMap.Lookup("0000000010", object));
  EXPECT_EQ(3, dynamic_cast<CScheduleEvent*>(object)->Actions.GetSize());
}

TEST_F(ScheduleTest, ImagesRoundTripAndABrokenOneLeavesTheScheduleAsItWas) {
  CScheduler scheduler;
  auto* event = new CScheduleEvent;
  event->Description = "nightly";
  event->Every = 0;
  event->AtTime = Time(2026, 12, 24, 18, 0);
  event->AddAction(Action(schedule_action::kAccountsExport, "a.txt", 1));
  scheduler.AddEvent(event);
  scheduler.LogOptions = 63;

  CMemFile file(1024);
  {
    CArchive ar(&file, CArchive::store, 128);
    scheduler.Serialize(ar);
    ar.Close();
  }
  std::vector<BYTE> image = file.GetData();
  CScheduler copy;
  {
    CMemFile in(image.data(), image.size());
    CArchive ar(&in, CArchive::load);
    copy.Serialize(ar);
  }
  EXPECT_EQ(63, copy.LogOptions.load());
  CObject* object = nullptr;
  ASSERT_TRUE(copy.EventMap.Lookup("0000000001", object));
  auto* loaded = dynamic_cast<CScheduleEvent*>(object);
  EXPECT_EQ("nightly", loaded->Description);
  EXPECT_TRUE(loaded->AtTime == event->AtTime);
  ASSERT_EQ(1, loaded->Actions.GetSize());
  EXPECT_EQ("a.txt", dynamic_cast<CScheduleEventAction*>(loaded->Actions.GetAt(0))->EventData);

  // Cut short: refused, and the copy keeps what it had.
  std::vector<BYTE> cut(image.begin(), image.end() - 6);
  CMemFile in(cut.data(), cut.size());
  CArchive ar(&in, CArchive::load);
  EXPECT_ANY_THROW(copy.Serialize(ar));
  EXPECT_EQ(1, copy.EventMap.GetCount());
  EXPECT_TRUE(copy.EventMap.Lookup("0000000001", object));
}

TEST_F(ScheduleTest, ExportStaysInTheExportFolder) {
  const std::string home = trovane::platform::HomeFolder();
  EXPECT_EQ(home + "/Export/accounts.txt", ExportFilePath("accounts.txt"));
  for (const char* bad : {"", ".", "..", "../escape.txt", "/tmp/x", "a/b", "a\\b"}) {
    EXPECT_EQ("", ExportFilePath(bad)) << bad;
  }
  SetScheduleActionHost(nullptr);
  struct LogOnly : CScheduleActionHost {
    void Log(int level, const std::string& text) override {
      logs.push_back(std::to_string(level) + " " + text);
    }
    std::vector<std::string> logs;
  } host;
  SetScheduleActionHost(&host);
  std::unique_ptr<CScheduleEventAction> action(
      Action(schedule_action::kAccountsExport, "../escape.txt", 0));
  action->DoAction();
  EXPECT_FALSE(std::filesystem::exists(home + "/escape.txt"));
  ASSERT_EQ(1u, host.logs.size());
  EXPECT_EQ("16 Caught exception in CScheduleEventAction::DoAction 9", host.logs[0]);
}

class AccountsTest : public ScheduleTest {
 protected:
  void SetUp() override {
    ScheduleTest::SetUp();
    SetScheduleActionHost(nullptr);
    auto user = std::make_unique<CUser>();
    user->Name = "bob";
    user->RealName = "Bob\tthe\r\nBuilder";
    user->ClientSendTraffic = 11;
    user->ClientRecvTraffic = 22;
    user->TimeOnLine = 33;
    user->ClosingBalance = COleCurrency(12, 5000);
    bob_ = user.get();
    CScopedLock lock(GetEngine().UserDatabase);
    ASSERT_TRUE(GetEngine().UserDatabase.AddMember(std::move(user)));
  }
  void TearDown() override {
    {
      CScopedLock lock(GetEngine().UserDatabase);
      GetEngine().UserDatabase.DeleteMember("bob");
    }
    ScheduleTest::TearDown();
  }
  static std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  CUser* bob_ = nullptr;
};

TEST_F(AccountsTest, ExportReplacesOrAppendsWithOneHeaderAndCleanFields) {
  const std::string path = trovane::platform::HomeFolder() + "/Export/accounts.txt";
  std::unique_ptr<CScheduleEventAction> replace(
      Action(schedule_action::kAccountsExport, "accounts.txt", 0));
  std::unique_ptr<CScheduleEventAction> append(
      Action(schedule_action::kAccountsExport, "accounts.txt", 1));
  replace->DoAction();
  replace->DoAction();
  std::vector<std::string> lines = Lines(path);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(0u, lines[0].rfind("Timestamp\tUsername\tReal Name\t", 0));
  const std::size_t per_export = lines.size();
  std::string bob_line;
  for (const auto& line : lines) {
    if (line.find("\tbob\t") != std::string::npos) bob_line = line;
  }
  ASSERT_FALSE(bob_line.empty());
  std::vector<std::string> fields;
  std::stringstream split(bob_line);
  for (std::string f; std::getline(split, f, '\t');) fields.push_back(f);
  ASSERT_EQ(10u, fields.size());
  EXPECT_EQ("bob", fields[1]);
  EXPECT_EQ("Bob the  Builder", fields[2]);
  EXPECT_EQ("11", fields[3]);
  EXPECT_EQ("33", fields[7]);
  append->DoAction();
  lines = Lines(path);
  EXPECT_EQ(2 * per_export - 1, lines.size()) << "appended lines, no second header";
}

TEST_F(AccountsTest, ResetKeepsTheClosingBalanceAsOpeningAndZeroesCounters) {
  std::unique_ptr<CScheduleEventAction> reset(
      Action(schedule_action::kAccountsReset, "bob"));
  reset->DoAction();
  EXPECT_EQ(0u, bob_->ClientSendTraffic);
  EXPECT_EQ(0u, bob_->ClientRecvTraffic);
  EXPECT_EQ(0u, bob_->TimeOnLine);
  EXPECT_EQ("12.5", bob_->OpeningBalance.Format());
  EXPECT_EQ("12.5", bob_->ClosingBalance.Format());
  // A missing user is nothing.
  std::unique_ptr<CScheduleEventAction> missing(Action(schedule_action::kAccountsReset, "nobody"));
  missing->DoAction();
}

}  // namespace

namespace {


TEST_F(ScheduleTest, LogRollOverKeepsQueuedLinesInTheirOwnDaysFileAndHonoursTheMask) {
  StartLogWriter();
  SetScheduleActionHost(nullptr);  // the roll-over as the gateway does it
  COleDateTime now(2026, 12, 19, 23, 59, 30);
  trovane::test_support::FakeLocalClock clock(now);
  CScheduler scheduler;
  GetEngine();  // the program's own scheduler exists too; this one is the log
  SetScheduleLog(&scheduler);
  scheduler.OpenLogFile();
  scheduler.Log(scheduler_log::kThread, "before midnight");
  scheduler.Log(scheduler_log::kError, "not written with 47");
  now = COleDateTime(2026, 12, 20, 0, 0, 5);
  std::unique_ptr<CScheduleEventAction> roll(Action(schedule_action::kLogFileRollOver));
  roll->DoAction();
  scheduler.Log(scheduler_log::kThread, "after midnight");
  scheduler.LogOptions = 63;
  scheduler.Log(scheduler_log::kError, "written with 63");
  scheduler.LogConfigChanged();
  scheduler.Log(99, "no such level");
  const std::string logs = home_.path() + "/Logs/";
  const std::string first = logs + "Scheduler.19Dec26.log";
  const std::string second = logs + "Scheduler.20Dec26.log";
  ASSERT_TRUE(WaitFor([&] { return ReadAll(second).find("Config changed") != std::string::npos; }));
  EXPECT_EQ("12/19/26 23:59:30\tbefore midnight\r\n", ReadAll(first));
  EXPECT_EQ(
      "12/20/26 00:00:05\tafter midnight\r\n"
      "12/20/26 00:00:05\tError:\twritten with 63\r\n"
      "12/20/26 00:00:05\tConfig changed\r\n",
      ReadAll(second));
  SetScheduleLog(nullptr);
}

}  // namespace

namespace forced_queue {

using ForcedRun = CSchedulerLink::ForcedRun;

// Records the forced runs from the scheduler's thread. A reset of "gate"
// holds the thread until released, so that the test can fill the queue
// behind it; any other reset takes `pace`, as a slow action does.
struct PacedHost : RecordingHost {
  std::mutex mu;
  std::vector<std::string> runs;  // guarded by mu
  std::promise<void> entered;
  std::shared_future<void> release;
  std::chrono::milliseconds pace{0};
  void ResetAccount(const std::string& name) override {
    {
      std::lock_guard lock(mu);
      runs.push_back(name);
    }
    if (name == "gate") {
      entered.set_value();
      release.wait_for(std::chrono::seconds(20));
    } else if (pace.count() > 0) {
      std::this_thread::sleep_for(pace);  // the action's own work, not a wait for the test
    }
  }
  void StopService(const std::string& name) override {
    std::lock_guard lock(mu);
    runs.push_back("timed " + name);
  }
  std::vector<std::string> Runs() {
    std::lock_guard lock(mu);
    return runs;
  }
};

class ForcedQueueTest : public ScheduleTest {
 protected:
  void SetUp() override {
    ScheduleTest::SetUp();
    host.release = release.get_future().share();
    SetScheduleActionHost(&host);
  }
  void TearDown() override {
    if (!released_) release.set_value();
    scheduler.StopScheduler(5000);
    ScheduleTest::TearDown();
  }
  // Event `id` resets the user `name`.
  void AddReset(DWORD id, const std::string& name) {
    auto* event = new CScheduleEvent;
    event->ID = id;
    event->Every = 0;
    event->Description = name;
    event->AddAction(Action(schedule_action::kAccountsReset, name));
    scheduler.AddEvent(event);
  }
  // Starts the thread and holds it in the run of event 1 ("gate").
  void HoldTheThread() {
    AddReset(1, "gate");
    scheduler.StartScheduler();
    ASSERT_EQ(ForcedRun::kQueued, scheduler.QueueForcedEvent(1));
    ASSERT_EQ(std::future_status::ready,
              host.entered.get_future().wait_for(std::chrono::seconds(10)));
  }
  void Release() {
    released_ = true;
    release.set_value();
  }

  PacedHost host;
  std::promise<void> release;
  bool released_ = false;
  CScheduler scheduler;
};

TEST_F(ForcedQueueTest, AnEventIsQueuedOnceTheQueueIsBoundedAndRunsGoInOrder) {
  HoldTheThread();
  std::vector<std::string> expected{"gate"};
  for (DWORD id = 2; id < 2 + CScheduler::kMaxForced; ++id) {
    AddReset(id, "user" + std::to_string(id));
    EXPECT_EQ(ForcedRun::kQueued, scheduler.QueueForcedEvent(id)) << id;
    expected.push_back("user" + std::to_string(id));
  }
  // Forced again while its run has yet to start: that run covers it, and
  // goes to the end, where the console's latest request put it.
  EXPECT_EQ(ForcedRun::kQueued, scheduler.QueueForcedEvent(2));
  expected.erase(expected.begin() + 1);
  expected.push_back("user2");
  AddReset(100, "one too many");
  EXPECT_EQ(ForcedRun::kRefused, scheduler.QueueForcedEvent(100));
  EXPECT_EQ(ForcedRun::kNoSuchEvent, scheduler.QueueForcedEvent(999));
  EXPECT_FALSE(scheduler.WaitForQueuedRuns(CSchedulerLink::kActsOnAll, 50)) << "the gate still holds the queue";
  // A change waits only for the runs that act on what it changes: these
  // reset accounts, and a change of the dialer's settings does not wait.
  EXPECT_TRUE(scheduler.WaitForQueuedRuns(CSchedulerLink::kActsOnDialer, 0));
  EXPECT_FALSE(scheduler.WaitForQueuedRuns(CSchedulerLink::kActsOnUsers, 50));
  Release();
  EXPECT_TRUE(scheduler.WaitForQueuedRuns(CSchedulerLink::kActsOnAll, 10000));
  EXPECT_EQ(expected, host.Runs());
  // Once run, an event may be forced again.
  EXPECT_EQ(ForcedRun::kQueued, scheduler.QueueForcedEvent(2));
  EXPECT_TRUE(scheduler.WaitForQueuedRuns(CSchedulerLink::kActsOnAll, 10000));
  EXPECT_EQ(expected.size() + 1, host.Runs().size());
}

TEST_F(ForcedQueueTest, AStopRunsWhatWasQueuedBeforeItAndTakesNoMore) {
  HoldTheThread();
  for (DWORD id : {2, 3, 4}) {
    AddReset(id, "user" + std::to_string(id));
    ASSERT_EQ(ForcedRun::kQueued, scheduler.QueueForcedEvent(id));
  }
  std::future<void> stop =
      std::async(std::launch::async, [this] { scheduler.StopScheduler(10000); });
  // The stop has begun once a run is refused (forcing the last one again
  // before that changes nothing).
  EXPECT_TRUE(WaitFor([&] { return scheduler.QueueForcedEvent(4) == ForcedRun::kRefused; }));
  Release();
  ASSERT_EQ(std::future_status::ready, stop.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ((std::vector<std::string>{"gate", "user2", "user3", "user4"}), host.Runs());
  // A stopped scheduler runs nothing more, on no thread.
  EXPECT_EQ(ForcedRun::kRefused, scheduler.QueueForcedEvent(3));
}

TEST_F(ForcedQueueTest, AStopWhoseTimeRunsOutEndsTheThreadBetweenTwoRuns) {
  Release();
  host.pace = std::chrono::milliseconds(300);
  scheduler.StartScheduler();
  for (DWORD id = 1; id <= CScheduler::kMaxForced; ++id) {
    AddReset(id, "user" + std::to_string(id));
    ASSERT_EQ(ForcedRun::kQueued, scheduler.QueueForcedEvent(id));
  }
  const auto began = std::chrono::steady_clock::now();
  scheduler.StopScheduler(3000);
  const auto took = std::chrono::steady_clock::now() - began;
  // Within its limit, with the thread ended (joined) and the rest left.
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  const std::size_t ran = host.Runs().size();
  EXPECT_GT(ran, 0u);
  EXPECT_LT(ran, CScheduler::kMaxForced);
  EXPECT_TRUE(scheduler.WaitForQueuedRuns(CSchedulerLink::kActsOnAll, 0)) << "no change waits for runs that never come";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // nothing runs after the stop
  EXPECT_EQ(ran, host.Runs().size());
}

TEST_F(ForcedQueueTest, TheMinutesEventRunsOnItsMinuteNotBehindTheQueue) {
  Release();
  host.pace = std::chrono::milliseconds(500);
  // Three seconds before 10:15, and an hourly event at minute 15.
  RunningClock clock(Time(2026, 3, 2, 10, 14, 57));
  AddEvent(scheduler, kHourly, TimeOfDay(0, 15), schedule_action::kServiceStop, "due");
  scheduler.StartScheduler();
  for (DWORD id = 100; id < 100 + CScheduler::kMaxForced; ++id) {
    AddReset(id, "user" + std::to_string(id));
    ASSERT_EQ(ForcedRun::kQueued, scheduler.QueueForcedEvent(id));
  }
  ASSERT_TRUE(scheduler.WaitForQueuedRuns(CSchedulerLink::kActsOnAll, 20000));
  const std::vector<std::string> runs = host.Runs();
  const auto timed = std::find(runs.begin(), runs.end(), "timed due");
  ASSERT_NE(runs.end(), timed);
  // 16 runs of 500 ms take 8 s; the minute came after about 3 s.
  EXPECT_LT(timed - runs.begin(), static_cast<std::ptrdiff_t>(CScheduler::kMaxForced) - 2);
  scheduler.StopScheduler(5000);  // before the clock goes
}

// Without a running thread the console's session runs the event itself.
TEST_F(ScheduleTest, ForcingWithoutAThreadLeavesTheRunToTheCaller) {
  CScheduler scheduler;
  AddEvent(scheduler, kDaily, TimeOfDay(1, 0), schedule_action::kCachePurge);
  EXPECT_EQ(CSchedulerLink::ForcedRun::kNotRunning, scheduler.QueueForcedEvent(1));
  EXPECT_TRUE(host_.calls.empty());
}

}  // namespace forced_queue
