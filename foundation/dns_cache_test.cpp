#include "foundation/dns_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/os/async_resolver.h"
#include "platform/os/clock.h"
#include "test_support/fake_clock.h"
#include "test_support/wait_for.h"

namespace {

using trovane::platform::SetClockForTesting;
using trovane::test_support::FakeClock;

constexpr DWORD kA = 0x0A000001;  // 10.0.0.1
constexpr DWORD kB = 0x0A000002;  // 10.0.0.2
constexpr DWORD kMinute = 60000;

class NameCache : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockForTesting(&clock_);
    CDNSCache::RemoveAllForTesting();
  }
  void TearDown() override {
    WaitForPurge();
    CDNSCache::RemoveAllForTesting();
    SetClockForTesting(nullptr);
  }

  static void WaitForPurge() {
    trovane::test_support::WaitFor([] { return !CDNSCache::IsPurgeRunning(); });
    ASSERT_FALSE(CDNSCache::IsPurgeRunning());
  }
  static void Purge() {
    ASSERT_TRUE(CDNSCache::StartPurge());
    WaitForPurge();
  }

  static std::string NameOf(DWORD address) {
    std::string name;
    return CDNSCache::LookupByAddress(address, name) ? name : "<none>";
  }
  static DWORD AddressOf(const std::string& name) {
    DWORD address = 0;
    return CDNSCache::LookupByName(name, address) ? address : 0;
  }

  FakeClock clock_{5000};
};

TEST_F(NameCache, SecondNameForACachedAddressIsNotIndexed) {
  CDNSCache::Add("alpha", kA);
  CDNSCache::Add("beta", kA);
  EXPECT_EQ("alpha", NameOf(kA));
  EXPECT_EQ(0u, AddressOf("beta"));
  EXPECT_EQ(kA, AddressOf("alpha"));
}

TEST_F(NameCache, NewAddressForANameTakesTheNameOverAndKeepsTheOldAddress) {
  CDNSCache::Add("alpha", kA);
  CDNSCache::Add("alpha", kB);
  EXPECT_EQ(kB, AddressOf("alpha"));
  EXPECT_EQ("alpha", NameOf(kA));
  EXPECT_EQ("alpha", NameOf(kB));
}

TEST_F(NameCache, NamesCompareWithCase) {
  CDNSCache::Add("alpha.example", kA);
  EXPECT_EQ(0u, AddressOf("ALPHA.example"));
  EXPECT_EQ(kA, AddressOf("alpha.example"));
}

TEST_F(NameCache, EmptyOrMissingNameIsIgnored) {
  CDNSCache::Add(nullptr, kA);
  CDNSCache::Add("", kB);
  EXPECT_EQ("<none>", NameOf(kA));
  EXPECT_EQ("<none>", NameOf(kB));
}

TEST_F(NameCache, ReverseNamesAnswerOnlyByAddress) {
  // A hostile reverse zone names its address after someone else's host.
  CDNSCache::AddReverse("bank.example", kA);
  EXPECT_EQ("bank.example", NameOf(kA));
  EXPECT_EQ(0u, AddressOf("bank.example"));
  // Nor does it take over a name a forward look-up has cached.
  CDNSCache::Add("bank.example", kB);
  CDNSCache::AddReverse("bank.example", 0x0A000003);
  EXPECT_EQ(kB, AddressOf("bank.example"));
}

TEST_F(NameCache, EntryAnswersPastItsHourUntilAPurgeRemovesIt) {
  CDNSCache::Add("alpha", kA);
  clock_.Advance(61 * kMinute);
  EXPECT_EQ(kA, AddressOf("alpha"));
  EXPECT_EQ("alpha", NameOf(kA));
  Purge();
  EXPECT_EQ(0u, AddressOf("alpha"));
  EXPECT_EQ("<none>", NameOf(kA));
}

TEST_F(NameCache, PurgeKeepsEntriesBeforeTheirHourAndRenewedOnes) {
  CDNSCache::Add("alpha", kA);
  CDNSCache::Add("beta", kB);
  clock_.Advance(59 * kMinute);
  CDNSCache::Add("anything", kB);  // renews beta's entry
  Purge();
  EXPECT_EQ(kA, AddressOf("alpha")) << "59 minutes old";
  clock_.Advance(kMinute);
  Purge();
  EXPECT_EQ(0u, AddressOf("alpha")) << "exactly one hour old";
  EXPECT_EQ(kB, AddressOf("beta")) << "renewed a minute ago";
}

