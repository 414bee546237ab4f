// The dialer monitor's state message and its connection-state records, on
// the simulated line.
#include "dialer/dialer_monitor.h"

#include "dialer/dialer_test_util.h"
#include "engine/nat_link.h"

namespace trovane::dialer_testing {
namespace {

class DialerMonitorTest : public DialerTest {};

struct Body {
  DWORD state, error;
  std::string entry;
  std::vector<BYTE> rest;
};

Body Parse(const CProtocolMessage& m) {
  const BYTE* p = m.ReplyBuffer();
  auto u32 = [&](int at) {
    return static_cast<DWORD>(p[at] << 24 | p[at + 1] << 16 | p[at + 2] << 8 | p[at + 3]);
  };
  Body b{u32(8), u32(12), std::string(reinterpret_cast<const char*>(p + 16)), {}};
  const int after = 16 + static_cast<int>(b.entry.size()) + 1;
  b.rest.assign(p + after, p + m.ReplyLength());
  return b;
}

TEST_F(DialerMonitorTest, StateMessageCarriesTheErrorTextAndTheRemoteSwitchOnlyWhereTheyBelong) {
  LoadLine();
  dialer_->EnableRemoteDisconnect = 1;
  const std::string text691 = dialer_->RasErrorText(691, 512);
  struct Case {
    DWORD state, error;
    bool error_text, remote_field;
  } cases[] = {
      {dialer_monitor::kConnected, 0, false, true},
      {dialer_monitor::kDisconnected, 600, false, false},
      {dialer_monitor::kDisconnected, 691, true, false},
      {5, 0, false, false},  // a state while dialing
  };
  for (const Case& c : cases) {
    CDialerStateRecord record(*dialer_);
    record.State = c.state;
    record.Error = c.error;
    record.EntryName = "ISP";
    CProtocolMessage m;
    CDialerMonitor::BuildStateMessage(*dialer_, record, m);
    const BYTE* p = m.ReplyBuffer();
    EXPECT_EQ(m.ReplyLength(), (p[0] << 8) | p[1]);
    EXPECT_EQ(0, (p[2] << 8) | p[3]) << "flags 0: a fresh message";
    EXPECT_EQ(0, (p[6] << 8) | p[7]) << "command 0";
    Body b = Parse(m);
    EXPECT_EQ(c.state, b.state);
    EXPECT_EQ(c.error, b.error);
    EXPECT_EQ("ISP", b.entry);
    std::vector<BYTE> want;
    if (c.error_text) {
      want.assign(text691.begin(), text691.end());
      want.push_back(0);
    }
    if (c.remote_field) want.insert(want.end(), {0, 0, 0, 1});
    EXPECT_EQ(want, b.rest) << c.state << "/" << c.error;
  }
}

TEST_F(DialerMonitorTest, RecordFollowsTheConnectionAndCountsItsVanishingAsAChange) {
  LoadLine();
  const HRASCONN handle = line_->ConnectFromOutside("ISP", "10.64.0.2");
  RASCONN entry{};
  ASSERT_TRUE(dialer_->FindConnection("ISP", entry));
  CDialerStateRecord record(*dialer_, entry);
  EXPECT_EQ(handle, record.Handle);
  EXPECT_EQ(dialer_monitor::kConnected, record.State);
  EXPECT_FALSE(record.Refresh(*dialer_)) << "nothing changed";
  dialer_->EnableRemoteDisconnect = 0;
  EXPECT_TRUE(record.Refresh(*dialer_)) << "the remote-disconnect switch is part of the state";
  EXPECT_EQ(0u, record.RemoteDisconnect);
  dialer_->CallRasHangUp(handle);
  ASSERT_TRUE(WaitFor([&] { return !dialer_->FindConnection("ISP", entry); },
                      std::chrono::seconds(5)));
  EXPECT_TRUE(record.Refresh(*dialer_)) << "a status that cannot be read is a change";
  EXPECT_EQ(0u, record.Present);
  record.State = dialer_monitor::kDisconnected;
  EXPECT_FALSE(record.Refresh(*dialer_)) << "but not once it is known as disconnected";
}

TEST_F(DialerMonitorTest, StateOfADialIsDroppedWhileNoMonitorThreadRuns) {
  LoadLine();
  CDialerMonitor monitor(*dialer_);
  // No thread: nothing is queued that no one would ever send, and no
  // socket is touched on the caller's thread.
  monitor.PostState(5, 0, "ISP");
  EXPECT_EQ(0u, monitor.ServiceThreadId());
  dialer_->NotifyMonitor(5, 0, "ISP");  // without a monitor: nothing
}

// A NAT controller whose driver is open (or not), recording the refreshes
// it is asked for.
class RecordingNat : public CNatLink {
 public:
  explicit RecordingNat(BOOL open) : open_(open), previous_(&NatLink()) { SetNatLink(this); }
  ~RecordingNat() override { SetNatLink(previous_); }
  BOOL IsNatDriverOpen() override { return open_; }
  void RefreshInterfaces(int reason) override {
    std::lock_guard<std::mutex> lock(mu_);
    reasons_.push_back(reason);
  }
  std::vector<int> Reasons() {
    std::lock_guard<std::mutex> lock(mu_);
    return reasons_;
  }

 private:
  BOOL open_;
  CNatLink* previous_;
  std::mutex mu_;
  std::vector<int> reasons_;
};

TEST_F(DialerMonitorTest, LinesComingAndGoingRefreshTheNatTableOnlyWhileTheDriverIsOpen) {
  LoadLine();
  for (BOOL open : {TRUE, FALSE}) {
    RecordingNat nat(open);
    CDialerMonitor monitor(*dialer_);
    monitor.CheckConnections();
    EXPECT_TRUE(nat.Reasons().empty()) << "no line, nothing changed";
    const HRASCONN handle = line_->ConnectFromOutside("ISP", "10.64.0.2");
    monitor.CheckConnections();
    monitor.CheckConnections();  // still there: no refresh
    dialer_->CallRasHangUp(handle);
    RASCONN entry{};
    ASSERT_TRUE(WaitFor([&] { return !dialer_->FindConnection("ISP", entry); },
                        std::chrono::seconds(5)));
    monitor.CheckConnections();
    if (open) {
      // (The monitor forgets its lines every 60th tick of the process, and
      // then hears of one as new again.)
      std::vector<int> reasons = nat.Reasons();
      ASSERT_GE(reasons.size(), 2u);
      EXPECT_EQ(nat_refresh::kDialUpAppeared, reasons.front());
      EXPECT_EQ(nat_refresh::kDialUpVanished, reasons.back());
      for (std::size_t i = 1; i + 1 < reasons.size(); ++i) {
        EXPECT_EQ(nat_refresh::kDialUpAppeared, reasons[i]);
      }
    } else {
      EXPECT_TRUE(nat.Reasons().empty()) << "a closed driver is not asked";
    }
  }
}

}  // namespace
}  // namespace trovane::dialer_testing
