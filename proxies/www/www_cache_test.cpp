#include "proxies/www/www_cache.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "foundation/registry_form_test_support.h"
#include "foundation/registry_helpers.h"
#include "foundation/tk_data_object.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/mem_file.h"
#include "policy/request_criterion.h"
#include "test_support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<BYTE>;

Bytes Record(const std::string& url, const std::string& file_name, DWORD size,
             const std::string& type = "text/plain", DWORD hits = 0) {
  CCacheEntry entry;
  entry.URL = url;
  entry.FileName = file_name;
  entry.ContentType = type;
  entry.Size = size;
  entry.SetHits(hits);
  entry.SetValidated(CTime(1000000));
  entry.LastModified = CTime(900000);
  CMemFile file;
  CArchive ar(&file, CArchive::store);
  entry.Serialize(ar);
  ar.Close();
  return file.Detach();
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A session as IsCacheable sees it: request variables 12, 13, 15 and the
// request headers.
class FakeSession : public CPolicySession {
 public:
  std::map<int, std::string> variables;
  std::map<std::string, std::string> headers;

  std::string GetUserName() const override { return "Guest"; }
  int GetAuthLevel() const override { return 0; }
  void SetAuthLevel(int) override {}
  DWORD GetClientAddress() const override { return 0x7F000001; }
  int GetLoginLevel() override { return 0; }
  void GetVariable(int id, CTKDataObject& value) override {
    auto it = variables.find(id);
    if (it != variables.end()) value.SetString(it->second);
  }
  void GetHeaderVariable(const std::string& name, CTKDataObject& value) override {
    auto it = headers.find(name);
    if (it != headers.end()) value.SetString(it->second);
  }
  void SetEndTime(BOOL, const COleDateTime&) override {}
};

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_dir_.emplace("trovane-cache");
    home_ = home_dir_->path();
    ASSERT_FALSE(home_.empty());
    cache_ = std::make_unique<CWWWCache>();
    cache_->CacheOptions = 3;
    cache_->SetOverLimitHandler([this] { ++over_limit_calls_; });
  }
  void TearDown() override {
    cache_.reset();
    home_dir_.reset();
  }

  fs::path Dir() const { return fs::path(home_) / "cache"; }
  fs::path FilePath(const std::string& name) const { return Dir() / (name + ".tkc"); }
  fs::path IndexPath() const { return Dir() / "cache.idx"; }
  fs::path EventLog() const { return fs::path(home_) / "EventLog" / "Application.log"; }
  static std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void WriteIndex(const Bytes& bytes) {
    fs::create_directories(Dir());
    std::ofstream out(IndexPath(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  Bytes ReadIndex() const {
    std::ifstream in(IndexPath(), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  // The URLs of the index's records, in order.
  std::vector<std::string> IndexedURLs() const {
    const Bytes bytes = ReadIndex();
    CMemFile file(bytes.data(), bytes.size());
    CArchive ar(&file, CArchive::load);
    std::vector<std::string> urls;
    while (ar.BytesRemaining() > 0) {
      CCacheEntry entry;
      entry.Serialize(ar);
      urls.push_back(entry.URL);
    }
    return urls;
  }
  void Touch(const std::string& name, std::size_t size = 1) {
    fs::create_directories(Dir());
    std::ofstream(FilePath(name), std::ios::binary) << std::string(size, 'x');
  }

  // What a session does: create, write the body, fill and commit.
  std::shared_ptr<CCacheEntry> Store(const std::string& url, DWORD size,
                                     const std::string& type = "text/plain") {
    auto entry = cache_->CreateEntry(url);
    EXPECT_NE(entry, nullptr);
    if (!entry) return nullptr;
    Touch(entry->FileName, size);
    entry->Size = size;
    entry->ContentType = type;
    cache_->CommitEntry(entry);
    return entry;
  }

  std::optional<trovane::test_support::TempHome> home_dir_;
  std::string home_;
  std::unique_ptr<CWWWCache> cache_;
  int over_limit_calls_ = 0;
};

// ---- file names -------------------------------------------------------------

TEST(CacheFileNames, TheCounterCountsInBase36AndSkipsEightZ) {
  const struct {
    const char* name;
    const char* next;
  } cases[] = {
      {"00000000", "00000001"}, {"00000009", "0000000A"}, {"0000000Z", "00000010"},
      {"0000ZZZZ", "00010000"}, {"ZZZZZZZY", "00000000"}, {"ZZZZZZZZ", "00000000"},
      // A name the counter never gives starts the count again.
      {"0000000a", "00000001"}, {"1234567", "00000001"},
  };
  for (const auto& c : cases) EXPECT_EQ(CWWWCache::NextFileName(c.name), c.next) << c.name;
}

TEST(CacheFileNames, OnlyEightBase36DigitsAreAFileName) {
  const struct {
    const char* name;
    BOOL valid;
  } cases[] = {
      {"00000001", TRUE}, {"ZZ09AB12", TRUE},  {"1234567", FALSE},  {"123456789", FALSE},
      {"0000000a", FALSE}, {"../../x1", FALSE}, {"0000/001", FALSE}, {"", FALSE},
  };
  for (const auto& c : cases) EXPECT_EQ(CWWWCache::IsValidFileName(c.name), c.valid) << c.name;
}

// ---- store and index --------------------------------------------------------

TEST_F(CacheTest, ACommittedEntryIsInTheMapAndAppendedToTheIndex) {
  ASSERT_TRUE(cache_->LoadIndex());
  EXPECT_TRUE(fs::exists(IndexPath()));
  auto entry = Store("example.com/a", 1234);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->FileName, "00000001");
  EXPECT_TRUE(cache_->Contains("example.com/a"));
  EXPECT_EQ(cache_->Lookup("example.com/a"), entry);
  EXPECT_EQ(cache_->GetTotals().TotalSize, 1234);

  CMemFile file;
  CArchive ar(&file, CArchive::store);
  entry->Serialize(ar);
  ar.Close();
  EXPECT_EQ(ReadIndex(), file.Detach());

  // The next entry takes the next name.
  EXPECT_EQ(Store("example.com/b", 1)->FileName, "00000002");
}

TEST_F(CacheTest, AnUncommittedEntryIsNotInTheCache) {
  ASSERT_TRUE(cache_->LoadIndex());
  auto entry = cache_->CreateEntry("example.com/a");
  ASSERT_NE(entry, nullptr);
  EXPECT_FALSE(cache_->Contains("example.com/a"));
  EXPECT_EQ(cache_->CreateEntry(std::string(CWWWCache::kMaxURLLength + 1, 'u')), nullptr);
}

TEST_F(CacheTest, LoadingKeepsTheLaterRecordOfAURLAndDeletesTheEarlierFile) {
  Touch("00000001");
  Touch("00000002");
  WriteIndex(Concat({Record("h/x", "00000001", 10), Record("h/x", "00000002", 20),
                     Record("h/y", "0000000A", 5)}));
  Touch("0000000A", 5);
  ASSERT_TRUE(cache_->LoadIndex());
  ASSERT_NE(cache_->Lookup("h/x"), nullptr);
  EXPECT_EQ(cache_->Lookup("h/x")->FileName, "00000002");
  EXPECT_FALSE(fs::exists(FilePath("00000001")));
  EXPECT_TRUE(fs::exists(FilePath("00000002")));
  EXPECT_EQ(cache_->LastFileName, "0000000A");
  EXPECT_EQ(cache_->GetTotals().TotalSize, 25);
  // The rewritten index holds each URL once.
  EXPECT_EQ(ReadIndex(), Concat({Record("h/x", "00000002", 20), Record("h/y", "0000000A", 5)}));
  EXPECT_EQ(cache_->CacheOptions, 3);
}

TEST_F(CacheTest, RecordsWithoutAUsableFileNameAreDroppedFromTheIndex) {
  // A 7-character name, and an 8-character one that would leave the cache
  // directory.
  fs::create_directories(fs::path(home_) / "keep");
  std::ofstream(fs::path(home_) / "keep.tkc") << "precious";
  WriteIndex(Concat({Record("h/short", "1234567", 1), Record("h/escape", "../keep", 1),
                     Record("h/dup", "00000003", 1), Record("h/dup", "../keep", 1),
                     Record("h/ok", "00000004", 1)}));
  ASSERT_TRUE(cache_->LoadIndex());
  EXPECT_FALSE(cache_->Contains("h/short"));
  EXPECT_FALSE(cache_->Contains("h/escape"));
  EXPECT_TRUE(cache_->Contains("h/ok"));
  EXPECT_EQ(cache_->Lookup("h/dup")->FileName, "00000003");
  EXPECT_TRUE(fs::exists(fs::path(home_) / "keep.tkc"));
  EXPECT_EQ(ReadIndex(), Concat({Record("h/dup", "00000003", 1), Record("h/ok", "00000004", 1)}));
}

TEST_F(CacheTest, LoadingDeletesCacheFilesNoRecordNamesAndNothingElse) {
  // Bodies of sessions that never committed, beside files the cache never
  // made.
  Touch("00000001", 4);
  Touch("00000002", 1000);
  Touch("0000000Z", 1000);
  WriteIndex(Record("h/a", "00000001", 4));
  const char* const foreign[] = {"notes.txt", "0000000a.tkc", "00000003.tkc.part",
                                 "0000003.tkc", "000000003.tkc", "00000004.TKC"};
  for (const char* name : foreign) std::ofstream(Dir() / name) << "mine";
  fs::create_directories(Dir() / "00000005.tkc");
  std::ofstream(fs::path(home_) / "outside") << "mine";
  fs::create_symlink(fs::path(home_) / "outside", Dir() / "00000006.tkc");

  ASSERT_TRUE(cache_->LoadIndex());
  EXPECT_TRUE(fs::exists(FilePath("00000001")));
  EXPECT_FALSE(fs::exists(FilePath("00000002")));
  EXPECT_FALSE(fs::exists(FilePath("0000000Z")));
  for (const char* name : foreign) EXPECT_TRUE(fs::exists(Dir() / name)) << name;
  EXPECT_TRUE(fs::is_directory(Dir() / "00000005.tkc"));
  EXPECT_TRUE(fs::is_symlink(Dir() / "00000006.tkc"));
  EXPECT_TRUE(fs::exists(fs::path(home_) / "outside"));
  EXPECT_EQ(cache_->GetTotals().TotalSize, 4);
}

TEST_F(CacheTest, ADamagedIndexKeepsTheEarlierRecordsWarnsAndCachingGoesOn) {
  const Bytes good = Record("h/a", "00000001", 3);
  Bytes cut = Record("h/b", "00000002", 3);
  cut.resize(cut.size() - 2);
  const struct {
    const char* what;
    Bytes tail;
  } cases[] = {
      {"cut record", cut},
      // A URL that announces 65533 bytes but the file ends.
      {"length beyond the end", Bytes{0xFF, 0xFD, 0xFF, 'h'}},
      // A URL that announces four gigabytes.
      {"huge length", Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      // A content type longer than the index allows.
      {"long content type",
       Record("h/c", "00000003", 1, std::string(CWWWCache::kMaxContentTypeLength + 1, 't'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(EventLog());
    cache_ = std::make_unique<CWWWCache>();
    cache_->CacheOptions = 3;
    Touch("00000001", 3);
    WriteIndex(Concat({good, c.tail}));
    EXPECT_TRUE(cache_->LoadIndex());
    EXPECT_TRUE(cache_->Contains("h/a"));
    EXPECT_EQ(cache_->GetCount(), 1u);
    EXPECT_EQ(ReadIndex(), good);
    const std::string log = ReadText(EventLog());
    EXPECT_NE(log.find("\tTrovaneEngine\tWarning\t"), std::string::npos) << log;
    EXPECT_NE(log.find("The cache index " + IndexPath().string() + " is damaged at byte " +
                       std::to_string(good.size()) + ": the 1 records before it are kept"),
              std::string::npos)
        << log;

    // The cache works on, and what it appends now is read at the next start.
    EXPECT_EQ(cache_->CacheOptions, 3);
    EXPECT_TRUE(cache_->IsStoring() && cache_->IsServing());
    Store("h/new", 2);
    cache_ = std::make_unique<CWWWCache>();
    fs::remove(EventLog());
    ASSERT_TRUE(cache_->LoadIndex());
    EXPECT_TRUE(cache_->Contains("h/a"));
    EXPECT_TRUE(cache_->Contains("h/new"));
    EXPECT_FALSE(fs::exists(EventLog()));
    fs::remove(IndexPath());
  }
}

TEST_F(CacheTest, AnIndexThatCannotBeOpenedSwitchesTheCacheOff) {
  cache_->CacheDirectory = home_ + "/no/such/parent/cache";
  EXPECT_FALSE(cache_->LoadIndex());
  EXPECT_EQ(cache_->CacheOptions, 0);
  EXPECT_FALSE(cache_->IsStoring());
  EXPECT_FALSE(cache_->IsServing());
}

TEST_F(CacheTest, ARestartKeepsEntriesHitsAndTheFileCounter) {
  ASSERT_TRUE(cache_->LoadIndex());
  Store("h/a", 10)->AddHit();
  Store("h/b", 20);
  cache_->CloseIndex();
  EXPECT_EQ(cache_->GetCount(), 0u);

  CWWWCache again;
  ASSERT_TRUE(again.LoadIndex());
  ASSERT_NE(again.Lookup("h/a"), nullptr);
  EXPECT_EQ(again.Lookup("h/a")->GetHits(), 1u);
  EXPECT_EQ(again.Lookup("h/b")->FileName, "00000002");
  EXPECT_EQ(again.GetTotals().TotalSize, 30);
  EXPECT_EQ(again.GetTotals().TotalHitBytes, 10);
  EXPECT_EQ(again.CreateEntry("h/c")->FileName, "00000003");
}

TEST_F(CacheTest, TheIndexKeepsWhenACopyWasFetchedNotWhenItWasLastUsed) {
  ASSERT_TRUE(cache_->LoadIndex());
  auto entry = Store("h/a", 10);
  const CTime fetched(1000000);
  entry->SetValidated(fetched);
  entry->SetLastAccess(CTime(2000000));  // sent since
  cache_->CloseIndex();

  CWWWCache again;
  ASSERT_TRUE(again.LoadIndex());
  ASSERT_NE(again.Lookup("h/a"), nullptr);
  EXPECT_EQ(again.Lookup("h/a")->GetValidated(), fetched);
  EXPECT_EQ(again.Lookup("h/a")->GetLastAccess(), fetched);
}

TEST_F(CacheTest, ANewCopyReplacesTheOldOneWithoutChangingTheHeldEntry) {
  ASSERT_TRUE(cache_->LoadIndex());
  auto old = Store("h/a", 10, "image/gif");
  old->AddHit();
  auto held = cache_->Lookup("h/a");  // a session sending the old copy

  auto fresh = cache_->CreateEntry("h/a");
  EXPECT_FALSE(cache_->Contains("h/a"));
  EXPECT_FALSE(fs::exists(FilePath(old->FileName)));
  EXPECT_EQ(fresh->ContentType, "image/gif");
  EXPECT_EQ(fresh->GetHits(), 1u);
  EXPECT_NE(fresh, held);
  EXPECT_EQ(held->FileName, "00000001");
  EXPECT_EQ(held->Size, 10u);
  EXPECT_EQ(cache_->GetTotals().TotalSize, 0);
}

TEST_F(CacheTest, TwoSessionsStoringOneURLLeaveOnlyTheLaterCopy) {
  ASSERT_TRUE(cache_->LoadIndex());
  auto first = cache_->CreateEntry("h/a");
  auto second = cache_->CreateEntry("h/a");
  Touch(first->FileName, 5);
  Touch(second->FileName, 7);
  first->Size = 5;
  second->Size = 7;
  cache_->CommitEntry(first);
  cache_->CommitEntry(second);
  EXPECT_EQ(cache_->Lookup("h/a"), second);
  EXPECT_FALSE(fs::exists(FilePath(first->FileName)));
  EXPECT_EQ(cache_->GetTotals().TotalSize, 7);
}

TEST_F(CacheTest, UnderParallelCommitsOfOneURLTheIndexNamesTheCopyKept) {
  // Several sessions fetching one URL at once commit at once; whichever
  // copy the map keeps, the index's last record of the URL must name it,
  // or the next start serves a file already deleted.
  ASSERT_TRUE(cache_->LoadIndex());
  constexpr int kSessions = 8;
  constexpr int kRounds = 150;
  int wrong_rounds = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::shared_ptr<CCacheEntry>> entries;
    for (int i = 0; i < kSessions; ++i) {
      entries.push_back(cache_->CreateEntry("h/shared"));
      entries.back()->Size = 1;
    }
    std::atomic<int> ready{0};
    std::vector<std::thread> sessions;
    for (int i = 0; i < kSessions; ++i) {
      sessions.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < kSessions) {
        }
        cache_->CommitEntry(entries[static_cast<std::size_t>(i)]);
      });
    }
    for (auto& t : sessions) t.join();
    const Bytes bytes = ReadIndex();
    CMemFile file(bytes.data(), bytes.size());
    CArchive ar(&file, CArchive::load);
    std::string last;
    while (ar.BytesRemaining() > 0) {
      CCacheEntry record;
      record.Serialize(ar);
      if (record.URL == "h/shared") last = record.FileName;
    }
    if (last != cache_->Lookup("h/shared")->FileName) ++wrong_rounds;
  }
  EXPECT_EQ(wrong_rounds, 0);
}

TEST_F(CacheTest, ACommitDoesNotWaitForAnIndexWriteUnderWayAndTheNextWriteTakesItsRecord) {
  // A session whose client is answered must not wait behind another's
  // index write: under a stream of new URLs the waiting sessions would
  // hold their connections until the process ran out of descriptors.
  ASSERT_TRUE(cache_->LoadIndex());
  const std::vector<std::string> before = IndexedURLs();
  std::unique_lock<std::mutex> writer(cache_->IndexLockForTesting());
  auto committed = std::async(std::launch::async, [this] { Store("example.com/a", 1); });
  EXPECT_EQ(committed.wait_for(std::chrono::seconds(5)), std::future_status::ready)
      << "the commit waited for the index write under way";
  writer.unlock();
  committed.wait();
  EXPECT_NE(cache_->Lookup("example.com/a"), nullptr);
  // Its record waits for the next write, which takes it along.
  Store("example.com/b", 1);
  std::vector<std::string> expected = before;
  expected.insert(expected.end(), {"example.com/a", "example.com/b"});
  EXPECT_EQ(IndexedURLs(), expected);
}

TEST_F(CacheTest, CommitsDuringIndexRewritesAllReachTheIndex) {
  // A rewrite takes its image of the map while commits go on and writes it
  // after the map lock is released: a commit that changed the map after
  // the image was taken must still follow it in the file, and one the
  // image holds must not come back after it with an older copy.
  ASSERT_TRUE(cache_->LoadIndex());
  constexpr int kSessions = 4;
  constexpr int kCommits = 300;
  std::atomic<bool> stop{false};
  std::thread rewriter([this, &stop] {
    while (!stop) cache_->WriteIndex();
  });
  std::vector<std::thread> sessions;
  for (int t = 0; t < kSessions; ++t) {
    sessions.emplace_back([this, t] {
      for (int i = 0; i < kCommits; ++i) {
        // Each session's own URLs, and one all of them replace in turn.
        const std::string url = i % 3 == 0 ? "h/shared" : "h/" + std::to_string(t * kCommits + i);
        auto entry = cache_->CreateEntry(url);
        entry->Size = 1;
        cache_->CommitEntry(entry);
      }
    });
  }
  for (auto& s : sessions) s.join();
  stop = true;
  rewriter.join();
  const Bytes bytes = ReadIndex();
  CMemFile file(bytes.data(), bytes.size());
  CArchive ar(&file, CArchive::load);
  std::map<std::string, std::string> last;
  while (ar.BytesRemaining() > 0) {
    CCacheEntry record;
    record.Serialize(ar);
    last[record.URL] = record.FileName;
  }
  EXPECT_EQ(last.size(), cache_->GetCount());
  int wrong = 0;
  for (const auto& [url, name] : last) {
    auto kept = cache_->Lookup(url);
    if (!kept || kept->FileName != name) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
}

// ---- size limit and removal -------------------------------------------------

TEST_F(CacheTest, ACommitPastTheLimitWithoutAutoPurgeStopsStoring) {
  ASSERT_TRUE(cache_->LoadIndex());
  cache_->LimitCacheSize = TRUE;
  cache_->MaxSize = 1;
  cache_->AutoPurge = FALSE;
  Store("h/small", 600000);
  auto big = Store("h/big", 600000);
  EXPECT_FALSE(cache_->Contains("h/big"));
  EXPECT_FALSE(fs::exists(FilePath(big->FileName)));
  EXPECT_EQ(cache_->CacheOptions, cache_option::kServe);
  EXPECT_EQ(cache_->GetTotals().TotalSize, 600000);
  EXPECT_EQ(IndexedURLs(), (std::vector<std::string>{"h/small"}));

  // Freeing room by the administration's removal switches storing on again.
  cache_->RemoveByURL("http://h/small");
  EXPECT_EQ(cache_->CacheOptions, 3);
}

TEST_F(CacheTest, RemovalNeverSwitchesOnStoringTheAdministratorTurnedOff) {
  ASSERT_TRUE(cache_->LoadIndex());
  Store("h/a", 10);
  cache_->CacheOptions = 0;
  cache_->RemoveEntry("h/a", TRUE);
  EXPECT_EQ(cache_->CacheOptions, 0);
}

TEST_F(CacheTest, RemoveByURLIgnoresTheSchemeInAnyCase) {
  ASSERT_TRUE(cache_->LoadIndex());
  for (const char* text : {"HTTP://host/x", "http://host/x", "host/x", "Http://host/x"}) {
    Store("host/x", 3);
    cache_->RemoveByURL(text);
    EXPECT_FALSE(cache_->Contains("host/x")) << text;
  }
  Store("host/x", 3);
  cache_->RemoveByURL("ftp://host/x");
  EXPECT_TRUE(cache_->Contains("host/x"));
}

TEST_F(CacheTest, AHeldEntryOutlivesItsRemoval) {
  ASSERT_TRUE(cache_->LoadIndex());
  Store("h/a", 10);
  auto held = cache_->Lookup("h/a");
  cache_->RemoveEntry("h/a", FALSE);
  cache_->CloseIndex();
  EXPECT_EQ(held->URL, "h/a");
  held->AddHit();
  EXPECT_EQ(held->GetHits(), 1u);
}

// ---- columns ----------------------------------------------------------------

TEST(CacheEntryColumns, EachColumnGivesItsValue) {
  CCacheEntry entry;
  entry.URL = "h/a";
  entry.FileName = "00000001";
  entry.Size = 100;
  entry.ContentType = "text/html";
  entry.SetHits(3);
  const CTime now(1000000);
  entry.SetLastAccess(now - CTimeSpan(7200 + 59));
  entry.LastModified = now - CTimeSpan(3600 * 5);
  const CCacheTotals totals{1000, 3000};
  const struct {
    int column;
    int type;
    std::string text;
    double number;
  } cases[] = {
      {0, CTKDataObject::kString, "h/a", 0},     {1, CTKDataObject::kString, "00000001", 0},
      {2, CTKDataObject::kInt, "", 100},         {3, CTKDataObject::kString, "text/html", 0},
      {4, CTKDataObject::kInt, "", 3},           {5, CTKDataObject::kInt, "", 300},
      {6, CTKDataObject::kDouble, "", 100.0},    {7, CTKDataObject::kInt, "", 2},
      {8, CTKDataObject::kInt, "", 5},           {9, CTKDataObject::kNone, "", 0},
  };
  for (const auto& c : cases) {
    CTKDataObject value;
    entry.GetField(c.column, value, totals, now);
    EXPECT_EQ(value.DataType, c.type) << c.column;
    if (c.type == CTKDataObject::kString) {
      EXPECT_EQ(value.strData, c.text) << c.column;
    } else if (c.type == CTKDataObject::kInt) {
      EXPECT_EQ(value.nData, c.number) << c.column;
    } else if (c.type == CTKDataObject::kDouble) {
      EXPECT_DOUBLE_EQ(value.dData, c.number) << c.column;
    }
  }
  CTKDataObject value;
  entry.GetField(6, value, CCacheTotals{1000, 0}, now);
  EXPECT_DOUBLE_EQ(value.dData, 100.0);
  entry.GetField(6, value, CCacheTotals{1000, 6000}, now);
  EXPECT_DOUBLE_EQ(value.dData, 50.0);
}

// ---- purge and verify -------------------------------------------------------

std::unique_ptr<CRequestFilter> TypeFilter(const std::string& type) {
  auto criterion = std::make_unique<CCachePurgeCriterion>();
  criterion->DataIndex = 3;
  criterion->Comparison = CRequestCriterion::kEquals;
  criterion->Value.SetString(type);
  auto filter = std::make_unique<CRequestFilter>();
  filter->AddCriterion(std::move(criterion));
  return filter;
}

TEST_F(CacheTest, APurgeRemovesTheMatchingEntriesAndRewritesTheIndex) {
  ASSERT_TRUE(cache_->LoadIndex());
  Store("h/gif", 10, "image/gif");
  Store("h/txt", 20, "text/plain");
  cache_->PurgeFilter.AddTail(TypeFilter("image/gif").release());
  cache_->Purge();
  EXPECT_FALSE(cache_->Contains("h/gif"));
  EXPECT_FALSE(fs::exists(FilePath("00000001")));
  EXPECT_TRUE(cache_->Contains("h/txt"));
  EXPECT_EQ(IndexedURLs(), (std::vector<std::string>{"h/txt"}));
  EXPECT_EQ(cache_->GetCount(), 1u);
  EXPECT_EQ(cache_->CacheOptions, 3);
  EXPECT_FALSE(cache_->MaintenanceRunning);
  EXPECT_EQ(over_limit_calls_, 0);
}

TEST_F(CacheTest, APurgeThatLeavesTheCacheOverItsLimitStopsStoringAndTellsTheMonitors) {
  ASSERT_TRUE(cache_->LoadIndex());
  Store("h/a", 700000);
  Store("h/b", 700000);  // no limit yet
  cache_->LimitCacheSize = TRUE;
  cache_->MaxSize = 1;
  cache_->Purge();  // an empty purge filter removes nothing
  EXPECT_EQ(cache_->CacheOptions, cache_option::kServe);
  EXPECT_EQ(over_limit_calls_, 1);
}

TEST_F(CacheTest, AnOverflowingCommitWithAutoPurgeStartsAPurge) {
  ASSERT_TRUE(cache_->LoadIndex());
  cache_->LimitCacheSize = TRUE;
  cache_->MaxSize = 1;
  cache_->PurgeFilter.AddTail(TypeFilter("image/gif").release());
  Store("h/gif", 700000, "image/gif");
  Store("h/big", 700000);
  ASSERT_TRUE(cache_->WaitForWorkers(5000));
  EXPECT_FALSE(cache_->Contains("h/big"));
  EXPECT_FALSE(cache_->Contains("h/gif"));
  EXPECT_EQ(cache_->CacheOptions, 3);
}

TEST_F(CacheTest, APurgeOrVerifyStartedWhileOneRunsReturnsAtOnce) {
  ASSERT_TRUE(cache_->LoadIndex());
  Touch("00000009");
  Store("h/gif", 10, "image/gif");
  fs::remove(FilePath("00000001"));
  cache_->PurgeFilter.AddTail(TypeFilter("image/gif").release());
  cache_->MaintenanceRunning = TRUE;
  cache_->Purge();
  cache_->Verify();
  EXPECT_TRUE(cache_->Contains("h/gif"));
  EXPECT_TRUE(cache_->MaintenanceRunning);
  EXPECT_FALSE(cache_->IsStoring());
  EXPECT_FALSE(cache_->IsServing());
  cache_->MaintenanceRunning = FALSE;
}

// A purge rule that plays the administrator: while the purge runs it looks
// at what sessions see and replaces the options.
class OptionsChangingFilter : public CRequestFilter {
 public:
  explicit OptionsChangingFilter(CWWWCache& cache) : cache_(cache) {}
  BOOL MatchesEntry(CCacheEntryVariables&) override {
    storing_seen = cache_.IsStoring();
    serving_seen = cache_.IsServing();
    cache_.CacheOptions = cache_option::kServe;
    return FALSE;
  }
  BOOL storing_seen = TRUE;
  BOOL serving_seen = TRUE;

 private:
  CWWWCache& cache_;
};

TEST_F(CacheTest, AMaintenanceRunSuspendsTheCacheAndKeepsOptionsChangedMeanwhile) {
  ASSERT_TRUE(cache_->LoadIndex());
  Store("h/a", 10);
  auto* filter = new OptionsChangingFilter(*cache_);
  cache_->PurgeFilter.AddTail(filter);
  cache_->Purge();
  EXPECT_FALSE(filter->storing_seen);
  EXPECT_FALSE(filter->serving_seen);
  EXPECT_EQ(cache_->CacheOptions, cache_option::kServe);
  EXPECT_TRUE(cache_->IsServing());
}

TEST_F(CacheTest, VerifyDropsEntriesWhoseFilesVanished) {
  ASSERT_TRUE(cache_->LoadIndex());
  Store("h/a", 10);
  Store("h/b", 20);
  fs::remove(FilePath("00000001"));
  ASSERT_TRUE(cache_->StartVerify());
  ASSERT_TRUE(cache_->WaitForWorkers(5000));
  EXPECT_FALSE(cache_->Contains("h/a"));
  EXPECT_TRUE(cache_->Contains("h/b"));
  EXPECT_EQ(cache_->GetTotals().TotalSize, 20);
  EXPECT_EQ(cache_->CacheOptions, 3);
  CWWWCache reread;
  ASSERT_TRUE(reread.LoadIndex());
  EXPECT_EQ(reread.GetCount(), 1u);
}

TEST_F(CacheTest, SessionsAndMaintenanceShareEntriesSafely) {
  ASSERT_TRUE(cache_->LoadIndex());
  cache_->PurgeFilter.AddTail(TypeFilter("image/gif").release());
  std::atomic<bool> stop{false};
  std::vector<std::thread> sessions;
  for (int t = 0; t < 4; ++t) {
    sessions.emplace_back([this, t, &stop] {
      for (int i = 0; !stop; ++i) {
        const std::string url = "h/" + std::to_string(i % 8);
        if (auto held = cache_->Lookup(url)) {
          held->AddHit();
          held->SetLastAccess(CTime::GetCurrentTime());
          EXPECT_EQ(held->URL, url);
        }
        auto entry = cache_->CreateEntry(url);
        entry->Size = 10;
        entry->ContentType = (i + t) % 2 ? "image/gif" : "text/plain";
        cache_->CommitEntry(entry);
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    cache_->StartPurge();
    cache_->StartVerify();
    cache_->RemoveByURL("h/1");
  }
  ASSERT_TRUE(cache_->WaitForWorkers(10000));
  stop = true;
  for (auto& t : sessions) t.join();
  cache_->WriteIndex();
  double total = 0;
  for (int i = 0; i < 8; ++i) {
    if (auto e = cache_->Lookup("h/" + std::to_string(i))) total += e->Size;
  }
  EXPECT_EQ(cache_->GetTotals().TotalSize, total);
}

// ---- the session's question -------------------------------------------------

TEST_F(CacheTest, OnlyPlainHTTPGetsAreCacheable) {
  const struct {
    const char* what;
    const char* scheme;
    const char* method;
    const char* header;
    BOOL expected;
  } cases[] = {
      {"plain GET", "HTTP", "GET", nullptr, TRUE},
      {"any case", "http", "get", nullptr, TRUE},
      {"POST", "HTTP", "POST", nullptr, FALSE},
      {"HTTPS", "HTTPS", "GET", nullptr, FALSE},
      {"credentials", "HTTP", "GET", "Authorization", FALSE},
      {"cookie", "HTTP", "GET", "Cookie", FALSE},
  };
  for (const auto& c : cases) {
    FakeSession session;
    session.variables = {{12, c.scheme}, {13, c.method}, {15, "h/a"}};
    if (c.header) session.headers[c.header] = "x";
    EXPECT_EQ(cache_->IsCacheable(session), c.expected) << c.what;
  }
}

TEST_F(CacheTest, WhatToCacheLimitsStoringToTheCacheFilter) {
  auto criterion = std::make_unique<CRequestCriterion>();
  criterion->DataIndex = 15;
  criterion->Comparison = CRequestCriterion::kBeginsWith;
  criterion->Value.SetString("allowed.example");
  auto filter = std::make_unique<CRequestFilter>();
  filter->AddCriterion(std::move(criterion));
  cache_->CacheFilter.AddTail(filter.release());

  FakeSession session;
  session.variables = {{12, "HTTP"}, {13, "GET"}, {15, "other.example/a"}};
  EXPECT_TRUE(cache_->IsCacheable(session));
  cache_->SpecifyWhatToCache = TRUE;
  EXPECT_FALSE(cache_->IsCacheable(session));
  session.variables[15] = "allowed.example/a";
  EXPECT_TRUE(cache_->IsCacheable(session));
}

// ---- settings ---------------------------------------------------------------

TEST_F(CacheTest, SettingsLoadWithDefaultsAndSurviveASave) {
  cache_->LoadFromRegistry("Cache");
  EXPECT_EQ(cache_->SpecifyWhatToCache, 0);
  EXPECT_EQ(cache_->CacheDirectory, "cache");
  EXPECT_EQ(cache_->CacheOptions, 3);
  EXPECT_EQ(cache_->LimitCacheSize, 1);
  EXPECT_EQ(cache_->MaxSize, 50);
  EXPECT_EQ(cache_->AutoPurge, 1);
  EXPECT_EQ(cache_->DaysBeforeCheckVolatile, 2);
  EXPECT_EQ(cache_->DaysBeforeCheckNonVolatile, 60);

  cache_->CacheDirectory = "/var/tmp/c";
  cache_->CacheOptions = 1;
  cache_->MaxSize = 7;
  cache_->DaysBeforeCheckVolatile = 3;
  cache_->PurgeFilter.AddTail(TypeFilter("image/gif").release());
  cache_->SaveToRegistry("Cache");
  EXPECT_EQ(GetRegInt("Cache", "MaxSize", 0), 7);
  EXPECT_EQ(GetRegString("Cache", "CacheDirectory", ""), "/var/tmp/c");

  CWWWCache loaded;
  loaded.LoadFromRegistry("Cache");
  EXPECT_EQ(loaded.CacheDirectory, "/var/tmp/c");
  EXPECT_EQ(loaded.CacheOptions, 1);
  EXPECT_EQ(loaded.MaxSize, 7);
  EXPECT_EQ(loaded.DaysBeforeCheckVolatile, 3);
  EXPECT_EQ(loaded.PurgeFilter.GetCount(), 1);
  EXPECT_EQ(loaded.CacheFilter.GetCount(), 0);
}

// The stored form value by value: names, types, encodings, sub-keys and
// the order the values are first written in; a load and a save give it
// back unchanged.
TEST_F(CacheTest, StoredFormKeepsEveryValueNameTypeAndOrder) {
  cache_->SpecifyWhatToCache = TRUE;
  cache_->CacheDirectory = "/var/tmp/pinned";
  cache_->CacheOptions = 2;
  cache_->LimitCacheSize = FALSE;
  cache_->MaxSize = 8;
  cache_->AutoPurge = FALSE;
  cache_->DaysBeforeCheckVolatile = 4;
  cache_->DaysBeforeCheckNonVolatile = 61;
  cache_->PurgeFilter.AddTail(TypeFilter("image/gif").release());
  cache_->SaveToRegistry("Pinned");
  const std::vector<std::string> expected = {
      ". | SpecifyWhatToCache | 4 | 01000000",
      ". | CacheDirectory | 1 | 2F7661722F746D702F70696E6E656400",
      ". | CacheOptions | 4 | 02000000",
      ". | LimitCacheSize | 4 | 00000000",
      ". | MaxSize | 4 | 08000000",
      ". | AutoPurge | 4 | 00000000",
      ". | DaysBeforeCheckVolatile | 4 | 04000000",
      ". | DaysBeforeCheckNonVolatile | 4 | 3D000000",
      "PurgeFilter\\Filter0 | Name | 1 | 00",
      "PurgeFilter\\Filter0 | Description | 1 | 00",
      "PurgeFilter\\Filter0\\Criterion0 | Type | 1 | 4343616368655075726765437269746572696F6E00",
      "PurgeFilter\\Filter0\\Criterion0 | Name | 1 | 00",
      "PurgeFilter\\Filter0\\Criterion0 | Description | 1 | 00",
      "PurgeFilter\\Filter0\\Criterion0 | Comparison | 4 | 00000000",
      "PurgeFilter\\Filter0\\Criterion0 | DataIndex | 4 | 03000000",
      "PurgeFilter\\Filter0\\Criterion0 | VariableName | 1 | 00",
      "PurgeFilter\\Filter0\\Criterion0 | Not | 4 | 00000000",
      "PurgeFilter\\Filter0\\Criterion0 | DataType | 4 | 02000000",
      "PurgeFilter\\Filter0\\Criterion0 | dwData | 4 | 00000000",
      "PurgeFilter\\Filter0\\Criterion0 | nData | 4 | 00000000",
      "PurgeFilter\\Filter0\\Criterion0 | dData | 3 | 0000000000000000",
      "PurgeFilter\\Filter0\\Criterion0 | strData | 1 | 696D6167652F67696600",
  };
  const std::vector<std::string> form = registry_form::SectionForm("Pinned");
  EXPECT_EQ(form, expected) << registry_form::Joined(form);

  CWWWCache back;
  back.LoadFromRegistry("Pinned");
  back.SaveToRegistry("Again");
  EXPECT_EQ(registry_form::SectionForm("Again"), expected);
}

TEST_F(CacheTest, TheSettingsImageKeepsItsOrderAndALoadLeavesTheLiveCounters) {
  cache_->CacheDirectory = "c";
  cache_->CacheOptions = 2;
  cache_->LimitCacheSize = 1;
  cache_->SpecifyWhatToCache = 0;
  cache_->MaxSize = 9;
  cache_->AutoPurge = 0;
  cache_->DaysBeforeCheckVolatile = 4;
  cache_->DaysBeforeCheckNonVolatile = 5;
  cache_->TotalSize = 1.5;
  cache_->TotalHitBytes = 2.5;
  CMemFile file;
  CArchive ar(&file, CArchive::store);
  cache_->Serialize(ar);
  ar.Close();
  const Bytes image = file.Detach();
  Bytes expected = {1, 'c', 2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0,
                    0, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0};
  for (double d : {1.5, 2.5}) {
    const BYTE* p = reinterpret_cast<const BYTE*>(&d);
    expected.insert(expected.end(), p, p + 8);
  }
  expected.insert(expected.end(), {0, 0, 0, 0});  // two empty filter lists
  EXPECT_EQ(image, expected);

  // A console's image replaces the settings; the counters it carries are
  // what that console last read, and the live cache keeps its own.
  CWWWCache loaded;
  loaded.TotalSize = 7000;
  loaded.TotalHitBytes = 300;
  CMemFile in(image.data(), image.size());
  CArchive load(&in, CArchive::load);
  loaded.Serialize(load);
  EXPECT_EQ(loaded.CacheOptions, 2);
  EXPECT_EQ(loaded.MaxSize, 9);
  EXPECT_EQ(loaded.DaysBeforeCheckNonVolatile, 5);
  EXPECT_EQ(loaded.TotalSize, 7000);
  EXPECT_EQ(loaded.TotalHitBytes, 300);
}

TEST_F(CacheTest, ARelativeDirectoryHangsOffTheHomeFolder) {
  EXPECT_EQ(cache_->GetCacheFilePath("00000001"), home_ + "/cache/00000001.tkc");
  cache_->CacheDirectory = "/srv/c";
  EXPECT_EQ(cache_->GetCacheFilePath("00000001"), "/srv/c/00000001.tkc");
}

}  // namespace