TEST_F(NameCache, PurgeOfAnOldEntryKeepsTheNewerEntryOfItsName) {
  CDNSCache::Add("alpha", kA);
  clock_.Advance(30 * kMinute);
  CDNSCache::Add("alpha", kB);
  clock_.Advance(31 * kMinute);
  Purge();
  EXPECT_EQ("<none>", NameOf(kA));
  EXPECT_EQ(kB, AddressOf("alpha"));
}

TEST_F(NameCache, PurgeWorksAcrossTheTickCountWrap) {
  clock_.Set(0xFFFFFFFFull - 1000);
  CDNSCache::Add("alpha", kA);
  clock_.Advance(30 * kMinute);  // the 32-bit tick count has wrapped
  Purge();
  EXPECT_EQ(kA, AddressOf("alpha"));
  clock_.Advance(31 * kMinute);
  Purge();
  EXPECT_EQ(0u, AddressOf("alpha"));
}

TEST_F(NameCache, TwoPurgesAskedForAtOnceStartOneWorker) {
  CDNSCache::Add("alpha", kA);
  clock_.Advance(61 * kMinute);
  CDNSCache::HoldForTesting();  // the first worker waits for the lock
  EXPECT_TRUE(CDNSCache::StartPurge());
  EXPECT_FALSE(CDNSCache::StartPurge());
  EXPECT_TRUE(CDNSCache::IsPurgeRunning());
  CDNSCache::ReleaseForTesting();
  WaitForPurge();
  EXPECT_EQ(0u, AddressOf("alpha"));
  EXPECT_TRUE(CDNSCache::StartPurge()) << "a later purge starts again";
}

TEST_F(NameCache, ANameOfSeveralAddressesKeepsThemAllWhateverWasCachedBefore) {
  constexpr DWORD kC = 0x0A000003;
  // kB is cached already under another name: it keeps that name by
  // address, and still belongs to the new name's list.
  CDNSCache::Add("other", kB);
  CDNSCache::AddAll("multi", {kA, kB, kC});
  std::vector<DWORD> all;
  ASSERT_TRUE(CDNSCache::LookupAllByName("multi", all));
  EXPECT_EQ((std::vector<DWORD>{kA, kB, kC}), all);
  EXPECT_EQ(kA, AddressOf("multi"));
  EXPECT_EQ("other", NameOf(kB));
  EXPECT_EQ("multi", NameOf(kC));
  EXPECT_EQ(kB, AddressOf("other"));
  // A later look-up replaces the list.
  CDNSCache::AddAll("multi", {kC, kA});
  ASSERT_TRUE(CDNSCache::LookupAllByName("multi", all));
  EXPECT_EQ((std::vector<DWORD>{kC, kA}), all);
  // An address that lapses leaves the list; the name goes with its last.
  clock_.Advance(CDNSCache::kEntryLifetimeMs - kMinute);
  CDNSCache::Add("other", kB);  // renews kB only
  clock_.Advance(kMinute);
  CDNSCache::AddAll("single", {kB});
  Purge();
  EXPECT_FALSE(CDNSCache::LookupAllByName("multi", all));
  ASSERT_TRUE(CDNSCache::LookupAllByName("single", all));
  EXPECT_EQ((std::vector<DWORD>{kB}), all);
  EXPECT_EQ(kB, AddressOf("other"));
}

TEST_F(NameCache, ANameKeepsTheAliasesItWasAddedWithUntilALaterAnswerReplacesThem) {
  const std::vector<std::string> chain = {"b.test", "c.test", "d.test"};
  CDNSCache::AddAll("a.test", {kA, kB}, chain);
  std::vector<DWORD> all;
  std::vector<std::string> aliases;
  ASSERT_TRUE(CDNSCache::LookupAllByName("a.test", all, aliases));
  EXPECT_EQ((std::vector<DWORD>{kA, kB}), all);
  EXPECT_EQ(chain, aliases);
  // An answer without aliases for the name leaves none behind.
  CDNSCache::AddAll("a.test", {kB});
  ASSERT_TRUE(CDNSCache::LookupAllByName("a.test", all, aliases));
  EXPECT_EQ((std::vector<DWORD>{kB}), all);
  EXPECT_TRUE(aliases.empty());
  EXPECT_FALSE(CDNSCache::LookupAllByName("d.test", all, aliases));
}

