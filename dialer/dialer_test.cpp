// The dialer object: its settings in the registry and in its archive image,
// its log and level mask, its thread with the idle pass and the commands,
// the restart after too many exceptions, and its stop.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <stdexcept>

#include "dialer/dialer_test_util.h"
#include "engine/dialer_link.h"
#include "engine/interface.h"
#include "foundation/ipv4_address.h"
#include "foundation/lockable_containers.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/mem_file.h"
#include "platform/os/threads.h"

namespace {

using trovane::dialer_testing::DialerTest;
using trovane::dialer_testing::WaitFor;
using trovane::platform::RasSimulator;

class Dialer : public DialerTest {};

TEST_F(Dialer, RegistryDefaultsDifferFromANewObjectOnlyInTheDialTimeout) {
  CDialer fresh(host_);
  EXPECT_EQ(180000, fresh.RasdialTimeout.load());
  CDialer loaded(host_);
  loaded.LoadFromRegistry("Dialer");
  EXPECT_EQ(120000, loaded.RasdialTimeout.load());
  EXPECT_EQ(2, loaded.TimerInterval.load());
  EXPECT_EQ(1, loaded.LogOptions.load());
  EXPECT_EQ(60, loaded.IdleTrafficLevel.load());
  EXPECT_EQ(1, loaded.CheckTCPConnectionsOnIdle.load());
  EXPECT_EQ(1, loaded.EnableRemoteDisconnect.load());
  EXPECT_EQ(0, loaded.EnablePrimary.load());
}

TEST_F(Dialer, TimerIntervalZeroFromAnySourceCountsAsTwo) {
  WriteRegInt("Dialer", "TimerInterval", 0);
  CDialer loaded(host_);
  loaded.LoadFromRegistry("Dialer");
  EXPECT_EQ(2, loaded.EffectiveTimerInterval());
  loaded.TimerInterval = 0;  // as a caller may set it
  EXPECT_EQ(2, loaded.EffectiveTimerInterval());

  // The archive image of the administration program.
  CDialer source(host_);
  source.TimerInterval = 0;
  CMemFile file;
  {
    CArchive out(&file, CArchive::store);
    source.Serialize(out);
    out.Close();
  }
  file.SeekToBegin();
  CArchive in(&file, CArchive::load);
  loaded.Serialize(in);
  EXPECT_EQ(2, loaded.TimerInterval.load());
}

TEST_F(Dialer, SettingsProfilesAndLocalSitesSurviveSaveAndLoad) {
  line_->AddEntry("ISP");
  line_->AddEntry("Office");
  LoadLine();
  auto isp = Enable("ISP", "alice");
  isp->Username = "gw";
  isp->Password = "pw";
  isp->Domain = "corp";
  isp->Retries = 7;
  dialer_->EnablePrimary = 1;
  dialer_->SetPrimary("ISP");
  dialer_->SetLocalSites({"intranet", "10.1."});
  dialer_->IdleTrafficLevel = 99;
  dialer_->TimerInterval = 5;
  WriteRegInt("Dialer\\Profiles\\Stale", "Retries", 1);  // a profile no longer held
  dialer_->SaveToRegistry("Dialer");
  EXPECT_FALSE(RegKeyExists(OpenAppKey(), "Dialer\\Profiles\\Stale"));

  CDialer loaded(host_);
  loaded.LoadFromRegistry("Dialer");
  auto copy = loaded.FindProfile("ISP");
  ASSERT_TRUE(copy);
  EXPECT_EQ("gw", copy->Username);
  EXPECT_EQ("pw", copy->Password);
  EXPECT_EQ("corp", copy->Domain);
  EXPECT_EQ(7, copy->Retries);
  EXPECT_EQ(1, copy->AutoConnect);
  EXPECT_EQ(1, copy->AccessRights.Recipients.GetCount());
  auto office = loaded.FindProfile("Office");
  ASSERT_TRUE(office);
  EXPECT_EQ(0, office->AutoConnect) << "saved as the phonebook made it";
  EXPECT_EQ(1, loaded.EnablePrimary.load());
  EXPECT_EQ("ISP", loaded.Primary);
  EXPECT_EQ((std::vector<std::string>{"10.1.", "intranet"}), [&] {
    auto sites = loaded.LocalSitesCopy();
    std::sort(sites.begin(), sites.end());
    return sites;
  }());
  EXPECT_EQ(99, loaded.IdleTrafficLevel.load());
  EXPECT_EQ(5, loaded.TimerInterval.load());
}

TEST_F(Dialer, ImageCarriesProfilesPhonebookSitesAndSettings) {
  line_->AddEntry("ISP");
  LoadLine();
  auto isp = Enable("ISP", "alice");
  isp->Password = "pw-in-image";
  isp->Retries = 4;
  dialer_->SetLocalSites({"intranet"});
  dialer_->EnablePrimary = 1;
  dialer_->SetPrimary("ISP");
  dialer_->RasdialTimeout = 30000;
  CMemFile file;
  {
    CArchive out(&file, CArchive::store);
    dialer_->Serialize(out);
    out.Close();
  }
  file.SeekToBegin();
  CArchive in(&file, CArchive::load);
  CDialer loaded(host_);
  loaded.Serialize(in);
  auto copy = loaded.FindProfile("ISP");
  ASSERT_TRUE(copy);
  EXPECT_EQ("pw-in-image", copy->Password);
  EXPECT_EQ(4, copy->Retries);
  EXPECT_EQ(1, copy->AutoConnect);
  EXPECT_EQ(1, copy->AccessRights.Recipients.GetCount());
  EXPECT_EQ((std::vector<std::string>{"intranet"}), loaded.LocalSitesCopy());
  EXPECT_EQ(1, loaded.EnablePrimary.load());
  EXPECT_EQ("ISP", loaded.Primary);
  EXPECT_EQ(30000, loaded.RasdialTimeout.load());
}

TEST_F(Dialer, ImageWithoutAProfileHangsItUpOnlyIfTheDialerDialledIt) {
  line_->AddEntry("Dialled");
  line_->AddEntry("Elsewhere");
  LoadLine();
  line_->SetDialScript("Dialled", Connects("10.64.0.2"));
  Enable("Dialled")->Dial();
  line_->ConnectFromOutside("Elsewhere", "10.64.0.3");
  ASSERT_TRUE(dialer_->IsProfileOnLine("Elsewhere"));

  CDialer empty(host_);
  CMemFile file;
  {
    CArchive out(&file, CArchive::store);
    empty.Serialize(out);
    out.Close();
  }
  file.SeekToBegin();
  CArchive in(&file, CArchive::load);
  CDialerLink& link = *dialer_;
  EXPECT_TRUE(link.SerializeSettings(in));
  EXPECT_TRUE(dialer_->Profiles().empty());
  EXPECT_EQ(1, line_->HangUps()) << "only the line the dialer dialled";
  EXPECT_EQ(1u, line_->LiveConnections());
}

TEST_F(Dialer, LogLinesOfEachLevelGoOutOnlyWhenTheMaskHasIt) {
  struct Case {
    int mask;
    int ordinary;
    int debug;
  } cases[] = {{1, 1, 0}, {2, 0, 1}, {3, 1, 1}, {0, 0, 0}};
  dialer_->OpenLogFile();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mask);
    dialer_->LogOptions = c.mask;
    const std::string tag = "mask " + std::to_string(c.mask);
    dialer_->Log(dialer_log::kOrdinary, "ordinary " + tag);
    dialer_->Log(dialer_log::kDebug, "debug " + tag);
    dialer_->Log(4, "other " + tag);
    EXPECT_EQ(c.ordinary, host_.Count("\tordinary " + tag + "\r\n"));
    EXPECT_EQ(c.debug, host_.Count("\tDebug:\tdebug " + tag + "\r\n"));
    EXPECT_EQ(0, host_.Count("other " + tag));
  }
  // The file of the day in the log folder, named as the other logs.
  bool found = false;
  for (const std::string& line : host_.Lines()) found = found || !line.empty();
  EXPECT_TRUE(found);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(host_.log_dir))
    names.push_back(entry.path().filename().string());
  ASSERT_EQ(1u, names.size());
  EXPECT_EQ(0u, names[0].rfind("Dialer.", 0));
  EXPECT_EQ(".log", names[0].substr(names[0].size() - 4));

  // Logging off: no file, no lines.
  dialer_->LoggingEnabled = 0;
  dialer_->OpenLogFile();
  const size_t before = host_.Lines().size();
  dialer_->Log(dialer_log::kOrdinary, "after");
  EXPECT_EQ(before, host_.Lines().size());
}

