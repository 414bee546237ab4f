// What the dialer's tests share: a host that records what the dialer tells
// the gateway, a simulated line installed for the test, a home folder of
// its own and a session without a thread that asks for dial on demand.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dialer/dialer.h"
#include "engine/session.h"
#include "engine/trovane_engine.h"
#include "foundation/registry_helpers.h"
#include "foundation/system_event_sink.h"
#include "platform/os/clock.h"
#include "platform/os/handles.h"
#include "platform/os/ras.h"
#include "platform/os/sync.h"
#include "foundation/password_scramblers.h"
#include "platform/os/ras_simulator.h"
#include "policy/user.h"
#include "test_support/temp_home.h"
#include "test_support/wait_for.h"

namespace trovane::dialer_testing {

using trovane::test_support::WaitFor;

struct SystemEventRecord {
  int category;
  int code;
  std::string source, text, user;
};

// Writes the log lines at once (so a test reads them without the log
// writer) and records everything else.
class RecordingHost : public CDialerHost {
 public:
  void WriteLogLine(const std::shared_ptr<trovane::platform::AppendFile>& file,
                    const std::string& time, BOOL debug, const std::string& text) override {
    const std::string line =
        time + (debug ? "\tDebug:\t" : "\t") + LogField(text) + "\r\n";
    std::lock_guard lock(mu_);
    lines_.push_back(line);
    if (file) file->Write(line);
  }
  std::string LogDirectory() override { return log_dir; }
  void NotifyDialerStatus(const std::string& profile, DWORD line_state,
                          const std::string& text) override {
    std::lock_guard lock(mu_);
    statuses_.push_back(profile + "|" + std::to_string(line_state) + "|" + text);
  }
  BOOL HasClientMachines() override { return has_machines; }
  void RequestRestart() override {
    std::lock_guard lock(mu_);
    ++restarts_;
  }
  void PostSystemEvent(int category, int code, const std::string& source, const std::string& text,
                       const std::string& user) override {
    std::lock_guard lock(mu_);
    events_.push_back({category, code, source, text, user});
  }
  void RemoveInterface(const std::string& name) override {
    std::lock_guard lock(mu_);
    removed_.push_back(name);
  }

  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Lines that contain `text`.
  int Count(const std::string& text) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find(text) != std::string::npos;
    }));
  }
  std::string AllLines() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& l : lines_) all += l;
    return all;
  }
  std::vector<std::string> Statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  int Restarts() {
    std::lock_guard lock(mu_);
    return restarts_;
  }
  std::vector<SystemEventRecord> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Removed() {
    std::lock_guard lock(mu_);
    return removed_;
  }

  std::string log_dir;
  std::atomic<BOOL> has_machines{FALSE};

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::vector<std::string> statuses_;
  int restarts_ = 0;
  std::vector<SystemEventRecord> events_;
  std::vector<std::string> removed_;
};

// A session without a thread, of a known user, asking for a destination.
class DialTestSession : public CSession {
 public:
  DialTestSession(const std::string& user, const std::string& server) : server_(server) {
    ClientAddress = 0x7F000001;
    SetUserName(user);
  }
  void GetVariable(int id, CTKDataObject& value) override {
    if (id == request_variable::kServerName) {
      value.SetString(server_);
      return;
    }
    CSession::GetVariable(id, value);
  }

 private:
  std::string server_;
};

// A home of its own, the users "alice" and "bob", a simulated line and a
// dialer over it (log at both levels unless a test says otherwise).
class DialerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<trovane::test_support::TempHome>("trovane-dialer");
    SetRegistryRoot("Vorn Software", "Trovane");
    // The engine (the policy's user database) exists before the dialer, so
    // that the program's own dialer, made with it, is not the test's.
    CTrovaneEngine& engine = GetEngine();
    for (const char* name : {"alice", "bob"}) {
      engine.UserDatabase.AddMember(std::make_unique<CUser>(name, name, "", ""));
    }
    host_.log_dir = home_->path() + "/Logs";
    line_ = std::make_shared<trovane::platform::RasSimulator>();
    trovane::platform::EnableRasSimulator(line_);
    dialer_ = std::make_unique<CDialer>(host_);
    dialer_->LogOptions = 3;
    dialer_->TimeBetweenRetries = 10;
    dialer_->RasdialTimeout = 5000;
  }
  void TearDown() override {
    if (dialer_) dialer_->StopDialer(5000);
    dialer_.reset();
    trovane::platform::EnableRasSimulator(nullptr);
    line_.reset();
    CTrovaneEngine& engine = GetEngine();
    engine.UserDatabase.DeleteMember("alice");
    engine.UserDatabase.DeleteMember("bob");
    home_.reset();
  }

  // Loads RAS, opens the log and reads the phonebook, without the thread.
  void LoadLine() {
    ASSERT_TRUE(dialer_->LoadRas());
    dialer_->OpenLogFile();
    dialer_->RefreshPhonebookEntries();
  }
  // An enabled profile of entry `name`, that alice (or everyone) may use.
  CDialer::ProfilePtr Enable(const std::string& name, const std::string& user = "") {
    auto profile = dialer_->FindProfile(name);
    EXPECT_TRUE(profile) << name;
    if (!profile) return nullptr;
    profile->AutoConnect = 1;
    if (!user.empty()) {
      CScopedLock lock(profile->AccessRights.Recipients);
      for (CObject* o : profile->AccessRights.Recipients) delete o;
      profile->AccessRights.Recipients.RemoveAll();
      profile->AccessRights.AddUserRecipient(user);
    }
    return profile;
  }
  static trovane::platform::RasSimulator::DialScript Fails(DWORD error) {
    trovane::platform::RasSimulator::DialScript s;
    s.outcome = trovane::platform::RasSimulator::Outcome::kFail;
    s.error = error;
    return s;
  }
  static trovane::platform::RasSimulator::DialScript Connects(const std::string& address) {
    trovane::platform::RasSimulator::DialScript s;
    s.ppp_address = address;
    return s;
  }

  std::unique_ptr<trovane::test_support::TempHome> home_;
  RecordingHost host_;
  std::shared_ptr<trovane::platform::RasSimulator> line_;
  std::unique_ptr<CDialer> dialer_;
};

}  // namespace trovane::dialer_testing
