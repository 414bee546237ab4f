#include "engine/history_database.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_test_util.h"
#include "foundation/local_time.h"
#include "foundation/registry_helpers.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/mem_file.h"
#include "platform/os/handles.h"
#include "platform/os/sync.h"
#include "test_support/fake_local_clock.h"
#include "test_support/wait_for.h"

namespace {

namespace fs = std::filesystem;

// A reader of the table's file of its own, so that what the engine wrote is
// checked against the format rather than against the engine's own reading.
struct Table {
  unsigned header_count = 0;
  std::size_t file_size = 0;
  int header_length = 0;
  int record_width = 0;
  std::vector<std::string> names;
  std::vector<std::map<std::string, std::string>> records;  // live ones, trimmed

  std::vector<long> Ids() const {
    std::vector<long> ids;
    for (const auto& r : records) ids.push_back(std::stol(r.at("ID")));
    return ids;
  }
};

std::string Trim(const std::string& s) {
  std::size_t a = s.find_first_not_of(' ');
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(' ') - a + 1);
}

Table ReadTable(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string b(std::istreambuf_iterator<char>(in), {});
  Table t;
  t.file_size = b.size();
  if (b.size() < 32) return t;
  auto u = [&](int at, int n) {
    unsigned v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
  };
  t.header_count = u(4, 4);
  t.header_length = static_cast<int>(u(8, 2));
  t.record_width = static_cast<int>(u(10, 2));
  std::vector<int> widths;
  for (int at = 32; b[at] != '\x0D'; at += 32) {
    t.names.push_back(std::string(b.c_str() + at));
    widths.push_back(static_cast<unsigned char>(b[at + 16]));
  }
  for (unsigned n = 0; n < t.header_count; ++n) {
    std::size_t at = static_cast<std::size_t>(t.header_length) + n * t.record_width;
    if (b[at] == '*') continue;
    std::map<std::string, std::string> r;
    std::size_t p = at + 1;
    for (std::size_t f = 0; f < widths.size(); ++f) {
      r[t.names[f]] = Trim(b.substr(p, static_cast<std::size_t>(widths[f])));
      p += static_cast<std::size_t>(widths[f]);
    }
    t.records.push_back(std::move(r));
  }
  return t;
}

using trovane::test_support::WaitFor;

std::unique_ptr<CHistoryMessage> Record(const std::string& description,
                                        long long start = 1780000000) {
  auto r = std::make_unique<CHistoryMessage>();
  r->ComputerName = "PC-01";
  r->UserName = "N/A";
  r->AccountName = "alice";
  r->ClientAddress = "192.168.0.10";
  r->ApplicationName = "N/A";
  r->SessionKind = 5;
  r->Description = description;
  r->StartTime = CTime(static_cast<std::time_t>(start));
  r->Duration = 12;
  r->BytesIn = 100;
  r->BytesOut = 20;
  return r;
}

class HistoryTest : public trovane::engine_testing::EngineHome {
 protected:
  void SetUp() override {
    EngineHome::SetUp();
    db_ = std::make_unique<CHistoryDatabase>();
    db_->Path = home_;
  }
  void TearDown() override {
    db_.reset();
    local_clock_.reset();
    EngineHome::TearDown();
  }
  std::string File() const { return home_ + "/history.dbf"; }
  void AppendMany(int n, long long start = 1780000000) {
    for (int i = 0; i < n; ++i) ASSERT_GT(db_->AppendRecord(*Record("r", start)), 0);
  }

  // The local time stands still at `moment` until the test ends.
  void FixLocalNow(const COleDateTime& moment) {
    local_now_ = moment;
    local_clock_.emplace(local_now_);
  }

  std::unique_ptr<CHistoryDatabase> db_;
  COleDateTime local_now_;
  std::optional<trovane::test_support::FakeLocalClock> local_clock_;
};

