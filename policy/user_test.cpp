#include "policy/user.h"

#include <gtest/gtest.h>

#include <clocale>
#include <fstream>
#include <sstream>

#include "foundation/hex_text.h"
#include "foundation/md5.h"
#include "foundation/md5_test_support.h"
#include "foundation/password_scramblers.h"
#include "foundation/registry_form_test_support.h"
#include "policy/policy_test_util.h"

namespace {

using namespace policy_testing;

class UserTest : public PolicyTest {
 protected:
  std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

COleCurrency Money(LONGLONG units, LONG fraction = 0) { return COleCurrency(units, fraction); }

TEST_F(UserTest, NewUserHasAnEnabledEmptyAccount) {
  CUser user("bob", "Bob Smith", "pw", "a user");
  EXPECT_EQ(user.ClientSendTraffic + user.ClientRecvTraffic + user.NonClientSendTraffic +
                user.NonClientRecvTraffic + user.TimeOnLine,
            0u);
  EXPECT_EQ(user.ClosingBalance, COleCurrency());
  EXPECT_TRUE(user.AccountEnabled);
  EXPECT_FALSE(user.UserMustChangePassword || user.UserCannotChangePassword || user.AuditUser);
  EXPECT_EQ(user.GetAuditFile(), nullptr);
  EXPECT_TRUE(user.IsMember("bob"));
  EXPECT_FALSE(user.IsMember("Bob"));
}

std::unique_ptr<CUser> SampleUser() {
  auto made = std::make_unique<CUser>("bob", "Bob Smith", "pw", "a user");
  CUser& user = *made;
  user.ClientSendTraffic = 1;
  user.ClientRecvTraffic = 2;
  user.NonClientSendTraffic = 3;
  user.NonClientRecvTraffic = 4;
  user.TimeOnLine = 0xFFFFFFFF;
  user.ClientSendTrafficRate = Money(2, 5000);
  user.ClientRecvTrafficRate = Money(500000);
  user.TimeRate = Money(1, 2000);
  user.OpeningBalance = Money(10);
  user.ClosingBalance = Money(-1, -5000);
  user.AccountEnabled = FALSE;
  user.UserMustChangePassword = TRUE;
  user.AuditUser = TRUE;
  user.AuditOptions = 0x1FF;
  return made;
}

TEST_F(UserTest, ImageCarriesEveryStoredFieldWithThePasswordScrambled) {
  auto owned = SampleUser();
  CUser& user = *owned;
  std::string scrambled = "pw";
  ScrambleString(scrambled);
  ASSERT_NE(scrambled, "pw");
  const Bytes expected = Image()
                             .Str("bob")
                             .Str("a user")
                             .Str("Bob Smith")
                             .Str(scrambled)
                             .Dword(1)
                             .Dword(2)
                             .Dword(3)
                             .Dword(4)
                             .Dword(0xFFFFFFFF)
                             .Currency(25000)
                             .Currency(5000000000LL)
                             .Currency(0)
                             .Currency(0)
                             .Currency(12000)
                             .Currency(100000)
                             .Currency(-15000)
                             .Int(0)
                             .Int(0)
                             .Int(1)
                             .Int(1)
                             .Int(0x1FF)
                             .bytes();
  EXPECT_EQ(Store(user), expected);

  CUser loaded;
  ASSERT_EQ(Load(loaded, expected), CArchiveException::none);
  EXPECT_EQ(Store(loaded), expected);
  EXPECT_EQ(loaded.Password, "pw");
  EXPECT_EQ(loaded.ClosingBalance, Money(-1, -5000));
}

TEST_F(UserTest, AnImageWithAPasswordTheRegistryCannotHoldIsRefused) {
  CUser sent("bob", "", std::string(38, 'x'), "");
  CUser loaded;
  EXPECT_EQ(Load(loaded, Store(sent)), CArchiveException::genericException);
  EXPECT_EQ(loaded.Password, "");

  CUser fits("bob", "", std::string(37, 'x'), "");
  EXPECT_EQ(Load(loaded, Store(fits)), CArchiveException::none);
  EXPECT_EQ(loaded.Password, std::string(37, 'x'));

  EXPECT_FALSE(loaded.SetPassword(std::string(38, 'y')));
  EXPECT_EQ(loaded.Password, std::string(37, 'x'));
  EXPECT_TRUE(loaded.SetPassword("short"));
}

// The stored form value by value: names, types, encodings and the order
// they are first written in (the order the registry lists them). The
// password block is new random bytes each time, so only its name and type
// are pinned here.
std::vector<std::string> UserForm(const char* section) {
  std::vector<std::string> form = registry_form::SectionForm(section);
  for (std::string& line : form) {
    if (line.rfind(". | Password | 1 | ", 0) == 0) line = ". | Password | 1 | <block>";
  }
  return form;
}

std::unique_ptr<CUser> EveryFieldSetUser() {
  auto user = SampleUser();
  user->NonClientSendTrafficRate = Money(3);
  user->NonClientRecvTrafficRate = Money(0, 7);
  user->UserCannotChangePassword = TRUE;
  return user;
}

TEST_F(UserTest, StoredFormKeepsEveryValueNameTypeAndOrder) {
  EveryFieldSetUser()->SaveToRegistry("UserDatabase\\bob");
  const std::vector<std::string> expected = {
      ". | Name | 1 | 626F6200",
      ". | Description | 1 | 61207573657200",
      ". | Type | 1 | 5573657200",
      ". | RealName | 1 | 426F6220536D69746800",
      ". | Password | 1 | <block>",
      ". | ClientSendTraffic | 4 | 01000000",
      ". | ClientRecvTraffic | 4 | 02000000",
      ". | NonClientSendTraffic | 4 | 03000000",
      ". | NonClientRecvTraffic | 4 | 04000000",
      ". | TimeOnLine | 4 | FFFFFFFF",
      ". | OpeningBalanceHi | 4 | 00000000",
      ". | OpeningBalanceLo | 4 | A0860100",
      ". | ClosingBalanceHi | 4 | FFFFFFFF",
      ". | ClosingBalanceLo | 4 | 68C5FFFF",
      ". | ClientSendTrafficRateHi | 4 | 00000000",
      ". | ClientSendTrafficRateLo | 4 | A8610000",
      ". | ClientRecvTrafficRateHi | 4 | 01000000",
      ". | ClientRecvTrafficRateLo | 4 | 00F2052A",
      ". | NonClientSendTrafficRateHi | 4 | 00000000",
      ". | NonClientSendTrafficRateLo | 4 | 30750000",
      ". | NonClientRecvTrafficRateHi | 4 | 00000000",
      ". | NonClientRecvTrafficRateLo | 4 | 07000000",
      ". | TimeRateHi | 4 | 00000000",
      ". | TimeRateLo | 4 | E02E0000",
      ". | AccountEnabled | 4 | 00000000",
      ". | UserCannotChangePassword | 4 | 01000000",
      ". | UserMustChangePassword | 4 | 01000000",
      ". | AuditUser | 4 | 01000000",
      ". | AuditOptions | 4 | FF010000",
  };
  const std::vector<std::string> form = UserForm("UserDatabase\\bob");
  EXPECT_EQ(form, expected) << registry_form::Joined(form);
}

TEST_F(UserTest, AnAssignedUserStoresWhatItsOriginalStores) {
  auto original = EveryFieldSetUser();
  original->SaveToRegistry("UserDatabase\\original");
  CUser copy;
  copy.AssignFrom(*original);
  EXPECT_EQ(copy.Name, "bob");
  EXPECT_EQ(copy.Description, "a user");
  EXPECT_EQ(copy.Password, "pw");
  copy.SaveToRegistry("UserDatabase\\copy");
  EXPECT_EQ(UserForm("UserDatabase\\copy"), UserForm("UserDatabase\\original"));
}

TEST_F(UserTest, RegistryFormRoundTripsIncludingNegativeBalancesAndLargeRates) {
  auto owned = SampleUser();
  CUser& user = *owned;
  user.SaveToRegistry("UserDatabase\\bob");
  const char* s = "UserDatabase\\bob";
  EXPECT_EQ(GetRegString(s, "Type", ""), "User");
  const std::string stored = GetRegString(s, "Password", "");
  EXPECT_EQ(stored.size(), 80u);
  EXPECT_EQ(stored.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(static_cast<DWORD>(GetRegInt(s, "ClosingBalanceHi", 0)), 0xFFFFFFFFu);
  EXPECT_EQ(static_cast<DWORD>(GetRegInt(s, "ClosingBalanceLo", 0)), static_cast<DWORD>(-15000LL));
  EXPECT_EQ(GetRegInt(s, "ClientRecvTrafficRateHi", 0), 1);
  EXPECT_EQ(static_cast<DWORD>(GetRegInt(s, "ClientRecvTrafficRateLo", 0)), 705032704u);

  CUser loaded;
  loaded.LoadFromRegistry(s);
  EXPECT_EQ(Store(loaded), Store(user));
  EXPECT_EQ(loaded.ClosingBalance, Money(-1, -5000));
  EXPECT_EQ(loaded.ClientRecvTrafficRate, Money(500000));
  EXPECT_EQ(loaded.GetAuditFile(), nullptr) << "loading opens no audit file";
}

TEST_F(UserTest, MissingValuesLoadTheirDefaults) {
  WriteRegString("UserDatabase\\sparse", "Name", "sparse");
  CUser loaded;
  loaded.ClientSendTraffic = 7;
  loaded.AuditUser = TRUE;
  loaded.LoadFromRegistry("UserDatabase\\sparse");
  EXPECT_EQ(loaded.Name, "sparse");
  EXPECT_EQ(loaded.Password, "");
  EXPECT_EQ(loaded.ClientSendTraffic, 0u);
  EXPECT_EQ(loaded.OpeningBalance, COleCurrency());
  EXPECT_TRUE(loaded.AccountEnabled);
  EXPECT_FALSE(loaded.AuditUser);
  EXPECT_EQ(loaded.AuditOptions, 0);
}

TEST_F(UserTest, StoredPasswordsAreReadInEitherForm) {
  std::string block = "secret";
  ASSERT_TRUE(ScramblePassword(block));
  std::string old_form = "twelve chars";
  ScrambleString(old_form);
  // 80 characters that are not a block were stored by the older form too.
  std::string old_eighty(80, 'z');
  const std::string eighty_clear = old_eighty;
  ScrambleString(old_eighty);
  struct Case {
    std::string stored;
    std::string want;
  };
  const Case cases[] = {
      {block, "secret"}, {old_form, "twelve chars"}, {old_eighty, eighty_clear}, {"", ""}};
  for (const Case& c : cases) {
    WriteRegString("UserDatabase\\p", "Password", c.stored.c_str());
    CUser loaded;
    loaded.LoadFromRegistry("UserDatabase\\p");
    EXPECT_EQ(loaded.Password, c.want) << c.stored;
  }
}

TEST_F(UserTest, APasswordTooLongForTheBlockIsNeverStoredInClear) {
  CUser user("old", "", std::string(40, 'q'), "");
  user.SaveToRegistry("UserDatabase\\old");
  const std::string stored = GetRegString("UserDatabase\\old", "Password", "");
  EXPECT_NE(stored, user.Password);
  CUser loaded;
  loaded.LoadFromRegistry("UserDatabase\\old");
  EXPECT_EQ(loaded.Password, user.Password);
}

TEST_F(UserTest, SaveAccountingWritesOnlyTheAccountingValuesInOrder) {
  auto owned = SampleUser();
  CUser& user = *owned;
  user.SaveAccounting("UserDatabase\\acct");
  EXPECT_EQ(
      ValuesOf("UserDatabase\\acct"),
      (std::vector<std::string>{"ClientSendTraffic", "ClientRecvTraffic", "NonClientSendTraffic",
                                "NonClientRecvTraffic", "TimeOnLine", "OpeningBalanceHi",
                                "OpeningBalanceLo", "ClosingBalanceHi", "ClosingBalanceLo"}));
}

TEST_F(UserTest, BalanceChargesWholeMiBAndHoursToFourDecimalsRoundedDown) {
  struct Case {
    const char* what;
    DWORD send, recv, nsend, nrecv, seconds;
    COleCurrency send_rate, recv_rate, nsend_rate, nrecv_rate, time_rate, opening;
    LONGLONG want_count;
  };
  const COleCurrency zero;
  const Case cases[] = {
      {"one MiB at 2.5", 1048576, 0, 0, 0, 0, Money(2, 5000), zero, zero, zero, zero, zero, -25000},
      {"100 bytes count as nothing", 100, 0, 0, 0, 0, Money(1), zero, zero, zero, zero, Money(3),
       30000},
      {"105 bytes are one ten-thousandth", 105, 0, 0, 0, 0, Money(1), zero, zero, zero, zero, zero,
       -1},
      {"an hour at 1.2", 0, 0, 0, 0, 3600, zero, zero, zero, zero, Money(1, 2000), zero, -12000},
      {"a second at 1.2", 0, 0, 0, 0, 1, zero, zero, zero, zero, Money(1, 2000), zero, -2},
      {"a negative opening balance goes further down", 1048576, 0, 0, 0, 0, Money(2, 5000), zero,
       zero, zero, zero, Money(-5), -75000},
      {"every counter with its own rate", 1048576, 2097152, 3145728, 4194304, 7200, Money(1),
       Money(2), Money(3), Money(4), Money(5), Money(100),
       1000000 - 10000 - 40000 - 90000 - 160000 - 100000},
      {"a negative rate is a credit", 0, 1048576, 0, 0, 0, zero, Money(-1), zero, zero, zero, zero,
       10000},
      {"hours beyond 32 bits of ten-thousandths", 0, 0, 0, 0, 0xFFFFFFFF, zero, zero, zero, zero,
       Money(1), zero, -11930464708LL},
  };
  for (const Case& c : cases) {
    CUser user;
    user.ClientSendTraffic = c.send;
    user.ClientRecvTraffic = c.recv;
    user.NonClientSendTraffic = c.nsend;
    user.NonClientRecvTraffic = c.nrecv;
    user.TimeOnLine = c.seconds;
    user.ClientSendTrafficRate = c.send_rate;
    user.ClientRecvTrafficRate = c.recv_rate;
    user.NonClientSendTrafficRate = c.nsend_rate;
    user.NonClientRecvTrafficRate = c.nrecv_rate;
    user.TimeRate = c.time_rate;
    user.OpeningBalance = c.opening;
    user.UpdateBalance();
    EXPECT_EQ(user.ClosingBalance.GetStatus(), COleCurrency::valid) << c.what;
    EXPECT_EQ(user.ClosingBalance.GetCount(), c.want_count) << c.what;
  }
}

TEST_F(UserTest, ABalanceThatCannotBeHeldIsMarkedInvalid) {
  CUser user;
  user.ClientSendTraffic = 0xFFFFFFFF;
  user.ClientSendTrafficRate = COleCurrency::FromCount(INT64_MAX / 2);
  user.UpdateBalance();
  EXPECT_EQ(user.ClosingBalance.GetStatus(), COleCurrency::invalid);
}

TEST_F(UserTest, AuditFileIsNamedByUserAndLocalDateInAnyLocale) {
  now_ = COleDateTime(1999, 9, 5, 23, 59, 0);
  for (const char* locale : {"C", "C.UTF-8", "de_DE.UTF-8", "fr_FR.UTF-8", "ja_JP.UTF-8"}) {
    if (std::setlocale(LC_ALL, locale) == nullptr) continue;
    EXPECT_EQ(AuditFilePath("Audit", "bob", now_), "Audit/bob.05Sep99.log") << locale;
  }
  std::setlocale(LC_ALL, "C");

  CUser bob("bob", "", "", "");
  bob.AuditUser = TRUE;
  bob.OpenAuditFile();
  ASSERT_NE(bob.GetAuditFile(), nullptr);
  const std::string path = home_ + "/Audit/bob.05Sep99.log";
  EXPECT_EQ(bob.GetAuditFile()->path(), path);
  ASSERT_TRUE(bob.GetAuditFile()->Write("first\r\n"));

  // Opened again (a new day, a change): appended to, not truncated.
  bob.OpenAuditFile();
  ASSERT_TRUE(bob.GetAuditFile()->Write("second\r\n"));
  bob.CloseAuditFile();
  EXPECT_EQ(ReadFile(path), "first\r\nsecond\r\n");

  bob.AuditUser = FALSE;
  bob.OpenAuditFile();
  EXPECT_EQ(bob.GetAuditFile(), nullptr);
}

TEST_F(UserTest, AuditDirectoryComesFromTheSettings) {
  const std::string dir = home_ + "/elsewhere";
  WriteRegString("Settings", "AuditDirectory", dir.c_str());
  now_ = COleDateTime(2026, 12, 18, 9, 0, 0);
  CUser carol("carol", "", "", "");
  carol.AuditUser = TRUE;
  carol.OpenAuditFile();
  ASSERT_NE(carol.GetAuditFile(), nullptr);
  EXPECT_EQ(carol.GetAuditFile()->path(), dir + "/carol.18Dec26.log");

  WriteRegString("Settings", "AuditDirectory", "Relative");
  carol.OpenAuditFile();
  ASSERT_NE(carol.GetAuditFile(), nullptr);
  EXPECT_EQ(carol.GetAuditFile()->path(), home_ + "/Relative/carol.18Dec26.log");
}

TEST_F(UserTest, AFailedAuditOpenIsReportedAndTriedAgainNextTime) {
  SystemEvents events;
  // A file where the directory should be: neither can be made.
  std::ofstream(home_ + "/Audit") << "in the way";
  now_ = COleDateTime(1999, 9, 5, 12, 0, 0);
  CUser bob("bob", "", "", "");
  bob.AuditUser = TRUE;
  ::testing::internal::CaptureStderr();
  bob.OpenAuditFile();
  const std::string stderr_text = ::testing::internal::GetCapturedStderr();

  EXPECT_EQ(bob.GetAuditFile(), nullptr);
  EXPECT_TRUE(bob.AuditUser) << "the stored setting stays on";
  const auto taken = events.Take();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].category, 2);
  EXPECT_EQ(taken[0].code, 0x104);
  EXPECT_EQ(taken[0].source, "User Database");
  EXPECT_EQ(taken[0].user, "SYSTEM");
  EXPECT_NE(taken[0].text.find("bob.05Sep99.log"), std::string::npos) << taken[0].text;
  EXPECT_NE(stderr_text.find("User Database\tAudit file "), std::string::npos) << stderr_text;