class DialerThread : public DialerTest {
 protected:
  void SetUp() override {
    DialerTest::SetUp();
    line_->AddEntry("ISP");
    ASSERT_TRUE(dialer_->StartDialer());
    ASSERT_TRUE(WaitFor([&] { return host_.Count("Dialer thread started") == 1; }, std::chrono::milliseconds(5000)));
  }
};

TEST_F(DialerThread, CommandsNameTheirProfileAndRunOnWorkers) {
  auto profile = Enable("ISP");
  line_->SetDialScript("ISP", Connects("10.64.0.2"));
  ASSERT_TRUE(dialer_->PostDialerCommand("ISP", TRUE));
  ASSERT_TRUE(WaitFor([&] { return dialer_->IsProfileOnLine("ISP") == TRUE; }, std::chrono::milliseconds(5000)));
  ASSERT_TRUE(dialer_->PostDialerCommand("ISP", FALSE));
  ASSERT_TRUE(WaitFor([&] { return line_->LiveConnections() == 0; }, std::chrono::milliseconds(5000)));
  // A profile that is gone by the time its command runs is not found.
  ASSERT_TRUE(dialer_->PostDialerCommand("Nobody", TRUE));
  ASSERT_TRUE(WaitFor([&] { return host_.Count("No profile Nobody to dial") == 1; }, std::chrono::milliseconds(5000)));
  // Neither dial nor hang-up, or a command that was never posted: nothing.
  ::PostThreadMessage(dialer_->m_nThreadID, WM_DIALER_COMMAND, 1, 12345);
  dialer_->DialerCommand(2, 0);
  ASSERT_TRUE(dialer_->PostDialerCommand("Nobody", FALSE));
  ASSERT_TRUE(WaitFor([&] { return host_.Count("No profile Nobody to hang up") == 1; }, std::chrono::milliseconds(5000)));
  EXPECT_EQ(1u, line_->Dials().size());
}