TEST_F(HistoryTest, FinishedSessionsReachTheTableThroughTheLogWriter) {
  ASSERT_TRUE(db_->Open()) << db_->GetOpenError();
  EXPECT_EQ(db_->RecordWidth, 243);
  CLogManager log;
  log.SetHistorySink(&db_->Sink());
  log.Queue.Init(0, WM_USER + 8);

  auto first = Record("GET http://example.test/ \xE2\x82\xAC caf\xC3\xA9");
  first->ComputerName = "WORKSTATION-WITH-A-LONG-NAME";  // cut at 20
  first->BytesIn = 3000000000u;                          // past 2^31, still a count
  first->BytesOut = 4294967295u;
  auto second = Record(std::string(150, 'x'), 1780000500);
  second->SessionKind = 14;
  second->AccountName = "Bj\xC3\xB6rn";
  second->Duration = 0;
  log.PostLogMessage(first.release());
  log.PostLogMessage(second.release());
  log.ProcessQueue();

  Table t = ReadTable(File());
  EXPECT_EQ(t.names, (std::vector<std::string>{"ID", "COMPNAME", "USERNAME", "TKUSERNAME",
                                               "IP_NUMBER", "APPNAME", "TYPE", "DESC",
                                               "STARTTIME", "DURATION", "BYTESIN", "BYTESOUT"}));
  EXPECT_EQ(t.header_length, 32 + 12 * 32 + 1);
  EXPECT_EQ(t.header_count, 2u);
  EXPECT_EQ(t.file_size, static_cast<std::size_t>(t.header_length) + 2 * 243 + 1);
  ASSERT_EQ(t.records.size(), 2u);
  const std::map<std::string, std::string> expected_first = {
      {"ID", "1"},
      {"COMPNAME", "WORKSTATION-WITH-A-L"},
      {"USERNAME", "N/A"},
      {"TKUSERNAME", "alice"},
      {"IP_NUMBER", "192.168.0.10"},
      {"APPNAME", "N/A"},
      {"TYPE", "5"},
      {"DESC", "GET http://example.test/ \x80 caf\xE9"},
      {"STARTTIME", "1780000000"},
      {"DURATION", "12"},
      {"BYTESIN", "3000000000"},
      {"BYTESOUT", "4294967295"},
  };
  EXPECT_EQ(t.records[0], expected_first);
  EXPECT_EQ(t.records[1].at("ID"), "2");
  EXPECT_EQ(t.records[1].at("DESC"), std::string(100, 'x'));
  EXPECT_EQ(t.records[1].at("TKUSERNAME"), "Bj\xF6rn");
  EXPECT_EQ(t.records[1].at("TYPE"), "14");
  EXPECT_EQ(t.records[1].at("DURATION"), "0");
  EXPECT_EQ(db_->LastId, 2);
}

TEST_F(HistoryTest, AFreshInstallationStoresTheHomeFolderAndStartsAtOne) {
  db_ = std::make_unique<CHistoryDatabase>();
  db_->LoadFromRegistry("HistoryDB");
  EXPECT_EQ(db_->Path, home_);
  EXPECT_EQ(GetRegString("HistoryDB", "Path", ""), home_);
  EXPECT_EQ(db_->Enabled, TRUE);
  EXPECT_EQ(db_->MaxSize, 10);
  EXPECT_EQ(db_->MaxDays, 7);
  ASSERT_TRUE(db_->Open()) << db_->GetOpenError();
  EXPECT_FALSE(db_->Open()) << "already open";
  EXPECT_EQ(db_->LastId, 0);
  EXPECT_EQ(db_->AppendRecord(*Record("a")), 1);
  EXPECT_TRUE(fs::exists(File()));

  // Stored values come back as they were written.
  WriteRegInt("HistoryDB", "Enabled", 0);
  WriteRegInt("HistoryDB", "MaxSize", 3);
  WriteRegInt("HistoryDB", "MaxDays", 30);
  WriteRegString("HistoryDB", "Path", "hist");
  CHistoryDatabase loaded;
  loaded.LoadFromRegistry("HistoryDB");
  EXPECT_EQ(loaded.Enabled, FALSE);
  EXPECT_EQ(loaded.MaxSize, 3);
  EXPECT_EQ(loaded.MaxDays, 30);
  EXPECT_EQ(loaded.Path, "hist");
  EXPECT_EQ(loaded.GetFileName(), home_ + "/hist/history.dbf") << "relative to the home folder";
  loaded.MaxDays = 9;
  loaded.SaveToRegistry("Other");
  EXPECT_EQ(GetRegInt("Other", "MaxDays", 0), 9);
  EXPECT_EQ(GetRegString("Other", "Path", ""), "hist");
}

