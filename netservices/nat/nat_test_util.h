// What the NAT controller's tests share: a gateway whose MIB-II tables are
// a fixture (a private LAN at 192.168.77.1 on lan0, the Internet side at
// 203.0.113.2 on wan0 with its default route), a simulated driver
// installed for the test, and a controller of the test's own, started on
// its thread, installed as the engine's NAT link and logging every level
// into its log file. The socket window and the log writer run for the rest
// of the program once the first test has started them.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine_test_util.h"
#include "engine/framework_test_util.h"
#include "engine/interface.h"
#include "engine/log_manager.h"
#include "engine/machine.h"
#include "engine/message.h"
#include "engine/nat_link.h"
#include "engine/trovane_engine.h"
#include "foundation/ipv4_address.h"
#include "foundation/mib_reader.h"
#include "foundation/x1_socket.h"
#include "netservices/nat/tk_nat_controller.h"
#include "netservices/nat/tk_nat_mapping_session.h"
#include "platform/classlib/win_thread.h"
#include "platform/os/handles.h"
#include "platform/os/mib_tables.h"
#include "platform/os/nat_driver_simulator.h"
#include "platform/os/sync.h"
#include "policy/location.h"
#include "policy/recipient.h"
#include "policy/right.h"
#include "policy/user.h"
#include "test_support/mib_fixture.h"
#include "test_support/wait_for.h"

namespace nat_testing {

using trovane::platform::NatDriverSimulator;
using trovane::test_support::WaitFor;

inline DWORD A(const char* dotted) { return ParseDottedQuad(dotted); }

// A /proc/net/route line.
inline std::string RouteLine(const char* dev, DWORD dest, DWORD gateway, const char* flags,
                             int metric, DWORD mask) {
  char line[200];
  std::snprintf(line, sizeof line, "%s\t%08X\t%08X\t%s\t0\t0\t%d\t%08X\t0\t0\t0\n", dev,
                htonl(dest), htonl(gateway), flags, metric, htonl(mask));
  return line;
}

class NatControllerTest : public trovane::engine_testing::EngineHome {
 protected:
  void SetUp() override {
    EngineHome::SetUp();
    // The notification window's thread and the log writer, as the engine
    // has them.
    framework_testing::Threads();
    CTKNatController::SetTimerIntervalForTesting(CTKNatController::kTimerMs);
    mib_.AddLink({"lo", 1, 772, 65536, "00:00:00:00:00:00", "0x9", "unknown", ""});
    mib_.AddLink({"lan0", 2, 1, 1500, "02:00:00:00:00:02", "0x1003", "up", "1000"});
    mib_.AddLink({"wan0", 3, 1, 1500, "02:00:00:00:00:03", "0x1003", "up", "1000"});
    mib_.Write("net/if_inet4", "1 127.0.0.1/8 lo\n2 192.168.77.1/24 lan0\n3 203.0.113.2/24 wan0\n");
    WriteRoutes(RouteLine("wan0", 0, A("203.0.113.1"), "0003", 0, 0) +
                RouteLine("lan0", A("192.168.77.0"), 0, "0001", 0, A("255.255.255.0")) +
                RouteLine("wan0", A("203.0.113.0"), 0, "0001", 0, A("255.255.255.0")));
    tables_ = std::make_unique<trovane::platform::MibTables>(mib_.Roots());
    trovane::platform::SetMibTablesForTesting(tables_.get());
    CMibReader::Instance().ResetForTesting();
    ASSERT_TRUE(CMibReader::Instance().Start());

    CTrovaneEngine& e = GetEngine();
    e.UserDatabase.EnsureBuiltInMembers();
    e.SysInfo.AddInterface(new CInterface(CInterface::kLoopback, "127.0.0.1"));
    e.SysInfo.AddInterface(new CInterface(CInterface::kLan, "192.168.77.1"));
    previous_link_ = &NatLink();
    simulator_ = std::make_shared<NatDriverSimulator>();
    trovane::platform::EnableNatDriverSimulator(simulator_);
  }

  void TearDown() override {
    StopController();
    CTrovaneEngine& e = GetEngine();
    e.DeleteAllMachines();
    SetNatLink(previous_link_);
    trovane::platform::EnableNatDriverSimulator(nullptr);
    e.SysInfo.ClearInterfaces();
    {
      CScopedLock lock(e.Locations);
      e.Locations.RemoveAll();
    }
    {
      CScopedLock lock(e.UserDatabase);
      e.UserDatabase.DeleteAll();
    }
    e.SetDialOnDemand(nullptr);
    trovane::platform::SetMibTablesForTesting(nullptr);
    CMibReader::Instance().ResetForTesting();
    CTKNatController::SetTimerIntervalForTesting(CTKNatController::kTimerMs);
    EngineHome::TearDown();
  }

  void WriteRoutes(const std::string& lines) {
    mib_.Write("net/route",
               "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n" +
                   lines);
  }

  // A controller on the simulated driver, everyone admitted, every level
  // logged; started and waited for until its first table arrived (or, with
  // `wait_for_table` false, until its thread has begun).
  CTKNatController& StartController(
      bool wait_for_table = true,
      const std::function<void(CTKNatController&)>& configure = {}) {
    controller_ = std::make_unique<CTKNatController>();
    controller_->LogOptions = 0xFFFF;
    controller_->AccessRights->IncludeDefaultRights = 0;
    controller_->AccessRights->AddRecipient(std::make_unique<CRecipient>());
    if (configure) configure(*controller_);
    controller_->OpenLogFile();
    SetNatLink(controller_.get());
    EXPECT_TRUE(controller_->OpenDriver("simulated"));
    controller_->Startup();
    if (wait_for_table) {
      EXPECT_TRUE(WaitFor([&] { return simulator_->TablePushes() >= 1; }));
    }
    return *controller_;
  }

  void StopController() {
    if (!controller_) return;
    controller_->Shutdown();
    GetEngine().DeleteAllMachines();
    SetNatLink(nullptr);
    controller_.reset();
  }

  // The controller's log, its lines without CR LF.
  std::vector<std::string> LogLines() {
    std::vector<std::string> lines;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(home_ + "/Logs", ec)) {
      if (entry.path().filename().string().rfind("Trovane NAT.", 0) != 0) continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
      }
    }
    return lines;
  }
  bool WaitForLog(const std::string& text) {
    return WaitFor([&] {
      for (const std::string& line : LogLines()) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

  // Makes the clients `pattern` matches the user `name` (a new user) by
  // location.
  void AssumeUser(const std::string& pattern, const std::string& name) {
    GetEngine().UserDatabase.AddMember(std::make_unique<CUser>(name, "", "secret", ""));
    auto location = std::make_unique<CLocation>();
    location->Pattern.SetFilter(pattern.c_str(), nullptr);
    location->Username = name;
    CScopedLock lock(GetEngine().Locations);
    GetEngine().Locations.Add(location.release());
  }

  std::shared_ptr<CTKNatMappingSession> WaitForMapping(DWORD id) {
    std::shared_ptr<CTKNatMappingSession> found;
    WaitFor([&] {
      found = controller_->FindMapping(id);
      return found != nullptr && found->GetMachine() != nullptr;
    });
    return found;
  }

  trovane::test_support::MibFixture mib_;
  std::unique_ptr<trovane::platform::MibTables> tables_;
  std::shared_ptr<NatDriverSimulator> simulator_;
  std::unique_ptr<CTKNatController> controller_;
  CNatLink* previous_link_ = nullptr;
};

}  // namespace nat_testing