TEST_F(DialerThread, ProfileRemovedWhileItsWorkerDialsIsNeverUsedFreed) {
  RasSimulator::DialScript hang;
  hang.outcome = RasSimulator::Outcome::kHang;
  line_->SetDialScript("ISP", hang);
  Enable("ISP");
  ASSERT_TRUE(dialer_->PostDialerCommand("ISP", TRUE));
  ASSERT_TRUE(WaitFor([&] { return line_->LiveConnections() == 1; }, std::chrono::milliseconds(5000)));
  ASSERT_TRUE(line_->RemoveEntry("ISP"));
  dialer_->RefreshPhonebookEntries();  // the map lets the profile go
  EXPECT_FALSE(dialer_->FindProfile("ISP"));
  // The stop ends the dial still running and waits for its worker.
  dialer_->StopDialer(5000);
  EXPECT_TRUE(dialer_->WaitForWorkers(0));
  EXPECT_EQ(0u, line_->LiveConnections());
}

// A console's image of the dialer loaded while a worker dials one of its
// profiles: the worker keeps the settings it started with (never written
// under it), the map holds the image's, and the line the worker dials is
// the one the map's profile reports and hangs up.
TEST_F(DialerThread, ImageLoadedWhileAWorkerDialsReplacesTheProfileAndKeepsItsLine) {
  auto dialing = Enable("ISP");
  dialing->Username = "first";
  std::vector<BYTE> image;
  {
    CDialer console(host_);
    CMemFile out_file;
    {
      CArchive out(&out_file, CArchive::store);
      dialer_->Serialize(out);
      out.Close();
    }
    out_file.SeekToBegin();
    CArchive in(&out_file, CArchive::load);
    console.Serialize(in);
    console.FindProfile("ISP")->Username = "second";
    console.FindProfile("ISP")->Retries = 5;
    CMemFile file;
    CArchive store(&file, CArchive::store);
    console.Serialize(store);
    store.Close();
    image = file.Detach();
  }
  RasSimulator::DialScript slow = Connects("10.64.0.2");
  slow.step_delay = std::chrono::milliseconds(40);
  line_->SetDialScript("ISP", slow);
  ASSERT_TRUE(dialer_->PostDialerCommand("ISP", TRUE));
  ASSERT_TRUE(WaitFor([&] { return line_->LiveConnections() == 1; },
                      std::chrono::milliseconds(5000)));
  int loads = 0;
  do {
    CMemFile file(image.data(), image.size());
    CArchive in(&file, CArchive::load);
    ASSERT_TRUE(static_cast<CDialerLink&>(*dialer_).SerializeSettings(in));
    ++loads;
  } while (!dialer_->IsProfileOnLine("ISP") && loads < 100000);
  ASSERT_TRUE(WaitFor([&] { return dialer_->IsProfileOnLine("ISP") == TRUE; },
                      std::chrono::milliseconds(5000)));
  auto now = dialer_->FindProfile("ISP");
  ASSERT_TRUE(now);
  EXPECT_NE(dialing.get(), now.get());
  EXPECT_EQ("first", dialing->Username);
  EXPECT_EQ("second", now->Username);
  EXPECT_EQ(5, now->Retries);
  ASSERT_EQ(1u, line_->Dials().size());
  EXPECT_EQ("first", line_->Dials()[0].user_name);
  // The line the worker dialled, marked when its dial ends.
  EXPECT_TRUE(WaitFor([&] { return now->DialedByDialer.load() == 1; },
                      std::chrono::milliseconds(5000)));
  ASSERT_TRUE(dialer_->PostDialerCommand("ISP", FALSE));
  ASSERT_TRUE(WaitFor([&] { return line_->LiveConnections() == 0; },
                      std::chrono::milliseconds(5000)));
}

