// Shared by the engine's tests: owners that record every call the engine
// makes of them, and a home folder of its own per test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_owners.h"
#include "engine/log_manager.h"
#include "foundation/registry_helpers.h"
#include "platform/os/icmp.h"
#include "platform/os/event_log.h"
#include "test_support/temp_home.h"

namespace trovane::engine_testing {

// An ICMP that pings nothing: each echo asks `answer` (an empty function:
// an ICMP that cannot be opened). A test installs it with the engine's
// SetIcmpSource and loads it with LoadIcmp; it outlives that use.
class FakeIcmp : public trovane::platform::IcmpSource {
 public:
  using Answer = std::function<bool(DWORD address, BYTE ttl, BYTE tos, DWORD timeout_ms)>;
  explicit FakeIcmp(Answer answer) : answer_(std::move(answer)) {}

  std::unique_ptr<trovane::platform::IcmpEcho> Open() override {
    if (!answer_) return nullptr;
    return std::make_unique<Echo>(answer_);
  }

 private:
  class Echo : public trovane::platform::IcmpEcho {
   public:
    explicit Echo(Answer answer) : answer_(std::move(answer)) {}
    bool SendEcho(DWORD address, BYTE ttl, BYTE tos, DWORD timeout_ms) override {
      return answer_(address, ttl, tos, timeout_ms);
    }

   private:
    Answer answer_;
  };

  Answer answer_;
};

// Records each call by name, in order, from whichever thread makes it.
// `on_call` runs inside every call after it was recorded: a test throws,
// blocks or looks around there.
class RecordingOwners : public CEngineOwners {
 public:
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  int Count(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const std::string& c : calls_) n += c == name;
    return n;
  }
  // The calls from the first one named `from` on.
  std::vector<std::string> CallsFrom(const std::string& from) const {
    std::vector<std::string> all = Calls();
    for (std::size_t i = 0; i < all.size(); ++i)
      if (all[i] == from) return std::vector<std::string>(all.begin() + static_cast<long>(i), all.end());
    return {};
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
  }

  // A test sets it while the engine's thread may be calling (EndEngine
  // clears it with the thread still running): it is swapped and copied out
  // under a lock of its own.
  class Hook {
   public:
    Hook& operator=(std::function<void(const std::string&)> f) {
      std::lock_guard<std::mutex> lock(mu_);
      f_ = std::move(f);
      return *this;
    }
    std::function<void(const std::string&)> Get() const {
      std::lock_guard<std::mutex> lock(mu_);
      return f_;
    }

   private:
    mutable std::mutex mu_;
    std::function<void(const std::string&)> f_;
  };
  Hook on_call;
  BOOL mib_starts = TRUE;
  BOOL nt3 = FALSE;
  BOOL remote_access = TRUE;

  void CreateNotificationSocket() override { Call("CreateNotificationSocket"); }
  void DestroyNotificationSocket() override { Call("DestroyNotificationSocket"); }
  void LoadConfiguration() override { Call("LoadConfiguration"); }
  void SaveConfigurationSections() override { Call("SaveConfigurationSections"); }
  BOOL StartMibReader() override {
    Call("StartMibReader");
    return mib_starts;
  }
  void GetOSVersion() override { Call("GetOSVersion"); }
  void LoadIcmp() override { Call("LoadIcmp"); }
  void EnsureBuiltInMembers() override { Call("EnsureBuiltInMembers"); }
  BOOL IsWindowsNT3() override {
    Call("IsWindowsNT3");
    return nt3;
  }
  void OpenHistoryDatabase() override { Call("OpenHistoryDatabase"); }
  void StartScheduler() override { Call("StartScheduler"); }
  void LoadCacheIndex() override { Call("LoadCacheIndex"); }
  void StartDialer() override { Call("StartDialer"); }
  void DiscoverInterfaces() override { Call("DiscoverInterfaces"); }
  void OpenLogFiles() override { Call("OpenLogFiles"); }
  void EnsureDefaultRights() override { Call("EnsureDefaultRights"); }
  void CreateDefaultServices() override { Call("CreateDefaultServices"); }
  void StartServices() override { Call("StartServices"); }
  BOOL IsRemoteAccessPresent() override {
    Call("IsRemoteAccessPresent");
    return remote_access;
  }
  void StartDialerMonitor() override { Call("StartDialerMonitor"); }
  void ShutdownServices() override { Call("ShutdownServices"); }
  void ShutdownDialerMonitor() override { Call("ShutdownDialerMonitor"); }
  void DeleteMachines() override { Call("DeleteMachines"); }
  void WaitForSessionThreads(DWORD) override { Call("WaitForSessionThreads"); }
  void StopScheduler(DWORD) override { Call("StopScheduler"); }
  void CloseCacheIndex() override { Call("CloseCacheIndex"); }
  void StopDialer(DWORD) override { Call("StopDialer"); }
  void ClearUserDatabase() override { Call("ClearUserDatabase"); }
  void ClearLocations() override { Call("ClearLocations"); }
  void FreeIcmp() override { Call("FreeIcmp"); }
  void CheckSessions() override { Call("CheckSessions"); }
  void ExpireLeases() override { Call("ExpireLeases"); }
  void StartNameCachePurge() override { Call("StartNameCachePurge"); }
  void SaveUserAccounting() override { Call("SaveUserAccounting"); }
  void DialerLog(int level, const std::string& text) override {
    Call("DialerLog(" + std::to_string(level) + "): " + text);
  }

 private:
  void Call(const std::string& name) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(name);
    }
    if (auto hook = on_call.Get()) hook(name);
  }

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// A home folder of its own (TROVANE_HOME) with the application key at its
// usual root.
class EngineHome : public ::testing::Test {
 protected:
  void SetUp() override {
    home_dir_.emplace("trovane-engine");
    home_ = home_dir_->path();
    ASSERT_FALSE(home_.empty());
    SetRegistryRoot("Vorn Software", "Trovane");
  }
  void TearDown() override {
    SetRegistryRoot("Vorn Software", "Trovane");
    home_dir_.reset();
  }

  std::vector<std::string> EventLogLines() const {
    std::ifstream in(trovane::platform::EventLogPath());
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }
  bool EventLogHas(const std::string& text) const {
    for (const std::string& line : EventLogLines())
      if (line.find(text) != std::string::npos) return true;
    return false;
  }

  std::optional<trovane::test_support::TempHome> home_dir_;
  std::string home_;
};

}  // namespace trovane::engine_testing
