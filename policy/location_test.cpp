#include "policy/location.h"

#include <gtest/gtest.h>

#include "policy/policy_test_util.h"

namespace {

using namespace policy_testing;

DWORD Addr(const char* dotted) { return ParseDottedQuad(dotted); }

TEST(IPFilter, CompilesEachPartToThreeCharacters) {
  struct Case {
    const char* filter;
    const char* compiled;
  };
  const Case cases[] = {
      {"192.168.*.*", "192168??????"},
      {"10", "010"},
      {"1*", "1??"},
      {"*5", "??5"},
      {"1*3", "1?3"},
      {"1*.0.0.1", "1??000000001"},
      {"192.168.1.2345", "192168001"},
      {"*", "???"},
      {"", ""},
      {"10..1", "010001"},
      {"*.*.*.*", "????????????"},
  };
  for (const Case& c : cases) EXPECT_EQ(CIPFilter(c.filter).InternalFilter, c.compiled) << c.filter;
}

TEST(IPFilter, MatchesPositionByPositionAgainstTwelveDigits) {
  struct Case {
    const char* filter;
    const char* address;
    bool matches;
  };
  const Case cases[] = {
      {"192.168.*.*", "192.168.5.17", true},
      {"192.168.*.*", "192.169.5.17", false},
      {"1*.0.0.1", "100.0.0.1", true},
      {"1*.0.0.1", "199.0.0.1", true},
      {"1*.0.0.1", "10.0.0.1", false},
      {"1*.0.0.1", "200.0.0.1", false},
      {"*5", "5.1.1.1", true},
      {"*5", "255.1.1.1", true},
      {"*5", "25.1.1.1", true},
      {"*5", "26.1.1.1", false},
      {"*", "8.8.8.8", true},
      {"", "8.8.8.8", true},
      {"10", "10.200.3.4", true},
      {"10", "11.0.0.0", false},
      {"192.168.1.2345", "192.168.1.77", true},
      {"1.2.3.4.5", "1.2.3.4", false},  // longer than an address: never a digit there
      {"1.2.3.4.*", "1.2.3.4", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CIPFilter(c.filter).Matches(Addr(c.address)), c.matches ? TRUE : FALSE)
        << c.filter << " " << c.address;
  }
}

TEST(IPFilter, PatternsSetFromOutsideMustSayExactlyWhatTheyMatch) {
  struct Case {
    const char* pattern;
    bool ok;
  };
  const Case cases[] = {
      {"192.168.1.5", true},
      {"192.168.*.*", true},
      {"1*.0.0.1", true},
      {"*5.1*3.2**.**1", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      // Fewer parts compare a prefix; the empty pattern and "*" match all.
      {"", true},
      {"*", true},
      {"10", true},
      {"10.0.0", true},
      {"*5", true},
      {"1*", true},
      // A number of three digits beyond 255 matches no address, as it shows.
      {"256.1.1.1", true},
      {"999", true},
      {"1.2.3.4.5", false},
      {"192.168.1.2345", false},
      {"192.168..1", false},
      {"10.", false},
      {".10", false},
      {".", false},
      {"a.b.c.d", false},
      {" 1.2.3.4", false},
      {"1.2.3.4 ", false},
      {"**.1.1.1", false},
      {"***", false},
      {"1.2.3.-4", false},
  };
  for (const Case& c : cases) {
    std::string error;
    CIPFilter filter("10.0.0.1");
    EXPECT_EQ(filter.SetFilter(c.pattern, &error), c.ok ? TRUE : FALSE) << c.pattern;
    if (c.ok) {
      EXPECT_EQ(filter.Filter, c.pattern);
      EXPECT_TRUE(filter.IsValid());
    } else {
      EXPECT_EQ(filter.Filter, "10.0.0.1") << "a refused pattern changes nothing";
      EXPECT_NE(error.find(c.pattern), std::string::npos) << error;
    }
  }
}

TEST(IPFilter, ImageIsTheCompiledFormThenTheTextAndLoadingChecksIt) {
  CIPFilter filter("192.168.*.*");
  const Bytes expected = Image().Str("192168??????").Str("192.168.*.*").bytes();
  EXPECT_EQ(Store(filter), expected);

  CIPFilter loaded;
  ASSERT_EQ(Load(loaded, expected), CArchiveException::none);
  EXPECT_EQ(loaded.Filter, "192.168.*.*");
  EXPECT_EQ(loaded.InternalFilter, "192168??????");

  // The compiled form follows the text, whatever the image said.
  ASSERT_EQ(Load(loaded, Image().Str("").Str("10.0.0.1").bytes()), CArchiveException::none);
  EXPECT_EQ(loaded.InternalFilter, "010000000001");

  EXPECT_EQ(Load(loaded, Image().Str("192168001").Str("192.168.1.2345").bytes()),
            CArchiveException::genericException);
}

class LocationTest : public PolicyTest {
 protected:
  static std::unique_ptr<CLocation> Location(const char* pattern, const char* user) {
    auto location = std::make_unique<CLocation>();
    EXPECT_TRUE(location->Pattern.SetFilter(pattern, nullptr));
    location->Username = user;
    return location;
  }
  static void StoreLocation(const std::string& sub_key, const char* pattern, const char* user) {
    const std::string section = "Locations\\" + sub_key;
    WriteRegString(section.c_str(), "InternalFilter", CIPFilter::Compiled(pattern).c_str());
    WriteRegString(section.c_str(), "Filter", pattern);
    if (user != nullptr) WriteRegString(section.c_str(), "Username", user);
  }
  static std::vector<std::string> Users(CLocationArray& array) {
    std::vector<std::string> users;
    for (CObject* object : array) {
      users.push_back(object != nullptr ? static_cast<CLocation*>(object)->Username : "-");
    }
    return users;
  }
};

TEST_F(LocationTest, TheFirstMatchingLocationGivesTheUser) {
  CLocationArray locations;
  locations.Add(Location("192.168.1.*", "alice").release());
  locations.Add(nullptr);
  locations.Add(Location("192.168.*.*", "bob").release());
  EXPECT_EQ(locations.UserForAddress(Addr("192.168.1.9")), "alice");
  EXPECT_EQ(locations.UserForAddress(Addr("192.168.2.9")), "bob");
  EXPECT_EQ(locations.UserForAddress(Addr("10.0.0.1")), "");

  auto* bob = static_cast<CLocation*>(locations.GetAt(2));
  EXPECT_EQ(locations.IndexOf(bob), 2);
  locations.Remove(bob);
  EXPECT_EQ(locations.IndexOf(bob), -1);
  EXPECT_EQ(locations.UserForAddress(Addr("192.168.2.9")), "");
}

TEST_F(LocationTest, ArrayImageHoldsEachLocationAndEmptyPositions) {
  CLocationArray locations;
  locations.Add(Location("10.*.*.*", "alice").release());
  locations.Add(nullptr);
  locations.Add(Location("192.168.1.5", "bob").release());
  const Bytes expected = Image()
                             .Count(3)
                             .NewClass("CLocation")
                             .Str("010?????????")
                             .Str("10.*.*.*")
                             .Str("alice")
                             .NoObject()
                             .ClassRef(1)
                             .Str("192168001005")
                             .Str("192.168.1.5")
                             .Str("bob")
                             .bytes();
  EXPECT_EQ(Store(locations), expected);

  CLocationArray loaded;
  loaded.Add(Location("1.1.1.1", "old").release());
  ASSERT_EQ(Load(loaded, expected), CArchiveException::none);
  EXPECT_EQ(Users(loaded), (std::vector<std::string>{"alice", "-", "bob"}));
  EXPECT_EQ(Store(loaded), expected);
}

TEST_F(LocationTest, ARefusedImageLeavesTheArrayAsItWas) {
  CLocationArray loaded;
  loaded.Add(Location("1.1.1.1", "old").release());
  const Bytes malformed = Image()
                              .Count(2)
                              .NewClass("CLocation")
                              .Str("010?????????")
                              .Str("10.*.*.*")
                              .Str("alice")
                              .ClassRef(1)
                              .Str("192168")
                              .Str("192.168..1")
                              .Str("bob")
                              .bytes();
  EXPECT_EQ(Load(loaded, malformed), CArchiveException::genericException);
  EXPECT_EQ(Users(loaded), std::vector<std::string>{"old"});

  const Bytes other_class =
      Image().Count(1).NewClass("CUser").Append(Store(*std::make_unique<CUser>())).bytes();
  EXPECT_EQ(Load(loaded, other_class), CArchiveException::badClass);
  EXPECT_EQ(Users(loaded), std::vector<std::string>{"old"});
}

TEST_F(LocationTest, RegistryLoadPlacesLocationsByTheirNumbers) {
  AddUser("Guest");
  AddUser("alice");
  AddUser("gone");
  AddGroup("Staff", {});
  StoreLocation("Location0", "10.0.0.*", "gone");
  StoreLocation("Location1", "10.0.1.*", "Guest");
  StoreLocation("Location10", "10.0.10.*", "alice");
  StoreLocation("Location2", "10.0.2.*", nullptr);  // no "Username": Guest
  StoreLocation("Location3", "10.0.3.*", "Staff");  // a group names no machine's user
  StoreLocation("Location4", "10.0.4.*", "alice");
  WriteRegString("Locations\\Location4", "Filter", "10.0.4.2345");  // malformed
  StoreLocation("Location100001", "10.0.99.*", "alice");
  StoreLocation("Location", "10.0.98.*", "alice");
  StoreLocation("Locationx", "10.0.97.*", "alice");
  ASSERT_TRUE(Database().DeleteMember("gone"));

  CLocationArray locations;
  locations.Add(Location("1.1.1.1", "old").release());
  locations.LoadFromRegistry("Locations");
  EXPECT_EQ(Users(locations), (std::vector<std::string>{"-", "Guest", "Guest", "-", "-", "-", "-",
                                                        "-", "-", "-", "alice"}));
  EXPECT_EQ(locations.UserForAddress(Addr("10.0.10.3")), "alice");
  EXPECT_EQ(locations.UserForAddress(Addr("10.0.0.3")), "");

  locations.LoadFromRegistry("Locations");
  EXPECT_EQ(locations.GetSize(), 11) << "a reload replaces the array";

  locations.SaveToRegistry("Locations");
  EXPECT_EQ(SubKeysOf("Locations"),
            (std::vector<std::string>{"Location1", "Location10", "Location2"}));
  EXPECT_EQ(GetRegString("Locations\\Location2", "Username", ""), "Guest");
  EXPECT_EQ(GetRegString("Locations\\Location10", "InternalFilter", ""), "010000010???");
}

// What the administration program sends and stored configurations hold:
// patterns of fewer than four parts load from an image and from the
// registry like any other, and compare a prefix of the address.
TEST_F(LocationTest, PatternsOfFewerPartsLoadFromAnImageAndFromTheRegistry) {
  AddUser("Guest");
  AddUser("alice");
  AddUser("bob");
  CLocationArray locations;
  locations.Add(Location("10", "alice").release());
  locations.Add(Location("192.168", "bob").release());
  locations.Add(Location("*", "Guest").release());
  const Bytes image = Store(locations);

  CLocationArray loaded;
  ASSERT_EQ(Load(loaded, image), CArchiveException::none);
  EXPECT_EQ(Users(loaded), (std::vector<std::string>{"alice", "bob", "Guest"}));
  EXPECT_EQ(loaded.UserForAddress(Addr("10.20.30.40")), "alice");
  EXPECT_EQ(loaded.UserForAddress(Addr("192.168.7.1")), "bob");
  EXPECT_EQ(loaded.UserForAddress(Addr("172.16.0.1")), "Guest");

  StoreLocation("Location0", "10", "alice");
  StoreLocation("Location1", "192.168", "bob");
  StoreLocation("Location2", "", "Guest");
  CLocationArray stored;
  stored.LoadFromRegistry("Locations");
  EXPECT_EQ(Users(stored), (std::vector<std::string>{"alice", "bob", "Guest"}));
  EXPECT_EQ(stored.UserForAddress(Addr("10.20.30.40")), "alice");
  EXPECT_EQ(stored.UserForAddress(Addr("172.16.0.1")), "Guest");
}

}  // namespace