TEST_F(DialerThread, StopHangsUpLinesStillDialingBeforeFreeingTheProfiles) {
  RasSimulator::DialScript hang;
  hang.outcome = RasSimulator::Outcome::kHang;
  line_->SetDialScript("ISP", hang);
  for (int synchronous : {0, 1}) {
    SCOPED_TRACE(synchronous);
    dialer_->UseSynchronousRasdial = synchronous;
    if (synchronous) {
      ASSERT_TRUE(dialer_->StartDialer());
      ASSERT_TRUE(WaitFor([&] { return host_.Count("Dialer thread started") == 2; },
                          std::chrono::milliseconds(5000)));
    }
    const size_t dials = line_->Dials().size();
    Enable("ISP");
    ASSERT_TRUE(dialer_->PostDialerCommand("ISP", TRUE));
    ASSERT_TRUE(WaitFor([&] { return line_->LiveConnections() == 1; }, std::chrono::milliseconds(5000)));
    dialer_->StopDialer(5000);
    EXPECT_EQ(0u, line_->LiveConnections());
    EXPECT_TRUE(dialer_->Profiles().empty());
    EXPECT_EQ(dials + 1, line_->Dials().size()) << "no attempt after the stop";
    EXPECT_TRUE(dialer_->WaitForWorkers(0)) << "the dial's worker has ended";
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(dialer_->m_hThread, 5000));
    EXPECT_EQ(synchronous + 1, host_.Count("Dialer thread stopping"));
  }
}

TEST_F(DialerThread, RestartKeepsTheProfilesStoredSettings) {
  auto profile = Enable("ISP", "alice");
  profile->Username = "gw";
  profile->Password = "pw";
  profile->Retries = 9;
  line_->SetDialScript("ISP", Connects("10.64.0.2"));
  profile->Dial();
  ASSERT_TRUE(profile->IsOnLine());
  dialer_->StopDialer(5000);
  EXPECT_EQ(1, host_.Count("Hanging up profile ISP"));
  EXPECT_EQ(0u, line_->LiveConnections());
  ASSERT_TRUE(dialer_->StartDialer());
  auto again = dialer_->FindProfile("ISP");
  ASSERT_TRUE(again);
  EXPECT_NE(profile.get(), again.get());
  EXPECT_EQ(1, again->AutoConnect);
  EXPECT_EQ("gw", again->Username);
  EXPECT_EQ("pw", again->Password);
  EXPECT_EQ(9, again->Retries);
  EXPECT_EQ(1, again->AccessRights.Recipients.GetCount());
  EXPECT_EQ(0, again->DialedByDialer.load()) << "live state starts afresh";
}

