#include "engine/log_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/remote_message.h"
#include "platform/os/clock.h"
#include "platform/os/handles.h"
#include "platform/os/threads.h"
#include "test_support/fake_clock.h"
#include "test_support/temp_home.h"
#include "test_support/wait_for.h"

namespace {

namespace fs = std::filesystem;
using trovane::platform::AppendFile;

class LogWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_.emplace("trovane-log");
    dir_ = folder_->path();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { folder_.reset(); }

  std::shared_ptr<AppendFile> Open(const std::string& name) {
    auto f = AppendFile::Open(dir_ + "/" + name);
    EXPECT_NE(f, nullptr);
    return f;
  }
  std::vector<std::string> Lines(const std::string& name) {
    std::ifstream in(dir_ + "/" + name, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }
  // Drains the calling thread's queue of wake messages; returns how many.
  static int TakeWakes() {
    int n = 0;
    MSG msg;
    while (PeekMessage(&msg, nullptr, WM_USER + 8, WM_USER + 8, PM_REMOVE)) ++n;
    return n;
  }

  // Waits until the log writer's InitInstance has enabled its queue.
  static void WaitUntilRunning(CLogManager& log) {
    ASSERT_TRUE(trovane::test_support::WaitFor(
        [&] { return log.Queue.Post(new CLogEntry("", nullptr)) != FALSE; }))
        << "the log writer did not start";
  }

  std::optional<trovane::test_support::TempDir> folder_;
  std::string dir_;
};

TEST_F(LogWriter, ABurstOfLinesWakesTheWriterOnceAndIsWrittenInOrder) {
  CLogManager log;
  log.Queue.Init(0, WM_USER + 8);  // this thread plays the log writer
  TakeWakes();
  auto file = Open("burst.log");
  for (int i = 0; i < 50; ++i) log.LogWrite(file, "line %d\r\n", i);
  EXPECT_EQ(TakeWakes(), 1);
  log.ProcessQueue();
  auto lines = Lines("burst.log");
  ASSERT_EQ(lines.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(lines[static_cast<size_t>(i)], "line " + std::to_string(i) + "\r");
  // The queue is empty again, so the next line wakes once more.
  log.LogWrite(file, "again\r\n");
  EXPECT_EQ(TakeWakes(), 1);
  log.ProcessQueue();
}

TEST_F(LogWriter, TextArgumentsCannotForgeLinesOrColumns) {
  CLogManager log;
  log.Queue.Init(0, WM_USER + 8);
  auto file = Open("fields.log");
  std::string host = "evil\thost\r\nforged\tline";
  log.LogWrite(file, "%s\t%s\t%u\r\n", "12/18/26 14:05:09", host, 7u);
  log.ProcessQueue();
  TakeWakes();
  auto lines = Lines("fields.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "12/18/26 14:05:09\tevil host  forged line\t7\r");
}

TEST_F(LogWriter, LinesFromManyThreadsAllArriveInOrderPerThreadInTheRightFiles) {
  CLogManager log;
  ASSERT_TRUE(log.CreateThread());
  WaitUntilRunning(log);
  auto a = Open("a.log");
  auto b = Open("b.log");
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) log.LogWrite(i % 2 ? b : a, "%d %d\r\n", t, i);
    });
  }
  for (auto& w : writers) w.join();
  log.Quit();
  ASSERT_EQ(WaitForSingleObject(log.m_hThread, 10000), WAIT_OBJECT_0);

  for (const char* name : {"a.log", "b.log"}) {
    std::map<int, int> last;
    int count = 0;
    for (const std::string& line : Lines(name)) {
      std::istringstream in(line);
      int t, i;
      in >> t >> i;
      EXPECT_EQ(i % 2, std::string(name) == "b.log" ? 1 : 0) << line;
      auto it = last.find(t);
      if (it != last.end()) {
        EXPECT_GT(i, it->second) << name << ": " << line;
      }
      last[t] = i;
      ++count;
    }
    EXPECT_EQ(count, kThreads * kLines / 2) << name;
  }
}