TEST_F(HistoryTest, IdsContinueFromTheHighestAfterAReopen) {
  ASSERT_TRUE(db_->Open());
  AppendMany(3);
  db_ = std::make_unique<CHistoryDatabase>();
  db_->Path = home_;
  ASSERT_TRUE(db_->Open());
  EXPECT_EQ(db_->LastId, 3);
  EXPECT_EQ(db_->AppendRecord(*Record("b")), 4);
  EXPECT_EQ(ReadTable(File()).Ids(), (std::vector<long>{1, 2, 3, 4}));
}

TEST_F(HistoryTest, AnImageReplacesAllFiveValuesAndASmallerLastIdReusesIds) {
  ASSERT_TRUE(db_->Open());
  AppendMany(5);
  CMemFile file;
  {
    CHistoryDatabase other;
    other.LastId = 2;
    other.Enabled = FALSE;
    other.MaxSize = 4;
    other.MaxDays = 3;
    other.Path = "/elsewhere";
    CArchive out(&file, CArchive::store);
    other.Serialize(out);
    out.Close();
  }
  file.SeekToBegin();
  CArchive in(&file, CArchive::load);
  db_->Serialize(in);
  EXPECT_EQ(db_->LastId, 2);
  EXPECT_EQ(db_->Enabled, FALSE);
  EXPECT_EQ(db_->MaxSize, 4);
  EXPECT_EQ(db_->MaxDays, 3);
  EXPECT_EQ(db_->Path, "/elsewhere");
  db_->Enabled = TRUE;
  EXPECT_EQ(db_->AppendRecord(*Record("again")), 3);
}

TEST_F(HistoryTest, TheSizeLimitRemovesTheOldestRecordsDownToAbout80Percent) {
  db_->MaxSize = 1;
  ASSERT_TRUE(db_->Open());
  // 4315 × 243 bytes still fit in 1 MB; the 4316th record does not.
  AppendMany(4315);
  EXPECT_EQ(ReadTable(File()).header_count, 4315u);
  ASSERT_EQ(db_->AppendRecord(*Record("one too many")), 4316);
  Table t = ReadTable(File());
  ASSERT_EQ(t.records.size(), 3453u);
  EXPECT_EQ(t.Ids().front(), 864);
  EXPECT_EQ(t.Ids().back(), 4316);
  EXPECT_EQ(t.file_size, static_cast<std::size_t>(t.header_length) + 3453 * 243 + 1);
  EXPECT_EQ(db_->AppendRecord(*Record("next")), 4317);
}

// A log-writer pass's records go in as one batch: numbered in order, all
// whole in the file, and trimmed once after the batch by the same rule.
TEST_F(HistoryTest, ABatchOfRecordsIsNumberedInOrderAndTrimmedOnceAfterIt) {
  db_->MaxSize = 1;
  ASSERT_TRUE(db_->Open());
  AppendMany(4300);
  std::vector<std::unique_ptr<CHistoryMessage>> owned;
  std::vector<const CHistoryMessage*> batch;
  for (int i = 0; i < 20; ++i) {
    owned.push_back(Record("batched " + std::to_string(i)));
    batch.push_back(owned.back().get());
  }
  EXPECT_EQ(db_->AppendRecords(batch), 4320);
  Table t = ReadTable(File());
  // 4320 × 243 bytes exceed 1 MB: down to (4320 × 243 − 838860) ÷ 243 fewer.
  ASSERT_EQ(t.records.size(), 3453u);
  EXPECT_EQ(t.header_count, 3453u);
  EXPECT_EQ(t.Ids().front(), 868);
  EXPECT_EQ(t.Ids().back(), 4320);
  EXPECT_EQ(t.file_size, static_cast<std::size_t>(t.header_length) + 3453 * 243 + 1);
  EXPECT_EQ(db_->AppendRecord(*Record("next")), 4321);
}