TEST_F(DialerThread, MoreThanTwentyExceptionsInOneSecondAskForOneRestart) {
  constexpr UINT kHold = WM_USER + 500;
  constexpr UINT kThrow = WM_USER + 501;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  dialer_->SetMessageHookForTesting([released](const MSG& msg) {
    if (msg.message == kHold) released.wait();
    if (msg.message == kThrow) throw std::runtime_error("handler broke");
  });
  // The thread is held while the 21 messages queue up, so that no timer
  // tick (which clears the count) comes between them.
  ::PostThreadMessage(dialer_->m_nThreadID, kHold, 0, 0);
  for (int i = 0; i < 21; ++i) ::PostThreadMessage(dialer_->m_nThreadID, kThrow, 0, 0);
  release.set_value();
  ASSERT_TRUE(WaitFor(
      [&] { return host_.Count("Caught unknown exception in CDialer main thread loop") == 21; },
      std::chrono::milliseconds(5000)));
  ASSERT_TRUE(WaitFor([&] { return host_.Restarts() == 1; }, std::chrono::milliseconds(5000)))
      << host_.AllLines();
  EXPECT_EQ(1, host_.Count("loop (0 this second)"));
  EXPECT_EQ(1, host_.Count("loop (20 this second)"));
  EXPECT_EQ(1, host_.Count(
                   "********* Too many exceptions in CDialer::Run - restarting thread *******"));
  // The loop goes on, with the count started again.
  for (int i = 0; i < 20; ++i) ::PostThreadMessage(dialer_->m_nThreadID, kThrow, 0, 0);
  ASSERT_TRUE(WaitFor(
      [&] { return host_.Count("Caught unknown exception in CDialer main thread loop") == 41; },
      std::chrono::milliseconds(5000)));
  EXPECT_EQ(1, host_.Restarts()) << "twenty within a second are logged only";
  auto profile = Enable("ISP");
  line_->SetDialScript("ISP", Connects("10.64.0.2"));
  ASSERT_TRUE(dialer_->PostDialerCommand("ISP", TRUE));
  EXPECT_TRUE(WaitFor([&] { return dialer_->IsProfileOnLine("ISP") == TRUE; }, std::chrono::milliseconds(5000)));
}

TEST_F(DialerThread, IdlePassHangsUpAnIdleLineItDialled) {
  dialer_->TimerInterval = 1;
  host_.has_machines = FALSE;
  auto profile = Enable("ISP");
  profile->DisconnectAfter = 0;
  // No MIB entry for the link's address: the client machines decide.
  line_->SetDialScript("ISP", Connects("10.200.0.2"));
  ASSERT_TRUE(dialer_->PostDialerCommand("ISP", TRUE));
  ASSERT_TRUE(WaitFor([&] { return host_.Count("ISP: Timing out connection") == 1; }, std::chrono::milliseconds(10000)));
  EXPECT_TRUE(WaitFor([&] { return line_->LiveConnections() == 0; }, std::chrono::milliseconds(5000)));
}

}  // namespace

namespace {

using trovane::dialer_testing::DialerTest;
using trovane::dialer_testing::WaitFor;

class DialerPass : public DialerTest {};

TEST_F(DialerPass, IdlePassRunsOnMultiplesOfTheIntervalAndNeverTwiceWithinHalfOfIt) {
  line_->AddEntry("ISP");
  LoadLine();
  dialer_->TimerInterval = 5;
  std::vector<unsigned> passes;
  for (unsigned tick = 0; tick <= 10; ++tick) {
    if (tick == 10) dialer_->LastPassEnd = GetTickCount() - 3000;  // as if 3 s went by
    const DWORD marked = dialer_->LastPassEnd;
    dialer_->OnTimer(0, 0);
    if (dialer_->LastPassEnd != marked) passes.push_back(tick);
  }
  // Tick 5 came within 2.5 s of the pass of tick 0: skipped.
  EXPECT_EQ((std::vector<unsigned>{0, 10}), passes);
}

TEST_F(DialerPass, EngineAsksTheInstalledDialerForLinesAddressesAndNames) {
  line_->AddEntry("ISP");
  LoadLine();
  auto profile = Enable("ISP");
  dialer_->EnablePrimary = 1;
  SetDialerLink(dialer_.get());
  SetDialUpAddressSource([](const std::string& entry, DWORD& address) {
    return DialerLink().GetInterfaceAddress(entry, address);
  });
  CInterface dial_up(CInterface::kDialUp, "ISP");
  EXPECT_FALSE(dial_up.IsAvailable());
  EXPECT_FALSE(GetEngine().CanResolveWithoutDialing()) << "a look-up now could dial";
  line_->SetDialScript("ISP", Connects("10.64.0.2"));
  profile->Dial();
  EXPECT_TRUE(dial_up.IsAvailable());
  EXPECT_EQ(ParseDottedQuad("10.64.0.2"), dial_up.GetAddress());
  EXPECT_TRUE(GetEngine().CanResolveWithoutDialing());
  EXPECT_TRUE(GetEngine().IsProfileOnLine("ISP"));
  EXPECT_EQ((std::vector<DWORD>{ParseDottedQuad("10.64.0.2")}), dialer_->ConnectedLineAddresses());
  EXPECT_EQ((std::vector<std::string>{"ISP"}), dialer_->PhonebookEntries());
  EXPECT_EQ(1u, DialerLink().EnumConnections().size());
  SetDialUpAddressSource(nullptr);
  SetDialerLink(nullptr);
  EXPECT_TRUE(GetEngine().CanResolveWithoutDialing()) << "without a dialer";
}

}  // namespace