  bob.SaveToRegistry("UserDatabase\\bob");
  EXPECT_EQ(GetRegInt("UserDatabase\\bob", "AuditUser", 0), 1);

  std::filesystem::remove(home_ + "/Audit");
  bob.OpenAuditFile();
  EXPECT_NE(bob.GetAuditFile(), nullptr);
  EXPECT_TRUE(events.Take().empty());
}

TEST_F(UserTest, AnAdministratorWithoutPasswordLogsInOnlyAtTheGatewayItself) {
  MD5_CTX ctx;
  auto response = [&ctx](const std::string& challenge, const std::string& password) {
    BYTE digest[16];
    MD5String(&ctx, (challenge + password).c_str(), digest);
    std::string hex;
    HexEncodeUpper(digest, sizeof(digest), hex);
    return hex;
  };
  struct Case {
    const char* name;
    const char* password;
    const char* typed;
    LoginRoute route;
    BOOL clear, challenge, must_change;
  };
  const Case cases[] = {
      {"Administrator", "", "", LoginRoute::kNetwork, FALSE, FALSE, TRUE},
      {"Administrator", "", "", LoginRoute::kLocalRemoteControl, TRUE, TRUE, TRUE},
      {"Administrator", "s3cret", "s3cret", LoginRoute::kNetwork, TRUE, TRUE, FALSE},
      {"Administrator", "s3cret", "S3CRET", LoginRoute::kNetwork, FALSE, FALSE, FALSE},
      {"Guest", "", "", LoginRoute::kNetwork, FALSE, FALSE, FALSE},
      {"Guest", "", "", LoginRoute::kLocalRemoteControl, FALSE, FALSE, FALSE},
      {"Guest", "g", "g", LoginRoute::kNetwork, TRUE, TRUE, FALSE},
      {"administrator", "", "", LoginRoute::kNetwork, TRUE, TRUE, FALSE},
  };
  for (const Case& c : cases) {
    CUser user(c.name, "", c.password, "");
    const std::string what = std::string(c.name) + "/" + c.password + "/" + c.typed;
    EXPECT_EQ(user.CheckPassword(c.typed, c.route), c.clear) << what;
    EXPECT_EQ(user.CheckChallengeResponse("12345", response("12345", c.typed), c.route),
              c.challenge)
        << what;
    EXPECT_EQ(user.MustChangePasswordAtLogin(), c.must_change) << what;
  }
  CUser user("alice", "", "pw", "");
  user.UserMustChangePassword = TRUE;
  EXPECT_TRUE(user.MustChangePasswordAtLogin());
  EXPECT_FALSE(user.CheckChallengeResponse("1", response("2", "pw"), LoginRoute::kNetwork));
}

TEST_F(UserTest, AChallengeLoginIsRefusedWhenNoDigestCanBeMade) {
  MD5_CTX ctx;
  BYTE digest[16];
  MD5String(&ctx, "12345pw", digest);
  std::string right;
  HexEncodeUpper(digest, sizeof(digest), right);
  CUser user("alice", "", "pw", "");
  ASSERT_TRUE(user.CheckChallengeResponse("12345", right, LoginRoute::kNetwork));

  md5test::Md5Unavailable refused;
  EXPECT_FALSE(user.CheckChallengeResponse("12345", right, LoginRoute::kNetwork));
  EXPECT_FALSE(user.CheckChallengeResponse("12345", "", LoginRoute::kNetwork));
  EXPECT_TRUE(user.CheckPassword("pw", LoginRoute::kNetwork)) << "a password in clear needs none";
}

}  // namespace
