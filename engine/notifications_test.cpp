// The monitor list and the notifications: who receives what, monitors that
// fail, administrators only, the payloads, and senders that hold the user
// database while monitors ask it.
#include "engine/notifications.h"

#include <gtest/gtest.h>

#include "engine/framework_test_util.h"
#include <future>

#include "policy/group.h"

namespace {

using namespace framework_testing;

class NotificationTest : public FrameworkTest {};

TEST_F(NotificationTest, SessionRegistersOnceAndOnlyMonitorsRegister) {
  auto monitor = AddMonitor();
  GetEngine().AddMonitor(monitor.get());
  auto plain = std::make_shared<CSession>();
  GetEngine().AddMonitor(plain.get());
  GetEngine().AddMonitor(nullptr);
  EXPECT_EQ(1, GetEngine().Monitors().GetCount());
  GetEngine().NotifyAlert("Save failed", "disk full");
  auto notes = monitor->Take();
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ(90, notes[0].type);
  EXPECT_EQ(0, notes[0].flags);
  auto r = notes[0].Reader();
  EXPECT_STREQ("Save failed", r->ReadString());
  EXPECT_STREQ("disk full", r->ReadString());
  GetEngine().RemoveMonitor(monitor.get());
  GetEngine().NotifyAlert("again", "");
  EXPECT_TRUE(monitor->Take().empty());
}

TEST_F(NotificationTest, MonitorThatFailsIsDroppedAndTheOthersStillHear) {
  auto failing = AddMonitor();
  auto good = AddMonitor();
  failing->fail = true;
  GetEngine().NotifyMachineRemoved(0x7F000001, 12);
  EXPECT_EQ(1, GetEngine().Monitors().GetCount());
  failing->fail = false;
  GetEngine().NotifyMachineRemoved(0x7F000001, 13);
  EXPECT_TRUE(failing->Take().empty());
  auto notes = good->Take();
  ASSERT_EQ(2u, notes.size());
  auto r = notes[1].Reader();
  EXPECT_EQ(0x7F000001u, r->ReadLong());
  EXPECT_EQ(13u, r->ReadLong());
}

TEST_F(NotificationTest, MonitorThatGoesAwayLeavesTheList) {
  auto monitor = std::make_shared<StubMonitor>();
  GetEngine().AddMonitor(monitor.get());
  ASSERT_EQ(1, GetEngine().Monitors().GetCount());
  monitor.reset();
  EXPECT_EQ(0, GetEngine().Monitors().GetCount());
  GetEngine().NotifyAlert("nobody", "listens");
}

TEST_F(NotificationTest, AdministratorNotificationsReachOnlyAdministrators) {
  AddAuditedUser("opal");
  auto admin = AddMonitor("Administrator");
  auto other = AddMonitor("opal");
  CRemoteMessage message;
  message.SetType(92);
  EXPECT_TRUE(GetEngine().NotifyAdministrators(message));
  EXPECT_EQ(1u, admin->Take().size());
  EXPECT_TRUE(other->Take().empty());
  GetEngine().RemoveMonitor(admin.get());
  EXPECT_FALSE(GetEngine().NotifyAdministrators(message)) << "no administrator took it";
}

TEST_F(NotificationTest, SystemEventReachesAnAdministratorThroughTheLogWriter) {
  auto admin = AddMonitor("Administrator");
  GetLogManager().PostSystemEvent(1, 0x506, "Test Service", "text", "SYSTEM");
  ASSERT_TRUE(WaitFor([&] {
    for (int t : admin->Types())
      if (t == 92) return true;
    return false;
  }));
  EXPECT_TRUE(WaitFor([] { return PendingEvents().empty(); })) << "taken, so not kept";
}

TEST_F(NotificationTest, ClientMonitorsAreThoseOnTheClientMachine) {
  auto here = AddMonitor();
  here->ClientAddress = 0x7F000005;
  auto elsewhere = AddMonitor();
  elsewhere->ClientAddress = 0x7F000006;
  CRemoteMessage message;
  message.SetType(91);
  message.SetFlags(1);
  GetEngine().NotifyClientMonitors(0x7F000005, message);
  auto notes = here->Take();
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ(0, notes[0].flags) << "sent as the engine's own";
  EXPECT_TRUE(elsewhere->Take().empty());
}

TEST_F(NotificationTest, DialerStatusCarriesProfileStateAndText) {
  auto monitor = AddMonitor();
  GetEngine().NotifyDialerStatus("MyISP", 3, "Connected");
  auto notes = monitor->Take();
  ASSERT_EQ(1u, notes.size());
  EXPECT_EQ(63, notes[0].type);
  auto r = notes[0].Reader();
  EXPECT_STREQ("MyISP", r->ReadString());
  EXPECT_EQ(3u, r->ReadLong());
  EXPECT_STREQ("Connected", r->ReadString());
}

// A monitor whose queue asks the user database (as an administration
// session's does), while other threads send notifications holding that
// database's lock and ask administrators: none may wait for another.
TEST_F(NotificationTest, SendersHoldingTheUserDatabaseNeverDeadlockWithMonitors) {
  auto admin = AddMonitor("Administrator");
  admin->on_queue = [] {
    CScopedLock lock(GetEngine().UserDatabase);
    GetEngine().UserDatabase.FindUser("Administrator", FALSE);
  };
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread holder([&] {
    while (!stop) {
      CScopedLock lock(GetEngine().UserDatabase);
      GetEngine().NotifyMachineRemoved(0x7F000001, 0);
      ++rounds;
    }
  });
  std::thread asker([&] {
    CRemoteMessage message;
    message.SetType(92);
    while (!stop) {
      GetEngine().NotifyAdministrators(message);
      ++rounds;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  stop = true;
  auto joined = std::async(std::launch::async, [&] {
    holder.join();
    asker.join();
  });
  ASSERT_EQ(std::future_status::ready, joined.wait_for(std::chrono::seconds(10))) << "deadlock";
  EXPECT_GT(rounds.load(), 10);
}

}  // namespace