TEST_F(HistoryTest, SizeLimitsThatAre32BitTroubleOrBelowOneTrimNothingOfASmallTable) {
  // 4096 MB is 2^32 bytes (0 in 32 bits); 0 and below count as 1 MB.
  for (int max_size : {4096, INT_MAX, 0, -5}) {
    SCOPED_TRACE(max_size);
    fs::remove(File());
    db_ = std::make_unique<CHistoryDatabase>();
    db_->Path = home_;
    db_->MaxSize = max_size;
    ASSERT_TRUE(db_->Open());
    AppendMany(10);
    EXPECT_EQ(ReadTable(File()).records.size(), 10u);
  }
}

TEST_F(HistoryTest, WithAppendingOffNothingIsAppendedOrTrimmed) {
  db_->MaxSize = 1;
  ASSERT_TRUE(db_->Open());
  AppendMany(3);
  db_->Enabled = FALSE;
  db_->MaxSize = -1;
  EXPECT_EQ(db_->AppendRecord(*Record("off")), -1);
  EXPECT_EQ(ReadTable(File()).Ids(), (std::vector<long>{1, 2, 3}));
  EXPECT_EQ(db_->LastId, 3);

  CHistoryDatabase closed;  // never opened
  EXPECT_EQ(closed.AppendRecord(*Record("closed")), -1);
  closed.Flush();
  closed.Purge();
}

TEST_F(HistoryTest, APurgeRemovesExactlyTheOldRecordsWhereverTheyStand) {
  FixLocalNow(COleDateTime(2026, 6, 15, 12, 0, 0));
  const long long now = CTime(2026, 6, 15, 12, 0, 0).GetTime();
  const long long day = 86400;
  db_->MaxDays = 7;
  ASSERT_TRUE(db_->Open());
  // Records come in when sessions end: a long session's record follows
  // younger ones.
  struct {
    long long start;
    bool kept;
  } records[] = {
      {now - 1 * day, true},       {now - 10 * day, false}, {now - 2 * day, true},
      {now - 8 * day, false},      {now - 7 * day, true},   // exactly at the cut-off
      {now - 7 * day - 1, false},  {now, true},
  };
  std::vector<long> kept;
  for (const auto& r : records) {
    int id = db_->AppendRecord(*Record("s", r.start));
    ASSERT_GT(id, 0);
    if (r.kept) kept.push_back(id);
  }
  db_->Purge();
  Table t = ReadTable(File());
  EXPECT_EQ(t.Ids(), kept);
  EXPECT_EQ(t.header_count, kept.size()) << "packed: no deleted records stay";
  db_->Purge();
  EXPECT_EQ(ReadTable(File()).Ids(), kept);
  EXPECT_EQ(db_->AppendRecord(*Record("later", now)), 8);
}

