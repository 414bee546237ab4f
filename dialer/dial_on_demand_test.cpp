// Dial on demand for a session about to connect out, the name-resolution
// question, and the phonebook kept in step with the profiles.
#include <gtest/gtest.h>

#include "dialer/dialer_test_util.h"
#include "engine/interface.h"
#include "foundation/x1_socket_exception.h"

namespace {

using trovane::dialer_testing::DialerTest;
using trovane::dialer_testing::WaitFor;
using trovane::dialer_testing::DialTestSession;
using trovane::platform::RasSimulator;

constexpr char kNoAccess[] =
    "You do not have any access to any active dialers. Contact your system administrator";
constexpr char kFailed[] = "Trovane Dialer failed connection";

class DialOnDemand : public DialerTest {
 protected:
  void SetUp() override {
    DialerTest::SetUp();
    line_->AddEntry("Primary ISP");
    line_->AddEntry("Backup ISP");
    line_->AddEntry("Office");
    LoadLine();
    dialer_->EnablePrimary = 1;
    dialer_->SetPrimary("Primary ISP");
    dialer_->SetSecondary("Backup ISP");
  }
  // "" when the session may go on, else the text the client gets.
  std::string Ask(const std::string& user, const std::string& server, CDialer* d = nullptr) {
    auto session = std::make_shared<DialTestSession>(user, server);
    try {
      (d != nullptr ? d : dialer_.get())->CheckDialFirst(*session);
      return "";
    } catch (const X1SocketException& e) {
      EXPECT_EQ(0, e.ErrorCode);
      return e.ErrorText;
    }
  }
  size_t DialsOf(const std::string& entry) {
    size_t n = 0;
    for (const auto& d : line_->Dials()) n += d.entry == entry ? 1 : 0;
    return n;
  }
};

TEST_F(DialOnDemand, PrimaryThenSecondaryUntilOneConnects) {
  Enable("Primary ISP");
  Enable("Backup ISP");
  dialer_->EnableSecondary = 1;
  line_->SetDialScript("Primary ISP", Fails(ERROR_NO_CARRIER));
  line_->SetDialScript("Backup ISP", Connects("10.65.0.2"));
  EXPECT_EQ("", Ask("alice", "www.example.com"));
  EXPECT_EQ(3u, DialsOf("Primary ISP")) << "its retries";
  EXPECT_EQ(1u, DialsOf("Backup ISP"));
  EXPECT_EQ(1, host_.Count("Profile Primary ISP failed connection"));
  EXPECT_TRUE(dialer_->IsProfileOnLine("backup isp")) << "case ignored";
  EXPECT_FALSE(dialer_->IsProfileOnLine("Primary ISP"));

  // A line that is up and grants the user is used as it is.
  EXPECT_EQ("", Ask("bob", "news.example.com"));
  EXPECT_EQ(1u, DialsOf("Backup ISP"));
  EXPECT_EQ(1, host_.Count("Profile Backup ISP on line and grants access for bob"));
}

TEST_F(DialOnDemand, RefusalsAndNothingToDoByTheSettings) {
  struct Case {
    const char* name;
    std::function<void()> set_up;
    const char* user;
    const char* server;
    const char* answer;
    const char* logged;
  } cases[] = {
      {"dial on demand off, secondary on",
       [&] {
         dialer_->EnablePrimary = 0;
         dialer_->EnableSecondary = 1;
         Enable("Primary ISP");
       },
       "alice", "www.example.com", "", nullptr},
      {"no profile enabled", [] {}, "alice", "www.example.com", "", "No profiles enabled - not dialing"},
      {"primary missing, no secondary",
       [&] {
         Enable("Office");
         dialer_->SetPrimary("Gone ISP");
       },
       "alice", "www.example.com", kNoAccess, "Could not find primary dialer profile Gone ISP"},
      {"primary not granted to the user", [&] { Enable("Primary ISP", "bob"); }, "alice",
       "www.example.com", kNoAccess, nullptr},
      {"primary fails", [&] {
         Enable("Primary ISP");
         line_->SetDialScript("Primary ISP", Fails(ERROR_AUTHENTICATION_FAILURE));
       },
       "alice", "www.example.com", kFailed, "Profile Primary ISP failed connection"},
      {"local site in the same case",
       [&] {
         Enable("Primary ISP");
         dialer_->SetLocalSites({"intranet"});
       },
       "alice", "www.intranet.local", "", "Local site www.intranet.local not dialed - matched on intranet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh dialer of the same line for each case.
    dialer_->StopDialer(5000);
    dialer_ = std::make_unique<CDialer>(host_);
    dialer_->LogOptions = 3;
    dialer_->TimeBetweenRetries = 10;
    LoadLine();
    dialer_->EnablePrimary = 1;
    dialer_->SetPrimary("Primary ISP");
    dialer_->SetSecondary("Backup ISP");
    const size_t dials = line_->Dials().size();
    c.set_up();
    EXPECT_EQ(c.answer, Ask(c.user, c.server));
    if (c.logged != nullptr) {
      EXPECT_EQ(1, host_.Count(c.logged)) << host_.AllLines();
    }
    if (std::string(c.answer) != kFailed) {
      EXPECT_EQ(dials, line_->Dials().size()) << "nothing dialled";
    }
  }
}

TEST_F(DialOnDemand, LocalSitesMatchWithCaseAndOnlyInTheDestination) {
  Enable("Primary ISP");
  dialer_->SetLocalSites({"Intranet"});
  line_->SetDialScript("Primary ISP", Connects("10.64.0.2"));
  EXPECT_EQ("", Ask("alice", "www.intranet.example"));
  EXPECT_EQ(1u, DialsOf("Primary ISP")) << "another case does not match";
}

TEST_F(DialOnDemand, LineUpButNotGrantedGivesNoAccessWithoutDialling) {
  line_->ConnectFromOutside("Office", "10.66.0.2");
  Enable("Office", "bob");
  Enable("Primary ISP", "bob");
  EXPECT_EQ(kNoAccess, Ask("alice", "www.example.com"));
  EXPECT_EQ(0u, line_->Dials().size());
}

TEST_F(DialOnDemand, RequestedInterfaceDecidesWhatIsDialled) {
  Enable("Primary ISP");
  Enable("Office");
  line_->SetDialScript("Office", Connects("10.66.0.3"));
  // A LAN interface: no dial at all.
  auto lan = std::make_shared<DialTestSession>("alice", "www.example.com");
  lan->InterfaceMethod = 1;
  lan->OutgoingInterface.CopyFrom(CInterface(CInterface::kLan, "192.168.1.1"));
  EXPECT_NO_THROW(dialer_->CheckDialFirst(*lan));
  EXPECT_EQ(1, host_.Count("Interface requested (192.168.1.1) is LAN card - no dialling required"));
  EXPECT_EQ(0u, line_->Dials().size());
  // A dial-up entry: only its own profile, whatever Primary says.
  auto office = std::make_shared<DialTestSession>("alice", "www.example.com");
  office->InterfaceMethod = 1;
  office->OutgoingInterface.CopyFrom(CInterface(CInterface::kDialUp, "Office"));
  EXPECT_NO_THROW(dialer_->CheckDialFirst(*office));
  EXPECT_EQ(1u, DialsOf("Office"));
  EXPECT_EQ(0u, DialsOf("Primary ISP"));
}

TEST_F(DialOnDemand, NameResolutionWaitsForALineWhileOneWouldBeDialled) {
  EXPECT_TRUE(dialer_->CanResolveWithoutDialing()) << "no profile would dial";
  Enable("Primary ISP");
  EXPECT_FALSE(dialer_->CanResolveWithoutDialing());
  line_->ConnectFromOutside("Office", "10.66.0.4");
  EXPECT_TRUE(dialer_->CanResolveWithoutDialing()) << "a line is up";
  dialer_->EnablePrimary = 0;
  EXPECT_TRUE(dialer_->CanResolveWithoutDialing());
}

TEST_F(DialOnDemand, WithoutRemoteAccessNothingIsDialledOrListed) {
  trovane::platform::EnableRasSimulator(nullptr);
  CDialer bare(host_);
  bare.EnablePrimary = 1;
  EXPECT_FALSE(bare.LoadRas());
  EXPECT_EQ("", Ask("alice", "www.example.com", &bare));
  EXPECT_TRUE(bare.EnumConnections().empty());
  RASCONN c;
  EXPECT_FALSE(bare.FindConnection("Office", c));
  bare.RefreshPhonebookEntries();
  EXPECT_TRUE(bare.PhonebookEntries().empty());
  EXPECT_TRUE(bare.CanResolveWithoutDialing());
  // Its thread starts and ends at once, without a log.
  EXPECT_TRUE(bare.StartDialer());
  EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(bare.m_hThread, 5000));
  bare.StopDialer(1000);
  trovane::platform::EnableRasSimulator(line_);
}

// ---- the phonebook ----

TEST_F(DialOnDemand, PhonebookEntriesBecomeProfilesNotYetEnabled) {
  EXPECT_EQ((std::vector<std::string>{"Primary ISP", "Backup ISP", "Office"}),
            dialer_->PhonebookEntries()) << "three entries, read in two calls";
  auto office = dialer_->FindProfile("Office");
  ASSERT_TRUE(office);
  EXPECT_EQ(0, office->AutoConnect);
  EXPECT_EQ(3, office->Retries);
  EXPECT_EQ(180, office->DisconnectAfter);
  EXPECT_EQ(1, office->AccessRights.Recipients.GetCount());
  EXPECT_TRUE(office->AccessRights.IsGranted(*std::make_shared<DialTestSession>("bob", "x"), FALSE))
      << "everyone, once enabled";
}

TEST_F(DialOnDemand, RenamedOrRemovedEntryDeletesItsProfileWithEvent401) {
  Enable("Office")->Username = "kept";
  ASSERT_TRUE(line_->RenameEntry("Office", "Head Office"));
  ASSERT_TRUE(line_->RemoveEntry("Backup ISP"));
  dialer_->RefreshPhonebookEntries();
  EXPECT_FALSE(dialer_->FindProfile("Office"));
  EXPECT_FALSE(dialer_->FindProfile("Backup ISP"));
  auto renamed = dialer_->FindProfile("Head Office");
  ASSERT_TRUE(renamed);
  EXPECT_EQ(0, renamed->AutoConnect);
  const auto events = host_.Events();
  ASSERT_EQ(2u, events.size());
  for (const auto& e : events) {
    EXPECT_EQ(1, e.category);
    EXPECT_EQ(0x401, e.code);
    EXPECT_EQ("SYSTEM", e.user);
    EXPECT_EQ(
        "This connectoid has been deleted from your system, you may wish to check your dialer "
        "settings and/or any services dependent on this connectoid",
        e.text);
  }
  EXPECT_EQ((std::vector<std::string>{"Backup ISP", "Office"}), host_.Removed());
}

}  // namespace