TEST_F(LogWriter, TheOneSecondPollCollectsWhatNoWakeAnnounced) {
  trovane::test_support::FakeClock clock;
  trovane::platform::SetClockForTesting(&clock);
  CLogManager log;
  ASSERT_TRUE(log.CreateThread());
  WaitUntilRunning(log);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the probe's wake is handled
  auto file = Open("poll.log");
  {
    CScopedLock lock(log.Queue);  // as Post does, without its wake-up
    log.Queue.CObList::AddTail(new CLogEntry("polled\r\n", file));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(Lines("poll.log").empty());
  clock.Advance(1000);
  trovane::test_support::WaitFor([&] { return !Lines("poll.log").empty(); });
  EXPECT_EQ(Lines("poll.log"), std::vector<std::string>{"polled\r"});
  log.Quit();
  while (WaitForSingleObject(log.m_hThread, 0) != WAIT_OBJECT_0) clock.Advance(10);
  trovane::platform::SetClockForTesting(nullptr);
}

struct CountingEntry : CLogEntry {
  explicit CountingEntry(std::atomic<int>* counter) : CLogEntry("x", nullptr), deleted(counter) {}
  ~CountingEntry() override { ++*deleted; }
  std::atomic<int>* deleted;
};

TEST_F(LogWriter, MessagesPostedBeforeTheWriterStartsAreDropped) {
  CLogManager log;
  std::atomic<int> deleted{0};
  EXPECT_FALSE(log.Queue.Post(new CountingEntry(&deleted)));
  EXPECT_EQ(deleted.load(), 1);
  EXPECT_EQ(log.PostSystemEvent(0, 5, "Trovane Engine", "x", "SYSTEM"), 0u);  // freed, not leaked
  EXPECT_TRUE(log.Queue.IsEmpty());
}

// A writer whose thread is slow to get going, as on a loaded machine.
class SlowStartingLogManager : public CLogManager {
 public:
  BOOL InitInstance() override {
    Sleep(300);
    return CLogManager::InitInstance();
  }
};

TEST_F(LogWriter, WhatIsPostedRightAfterTheStartIsKeptThoughTheThreadHasNotRunYet) {
  SlowStartingLogManager log;
  ASSERT_TRUE(log.Start());
  auto a = Open("a.log");
  log.LogWrite(a, "first\r\n");
  ASSERT_TRUE(trovane::test_support::WaitFor([&] { return Lines("a.log").size() == 1; }));
  EXPECT_EQ(Lines("a.log")[0], "first\r");
  log.Quit();
  ASSERT_EQ(WaitForSingleObject(log.m_hThread, 10000), WAIT_OBJECT_0);
}

class StubHistory : public CHistorySink {
 public:
  void AppendRecord(const CHistoryMessage& record) override {
    if (throw_next) {
      throw_next = false;
      throw std::runtime_error("table locked");
    }
    records.push_back(record.Description);
  }
  void Flush() override { ++flushes; }
  std::vector<std::string> records;
  int flushes = 0;
  bool throw_next = false;
};

TEST_F(LogWriter, HistoryRecordsGoToTheTableWithOneFlushPerBatch) {
  CLogManager log;
  StubHistory history;
  log.SetHistorySink(&history);
  log.Queue.Init(0, WM_USER + 8);
  auto file = Open("h.log");
  auto* record = new CHistoryMessage;
  record->Description = "GET http://example.test/";
  log.PostLogMessage(record);
  for (int i = 0; i < 10; ++i) log.LogWrite(file, "%d\r\n", i);
  log.ProcessQueue();
  TakeWakes();
  EXPECT_EQ(history.records, std::vector<std::string>{"GET http://example.test/"});
  EXPECT_EQ(history.flushes, 1);
  EXPECT_EQ(Lines("h.log").size(), 10u);
  log.ProcessQueue();  // an empty pass flushes nothing
  EXPECT_EQ(history.flushes, 1);
}

// The table's own sink takes a pass's records at once, so that it can
// write them with one lock, one write and one sync.
TEST_F(LogWriter, ThePassHandsItsHistoryRecordsOverAsOneBatchInOrder) {
  class BatchHistory : public StubHistory {
   public:
    void AppendBatch(const std::vector<const CHistoryMessage*>& batch) override {
      batches.emplace_back();
      for (const CHistoryMessage* record : batch) batches.back().push_back(record->Description);
    }
    std::vector<std::vector<std::string>> batches;
  } history;
  CLogManager log;
  log.SetHistorySink(&history);
  log.Queue.Init(0, WM_USER + 8);
  auto file = Open("b.log");
  for (int i = 0; i < 5; ++i) {
    auto* record = new CHistoryMessage;
    record->Description = std::to_string(i);
    log.PostLogMessage(record);
    log.LogWrite(file, "line %d\r\n", i);
  }
  log.ProcessQueue();
  TakeWakes();
  EXPECT_EQ(history.batches,
            (std::vector<std::vector<std::string>>{{"0", "1", "2", "3", "4"}}));
  EXPECT_EQ(Lines("b.log"), (std::vector<std::string>{"line 0\r", "line 1\r", "line 2\r",
                                                       "line 3\r", "line 4\r"}));
}

// A burst served under a batch reaches the queue only when the batch ends,
// with one wake-up, each file's lines in the order written (a nested scope
// included), the records behind them; a writer the batch is not for, and a
// line written after it, are queued as ever.
TEST_F(LogWriter, ABatchQueuesItsLinesAndRecordsTogetherWhenItEnds) {
  CLogManager log;
  CLogManager other;
  StubHistory history;
  log.SetHistorySink(&history);
  log.Queue.Init(0, WM_USER + 8);
  other.Queue.Init(0, WM_USER + 8);
  TakeWakes();
  auto a = Open("a.log");
  auto b = Open("b.log");
  auto c = Open("c.log");
  {
    CLogManager::Batch batch(log);
    log.LogWrite(a, "a%d\r\n", 1);
    log.LogWrite(b, "b%d\r\n", 1);
    auto* record = new CHistoryMessage;
    record->Description = "first";
    log.PostLogMessage(record);
    {
      CLogManager::Batch inner(log);
      log.LogWrite(a, "a%d\r\n", 2);
    }
    log.LogWrite(a, "a%s\r\n", "3\tx");
    other.LogWrite(c, "c\r\n");
    EXPECT_EQ(TakeWakes(), 1) << "only the other writer's line was queued";
    EXPECT_EQ(log.Queue.GetCount(), 0);
  }
  EXPECT_EQ(TakeWakes(), 1);
  EXPECT_EQ(log.Queue.GetCount(), 3) << "one entry per file, and the record";
  log.LogWrite(a, "a%d\r\n", 4);
  log.ProcessQueue();
  other.ProcessQueue();
  TakeWakes();
  EXPECT_EQ(Lines("a.log"), (std::vector<std::string>{"a1\r", "a2\r", "a3 x\r", "a4\r"}));
  EXPECT_EQ(Lines("b.log"), (std::vector<std::string>{"b1\r"}));
  EXPECT_EQ(Lines("c.log"), (std::vector<std::string>{"c\r"}));
  EXPECT_EQ(history.records, std::vector<std::string>{"first"});
}

TEST_F(LogWriter, AMessageThatFailsIsDroppedAndThePassGoesOn) {
  CLogManager log;
  StubHistory history;
  history.throw_next = true;
  log.SetHistorySink(&history);
  log.Queue.Init(0, WM_USER + 8);
  auto file = Open("after.log");
  log.PostLogMessage(new CHistoryMessage);
  log.LogWrite(file, "still written\r\n");
  log.ProcessQueue();
  TakeWakes();
  EXPECT_EQ(Lines("after.log"), std::vector<std::string>{"still written\r"});
}

// An administrator console that takes notifications only while it is
// connected, and records the events it got.
struct StubConsole {
  bool connected = false;
  struct Event {
    int category, code;
    std::string user, source, text;
  };
  std::vector<Event> received;

  BOOL Offer(CRemoteMessage& message) {
    EXPECT_EQ(message.GetType(), 92);
    if (!connected) return FALSE;
    CRemoteMessage in;
    EXPECT_TRUE(in.AddReceivedData(message.ReplyBuffer(), message.ReplyLength()));
    CSysLogMessage event;
    in.ReadSerialized(event);
    received.push_back({event.Category, event.Code, event.User, event.Source, event.Text});
    return TRUE;
  }
};

TEST_F(LogWriter, SystemEventsWaitForAnAdministratorAndArriveOldestFirst) {
  CLogManager log;
  StubConsole console;
  log.SetAdministratorNotifier([&](CRemoteMessage& m) { return console.Offer(m); });
  log.Queue.Init(0, WM_USER + 8);
  log.PostSystemEvent(1, 0x101, "User Database", "first", "SYSTEM");
  log.PostSystemEvent(2, 0x102, "User Database", "second", "SYSTEM");
  log.ProcessQueue();
  TakeWakes();
  EXPECT_TRUE(console.received.empty());
  EXPECT_EQ(log.PendingEvents.GetCount(), 2);

  console.connected = true;  // an administration session registers
  log.SendPendingSystemEvents();
  ASSERT_EQ(console.received.size(), 2u);
  EXPECT_EQ(console.received[0].text, "first");
  EXPECT_EQ(console.received[0].code, 0x101);
  EXPECT_EQ(console.received[0].category, 1);
  EXPECT_EQ(console.received[0].source, "User Database");
  EXPECT_EQ(console.received[0].user, "SYSTEM");
  EXPECT_EQ(console.received[1].text, "second");
  EXPECT_EQ(log.PendingEvents.GetCount(), 0);
}

TEST_F(LogWriter, AnEventNobodyTakesHoldsBackTheLaterOnes) {
  CLogManager log;
  int offers = 0;
  std::vector<std::string> delivered;
  log.SetAdministratorNotifier([&](CRemoteMessage& m) {
    ++offers;
    CRemoteMessage in;
    in.AddReceivedData(m.ReplyBuffer(), m.ReplyLength());
    CSysLogMessage e;
    in.ReadSerialized(e);
    if (e.Text == "stuck" && offers < 3) return FALSE;
    delivered.push_back(e.Text);
    return TRUE;
  });
  log.Queue.Init(0, WM_USER + 8);
  log.PostSystemEvent(3, 0x301, "Authentication", "stuck", "bob");
  log.PostSystemEvent(3, 0x301, "Authentication", "later", "bob");
  log.ProcessQueue();  // offered twice: once per posted event, stuck each time
  TakeWakes();
  EXPECT_TRUE(delivered.empty());
  log.SendPendingSystemEvents();
  EXPECT_EQ(delivered, (std::vector<std::string>{"stuck", "later"}));
}

TEST_F(LogWriter, PendingEventsAreBoundedAndTheNextDeliveredOneSaysHowManyWentMissing) {
  CLogManager log;
  std::vector<std::string> delivered;
  bool connected = false;
  log.SetAdministratorNotifier([&](CRemoteMessage& m) {
    if (!connected) return FALSE;
    CRemoteMessage in;
    in.AddReceivedData(m.ReplyBuffer(), m.ReplyLength());
    CSysLogMessage e;
    in.ReadSerialized(e);
    delivered.push_back(e.Text);
    return TRUE;
  });
  log.Queue.Init(0, WM_USER + 8);
  for (int i = 0; i < CLogManager::kMaxPendingEvents + 5; ++i) {
    log.PostSystemEvent(1, 0x501, "WWW", std::to_string(i).c_str(), "SYSTEM");
    if (i % 100 == 0) log.ProcessQueue();
  }
  log.ProcessQueue();
  TakeWakes();
  EXPECT_EQ(log.PendingEvents.GetCount(), CLogManager::kMaxPendingEvents);
  connected = true;
  log.SendPendingSystemEvents();
  ASSERT_EQ(delivered.size(), static_cast<size_t>(CLogManager::kMaxPendingEvents));
  EXPECT_EQ(delivered.front().rfind("5 (5 earlier system events were dropped", 0), 0u) << delivered.front();
  EXPECT_EQ(delivered[1], "6");
  EXPECT_EQ(delivered.back(), std::to_string(CLogManager::kMaxPendingEvents + 4));
}

TEST(SysLogMessage, ImageIsCategoryCodeUserSourceTextAndTime) {
  CSysLogMessage e;
  e.Category = 2;
  e.Code = 0x801;
  e.User = "SYSTEM";
  e.Source = "RC";
  e.Text = "t";
  e.Time = COleDateTime(36526.5);  // 1 Jan 2000, noon
  CRemoteMessage out;
  out.WriteSerialized(e);
  const BYTE expected[] = {0, 0, 0, 32,                                    // item length
                           2, 0, 0, 0, 0x01, 0x08, 0, 0,                  // category, code
                           6, 'S', 'Y', 'S', 'T', 'E', 'M', 2, 'R', 'C', 1, 't',
                           0, 0, 0, 0,                                    // status valid
                           0, 0, 0, 0, 0xD0, 0xD5, 0xE1, 0x40};           // 36526.5
  ASSERT_EQ(out.ReplyLength(), static_cast<std::int32_t>(10 + sizeof(expected)));
  EXPECT_EQ(std::memcmp(out.ReplyBuffer() + 10, expected, sizeof(expected)), 0);
}

// User and group code reports through foundation's sink, not the engine:
// the process's log writer must be that sink from its first use on.
TEST(ProcessLogWriter, IsTheSystemEventSinkOnceMade) {
  CLogManager& log = GetLogManager();
  EXPECT_EQ(GetSystemEventSink(), static_cast<CSystemEventSink*>(&log));
}

}  // namespace