TEST_F(HistoryTest, ATableThatCannotBeOpenedIsKeptAndHistoryStaysOff) {
  // A table of another layout: no TKUSERNAME.
  std::string other_layout;
  {
    CODE4 code;
    code4init(&code);
    const FIELD4INFO fields[] = {{"ID", r4num, 10, 0, 0}, {"COMPNAME", r4str, 20, 0, 0},
                                 {nullptr, 0, 0, 0, 0}};
    DATA4* d = d4create(&code, (home_ + "/other.dbf").c_str(), fields, nullptr);
    ASSERT_NE(d, nullptr);
    d4close(d);
    code4initUndo(&code);
    std::ifstream in(home_ + "/other.dbf", std::ios::binary);
    other_layout.assign(std::istreambuf_iterator<char>(in), {});
  }
  struct Case {
    const char* name;
    std::string bytes;
    const char* says;
  } cases[] = {
      {"not a table", "some text that an editor left here", "exists but cannot be opened"},
      {"a header cut short", std::string("\x03\x7A\x06\x0F", 4), "exists but cannot be opened"},
      {"another layout", other_layout, "has no field USERNAME"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(File(), std::ios::binary | std::ios::trunc) << c.bytes;
    db_ = std::make_unique<CHistoryDatabase>();
    db_->Path = home_;
    EXPECT_FALSE(db_->Open());
    EXPECT_NE(db_->GetOpenError().find(c.says), std::string::npos) << db_->GetOpenError();
    EXPECT_EQ(db_->AppendRecord(*Record("lost")), -1);
    std::ifstream in(File(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.bytes) << "history is kept";
  }
}

TEST_F(HistoryTest, APathThatIsNoUsableFolderIsRefused) {
  std::ofstream(home_ + "/plain-file") << "x";
  for (std::string path : {home_ + "/plain-file", home_ + "/plain-file/below",
                           home_ + "/missing/two-levels"}) {
    SCOPED_TRACE(path);
    db_ = std::make_unique<CHistoryDatabase>();
    db_->Path = path;
    EXPECT_FALSE(db_->Open());
    EXPECT_NE(db_->GetOpenError().find("The history path \"" + path + "\" is not a usable folder"),
              std::string::npos)
        << db_->GetOpenError();
    EXPECT_FALSE(fs::exists(path + "/history.dbf"));
  }
  db_ = std::make_unique<CHistoryDatabase>();
  db_->Path = "made-on-open";
  ASSERT_TRUE(db_->Open()) << db_->GetOpenError();
  EXPECT_TRUE(fs::exists(home_ + "/made-on-open/history.dbf"));
}

TEST_F(HistoryTest, EveryTableAccessWaitsForTheNamedMutex) {
  ASSERT_TRUE(db_->Open());
  HANDLE held = CreateMutex(nullptr, FALSE, CHistoryDatabase::kLockName);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(WaitForSingleObject(held, INFINITE), WAIT_OBJECT_0);
  std::atomic<int> done{0};
  std::thread writer([&] {
    db_->AppendRecord(*Record("waits"));
    ++done;
    db_->Flush();
    ++done;
    db_->Purge();
    ++done;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_EQ(done.load(), 0);
  ReleaseMutex(held);
  writer.join();
  EXPECT_EQ(done.load(), 3);
  CloseHandle(held);
}

TEST_F(HistoryTest, APurgeOnAnotherThreadNeverLosesAnAppend) {
  FixLocalNow(COleDateTime(2026, 6, 15, 12, 0, 0));
  const long long now = CTime(2026, 6, 15, 12, 0, 0).GetTime();
  ASSERT_TRUE(db_->Open());
  CLogManager log;
  log.SetHistorySink(&db_->Sink());
  ASSERT_TRUE(log.CreateThread());
  // Running once its queue takes messages.
  ASSERT_TRUE(WaitFor([&] { return log.Queue.Post(new CLogEntry("", nullptr)) != FALSE; },
                      std::chrono::seconds(10)));
  std::atomic<bool> stop{false};
  std::thread scheduler([&] {
    while (!stop) {
      db_->Purge();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  constexpr int kRecords = 300;
  for (int i = 0; i < kRecords; ++i) {
    // Every other record is old and goes with a purge; the rest must stay.
    log.PostLogMessage(Record("x", i % 2 == 0 ? now : now - 30 * 86400).release());
  }
  log.Quit();  // its exit writes what is still queued
  EXPECT_EQ(WaitForSingleObject(log.m_hThread, 30000), WAIT_OBJECT_0);
  stop = true;
  scheduler.join();
  EXPECT_EQ(db_->LastId, kRecords);
  db_->Purge();
  std::vector<long> expected;
  for (int i = 1; i <= kRecords; i += 2) expected.push_back(i);
  EXPECT_EQ(ReadTable(File()).Ids(), expected);
}

}  // namespace
