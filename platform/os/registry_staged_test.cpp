#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/registry.h"
#include "platform/os/registry_test_util.h"

namespace trovane::platform {
namespace {

using namespace registry_testing;

using StagedWrite = registry_testing::RegistryHome;

// Opens HKLM\SOFTWARE\<path> on whichever store the thread uses now.
HKEY Open(const std::string& path) {
  HKEY k = nullptr;
  std::string full = "SOFTWARE\\" + path;
  RegCreateKeyEx(HKEY_LOCAL_MACHINE, full.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k,
                 nullptr);
  return k;
}

// An earlier build's staged copies, left by a save that was killed, go
// when the store is opened; the store's own files and others stay.
TEST_F(StagedWrite, LeftoverStagedCopiesAreRemovedWhenTheStoreOpens) {
  namespace fs = std::filesystem;
  const std::vector<std::string> leftovers = {
      "registry.db.staged-1234",     "registry.db.staged-1234-wal", "registry.db.staged-1234-shm",
      "registry.db.staged-99-7-wal", "registry.db.staged-"};
  const std::vector<std::string> kept = {"registry.db.bak", "other.db.staged-1", "staged-1"};
  for (const std::string& name : leftovers) std::ofstream(home_ + "/" + name) << "old copy";
  for (const std::string& name : kept) std::ofstream(home_ + "/" + name) << "keep";
  EXPECT_EQ(ERROR_SUCCESS, SetDword(Key("App"), "Opened", 1));
  for (const std::string& name : leftovers) EXPECT_FALSE(fs::exists(home_ + "/" + name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(home_ + "/" + name)) << name;
  EXPECT_TRUE(fs::exists(home_ + "/registry.db"));
  EXPECT_EQ(1u, GetDword(Key("App"), "Opened"));
}

TEST_F(StagedWrite, StoresWhatTheWriteChangedAndNothingElse) {
  HKEY settings = Key("App\\Settings");
  ASSERT_EQ(SetDword(settings, "Kept", 1), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(settings, "Changed", 1), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(settings, "Dropped", 1), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(Key("App\\Stale\\Deep"), "X", 1), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(Key("App\\Rewritten"), "Same", 5), ERROR_SUCCESS);

  bool own_commit = false;
  ASSERT_EQ(WriteRegistryStaged(
                [] {
                  HKEY s = Open("App\\Settings");
                  SetDword(s, "Changed", 2);
                  RegDeleteValue(s, "Dropped");
                  RegCloseKey(s);
                  HKEY deep = Open("App\\Stale\\Deep");
                  RegCloseKey(deep);
                  HKEY app = Open("App");
                  RegDeleteKey(app, "Stale\\Deep");
                  RegDeleteKey(app, "Stale");
                  // Deleted and written again as it was: no change at all.
                  RegDeleteKey(app, "Rewritten");
                  RegCloseKey(app);
                  HKEY again = Open("App\\Rewritten");
                  SetDword(again, "Same", 5);
                  RegCloseKey(again);
                  HKEY added = Open("App\\Added\\Below");
                  SetText(added, "Name", "new");
                  RegCloseKey(added);
                },
                &own_commit),
            ERROR_SUCCESS);
  EXPECT_TRUE(own_commit);
  EXPECT_EQ(GetDword(settings, "Kept"), 1u);
  EXPECT_EQ(GetDword(settings, "Changed"), 2u);
  EXPECT_EQ(GetDword(settings, "Dropped", 0), 0u);
  EXPECT_EQ(SubKeys(Key("App")), (std::vector<std::string>{"Added", "Rewritten", "Settings"}));
  EXPECT_EQ(ValueNames(Key("App\\Added\\Below")), std::vector<std::string>{"Name"});
  // Nothing of the private copy is left beside the store.
  for (const auto& entry : std::filesystem::directory_iterator(home_)) {
    EXPECT_EQ(entry.path().filename().string().find("staged"), std::string::npos)
        << entry.path();
  }
}

// The point of staging: while the write runs (holding whatever locks its
// caller took), another thread's transaction neither waits for it nor
// makes it wait, and that thread's changes survive the staged one's.
TEST_F(StagedWrite, NeitherWaitsForNorUndoesAnotherWriterMeanwhile) {
  HKEY k = Key("Shared");
  ASSERT_EQ(SetDword(k, "Theirs", 1), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(k, "Mine", 1), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(k, "Both", 1), ERROR_SUCCESS);
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, release = false;
  std::thread other([&] {
    RegistryTransaction txn;
    EXPECT_EQ(SetDword(k, "Theirs", 2), ERROR_SUCCESS);
    // Stored after the copy was taken: newer than what the staged write
    // copied from memory before this thread's change.
    EXPECT_EQ(SetDword(k, "Both", 3), ERROR_SUCCESS);
    std::unique_lock<std::mutex> lock(mu);
    holding = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    lock.unlock();
    EXPECT_EQ(txn.Commit(), ERROR_SUCCESS);
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return holding; });
  }
  const auto began = std::chrono::steady_clock::now();
  ASSERT_EQ(WriteRegistryStaged([&] {
              HKEY s = Open("Shared");
              // The other thread holds the store's write lock right now.
              EXPECT_EQ(SetDword(s, "Mine", 2), ERROR_SUCCESS);
              EXPECT_EQ(SetDword(s, "Both", 2), ERROR_SUCCESS);
              RegCloseKey(s);
              std::lock_guard<std::mutex> lock(mu);
              release = true;
              cv.notify_all();
            }),
            ERROR_SUCCESS);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(1));
  other.join();
  EXPECT_EQ(GetDword(k, "Mine"), 2u);
  EXPECT_EQ(GetDword(k, "Theirs"), 2u);
  EXPECT_EQ(GetDword(k, "Both"), 3u);
}

TEST_F(StagedWrite, InsideAnOpenScopeJoinsIt) {
  HKEY k = Key("Scoped");
  RegistryTransaction txn;
  ASSERT_EQ(SetDword(k, "Before", 1), ERROR_SUCCESS);
  bool own_commit = true;
  ASSERT_EQ(WriteRegistryStaged(
                [] {
                  HKEY s = Open("Scoped");
                  // The scope's own uncommitted change is seen.
                  EXPECT_EQ(GetDword(s, "Before"), 1u);
                  SetDword(s, "Inside", 2);
                  RegCloseKey(s);
                },
                &own_commit),
            ERROR_SUCCESS);
  EXPECT_FALSE(own_commit);
  EXPECT_EQ(GetDword(k, "Inside"), 2u);
  ASSERT_EQ(txn.Commit(), ERROR_SUCCESS);
  EXPECT_EQ(GetDword(k, "Inside"), 2u);
}

// Runs `change` on a thread of its own, whose calls go to the real store
// even while the calling thread's go to the staged copy.
void Meanwhile(const std::function<void()>& change) { std::thread(change).join(); }

// What another writer did to the store while the staged write ran stays
// as it left it, whatever the write did to the same keys.
TEST_F(StagedWrite, KeepsTheKeysAnotherWriterChangedOrDeletedMeanwhile) {
  ASSERT_EQ(SetDword(Key("App\\Touched\\Deep"), "X", 1), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(Key("App\\Untouched\\Deep"), "X", 1), ERROR_SUCCESS);
  ASSERT_EQ(SetDword(Key("App\\Gone\\Deep"), "X", 1), ERROR_SUCCESS);
  ASSERT_EQ(WriteRegistryStaged([] {
              HKEY app = Open("App");
              // Both trees deleted by the write...
              for (const char* tree :
                   {"Touched\\Deep", "Touched", "Untouched\\Deep", "Untouched"}) {
                RegDeleteKey(app, tree);
              }
              RegCloseKey(app);
              // ...and values written below a key that another writer
              // deletes meanwhile.
              HKEY below = Open("App\\Gone\\Deep\\Below");
              SetDword(below, "Y", 2);
              RegCloseKey(below);
              HKEY deep = Open("App\\Gone\\Deep");
              SetDword(deep, "X", 2);
              RegCloseKey(deep);
              Meanwhile([] {
                HKEY touched = Open("App\\Touched\\Deep");
                SetDword(touched, "Theirs", 1);
                RegCloseKey(touched);
                HKEY parent = Open("App");
                RegDeleteKey(parent, "Gone\\Deep");
                RegCloseKey(parent);
              });
            }),
            ERROR_SUCCESS);
  EXPECT_EQ(SubKeys(Key("App")), (std::vector<std::string>{"Gone", "Touched"}));
  EXPECT_EQ(ValueNames(Key("App\\Touched\\Deep")), (std::vector<std::string>{"X", "Theirs"}));
  EXPECT_EQ(SubKeys(Key("App\\Gone")), std::vector<std::string>{});
}

// A write that leaves the store as it was stores nothing: it does not even
// wait for the store's write lock, which another thread holds throughout.
TEST_F(StagedWrite, AWriteThatChangesNothingNeedsNoTurnAtTheStore) {
  HKEY k = Key("Same");
  ASSERT_EQ(SetText(k, "Name", "kept"), ERROR_SUCCESS);
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, release = false;
  std::thread other([&] {
    RegistryTransaction txn;
    EXPECT_EQ(SetDword(Key("Elsewhere"), "Busy", 1), ERROR_SUCCESS);
    std::unique_lock<std::mutex> lock(mu);
    holding = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    lock.unlock();
    EXPECT_EQ(txn.Commit(), ERROR_SUCCESS);
  });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return holding; });
  }
  bool own_commit = true;
  const LONG error = WriteRegistryStaged(
      [] {
        HKEY app = Open("");
        RegDeleteKey(app, "Same");
        RegCloseKey(app);
        HKEY again = Open("Same");
        SetText(again, "Name", "kept");
        RegCloseKey(again);
      },
      &own_commit);
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
  }
  other.join();
  EXPECT_EQ(error, ERROR_SUCCESS);
  EXPECT_FALSE(own_commit);
  EXPECT_EQ(ValueNames(k), std::vector<std::string>{"Name"});
}

// Values the write adds come in the order it set them, as direct writes
// would: the store enumerates values in the order first set.
TEST_F(StagedWrite, AddedValuesKeepTheOrderTheyWereSetIn) {
  ASSERT_EQ(SetDword(Key("Ordered"), "Zulu", 1), ERROR_SUCCESS);
  ASSERT_EQ(WriteRegistryStaged([] {
              HKEY k = Open("Ordered");
              for (const char* name : {"Mike", "Alpha", "Yankee"}) SetDword(k, name, 1);
              RegCloseKey(k);
            }),
            ERROR_SUCCESS);
  EXPECT_EQ(ValueNames(Key("Ordered")),
            (std::vector<std::string>{"Zulu", "Mike", "Alpha", "Yankee"}));
}

}  // namespace
}  // namespace trovane::platform