// Names that share one address (a wildcard zone, a CDN's front) are listed
// under that address in constant time each: filing n of them, renaming
// them to addresses of their own and purging them all take time linear in
// n. A list that grew or shrank by copying would take 100 times as long
// for ten times as many names; the bound allows 30.
TEST_F(NameCache, NamesSharingOneAddressEnterAndLeaveInLinearTime) {
  auto run = [&](int n) {
    CDNSCache::RemoveAllForTesting();
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) names.push_back("n" + std::to_string(i) + ".wild.test");
    for (const std::string& name : names) CDNSCache::AddAll(name.c_str(), {kA});
    for (int i = 0; i < n; ++i) {
      CDNSCache::AddAll(names[static_cast<std::size_t>(i)].c_str(),
                        {0x0B000000 + static_cast<DWORD>(i)});
    }
    std::vector<DWORD> all;
    EXPECT_TRUE(CDNSCache::LookupAllByName(names.back(), all));
    EXPECT_EQ((std::vector<DWORD>{0x0B000000 + static_cast<DWORD>(n - 1)}), all);
    for (const std::string& name : names) CDNSCache::AddAll(name.c_str(), {kA});
    clock_.Advance(CDNSCache::kEntryLifetimeMs);
    Purge();
    EXPECT_FALSE(CDNSCache::LookupAllByName(names.front(), all));
    return std::chrono::steady_clock::now() - started;
  };
  run(2000);  // warms the allocator
  const auto small = run(20000);
  const auto large = run(200000);
  EXPECT_LT(large, small * 30 + std::chrono::seconds(2))
      << std::chrono::duration<double>(small).count() << " s for 20,000 names, "
      << std::chrono::duration<double>(large).count() << " s for 200,000";
}

// When the hosts file changes, nothing the cache held before answers, and
// an answer whose look-up began before the change (which may be the old
// line's) is not kept; a look-up begun after it is cached as always.
TEST_F(NameCache, AChangedHostsFileLeavesNoAnswerFromBeforeIt) {
  enum Kind { kAdd, kAddAll, kReverse };
  enum When { kBefore, kAfter };
  struct Case {
    const char* what;
    Kind kind;
    When began;  // the look-up, relative to the change
    When added;  // its answer
    bool kept;
  };
  const Case cases[] = {
      {"a name cached before", kAdd, kBefore, kBefore, false},
      {"a name of several addresses cached before", kAddAll, kBefore, kBefore, false},
      {"a reverse name cached before", kReverse, kBefore, kBefore, false},
      {"a look-up begun before, answered after", kAdd, kBefore, kAfter, false},
      {"a look-up of several addresses begun before, answered after", kAddAll, kBefore, kAfter,
       false},
      {"a look-up begun after", kAdd, kAfter, kAfter, true},
      {"a look-up of several addresses begun after", kAddAll, kAfter, kAfter, true},
      {"a reverse name cached after", kReverse, kAfter, kAfter, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CDNSCache::RemoveAllForTesting();
    const std::uint64_t old_version = CDNSCache::SourcesVersion();
    auto add = [&](std::uint64_t version) {
      switch (c.kind) {
        case kAdd: CDNSCache::Add("alpha", kA, version); break;
        case kAddAll: CDNSCache::AddAll("alpha", {kA, kB}, {"alias.alpha"}, version); break;
        case kReverse: CDNSCache::AddReverse("alpha", kA); break;
      }
    };
    if (c.added == kBefore) add(old_version);
    trovane::platform::AsyncResolver::NoteHostsFileChangedForTesting();
    const std::uint64_t new_version = CDNSCache::SourcesVersion();
    EXPECT_NE(old_version, new_version);
    if (c.added == kAfter) add(c.began == kBefore ? old_version : new_version);
    EXPECT_EQ(c.kept ? "alpha" : "<none>", NameOf(kA));
    std::vector<DWORD> all;
    EXPECT_EQ(c.kept && c.kind != kReverse, CDNSCache::LookupAllByName("alpha", all) == TRUE);
  }
}

}  // namespace
