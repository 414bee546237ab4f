#include "netservices/dhcp/dhcp_records.h"

#include <gtest/gtest.h>

#include "foundation/ipv4_address.h"
#include "foundation/registry_helpers.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/mem_file.h"
#include "test_support/temp_home.h"

namespace {

DWORD A(const char* dotted) { return ParseDottedQuad(dotted); }

template <class T>
void RoundTrip(T& from, T& to) {
  CMemFile file;
  {
    CArchive store(&file, CArchive::store);
    from.Serialize(store);
    store.Close();
  }
  file.Seek(0, 0);
  CArchive load(&file, CArchive::load);
  to.Serialize(load);
}

TEST(DHCPRecords, AnOptionsBytesTravelAsWordsAndSurviveTheImage) {
  const BYTE data[] = {0x00, 0xFF, 0x7F};
  CDHCPOption option(43, 3, data);
  CDHCPOption back;
  RoundTrip(option, back);
  EXPECT_EQ(43, back.Code);
  ASSERT_EQ(3, back.Length);
  EXPECT_EQ(0x00, back.Data[0]);
  EXPECT_EQ(0xFF, back.Data[1]);
  EXPECT_EQ(0x7F, back.Data[2]);
}

TEST(DHCPRecords, LoadingAContainerImageDeletesTheOptionsItLacks) {
  CDHCPOptionsContainer from;
  from.Add(new CDHCPOption(6, 0, nullptr));
  CDHCPOptionsContainer to;
  to.Add(new CDHCPOption(3, 0, nullptr));
  to.Add(new CDHCPOption(6, 0, nullptr));
  RoundTrip(from, to);
  EXPECT_EQ(nullptr, to.Find(3));
  EXPECT_NE(nullptr, to.Find(6));
}

TEST(DHCPRecords, StoredOptionsLoadBackAndAnOverlongLengthIsClampedTo255) {
  SetRegistryRoot("Vorn Software", "Trovane");
  trovane::test_support::TempHome home;
  CDHCPOptionsContainer options;
  options.Add(new CDHCPOption(12, 0, nullptr));
  const BYTE router[] = {192, 168, 0, 1};
  options.Add(new CDHCPOption(3, 4, router));
  options.SaveToRegistry("Test\\Options");
  WriteRegInt("Test\\Options\\12", "OptionLength", 300);
  CDHCPOptionsContainer back;
  back.LoadFromRegistry("Test\\Options");
  ASSERT_NE(nullptr, back.Find(3));
  EXPECT_EQ(4, back.Find(3)->Length);
  EXPECT_EQ(192, back.Find(3)->Data[0]);
  ASSERT_NE(nullptr, back.Find(12));
  EXPECT_EQ(255, back.Find(12)->Length);
}

TEST(DHCPRecords, RangesContainAndCoverAsTheyShould) {
  struct Case {
    const char* start;
    const char* end;
    const char* address;
    bool contains;
  } cases[] = {
      {"10.0.0.5", "0.0.0.0", "10.0.0.5", true},
      {"10.0.0.5", "0.0.0.0", "10.0.0.6", false},
      {"10.0.0.5", "10.0.0.1", "10.0.0.3", false},
      {"10.0.0.1", "10.0.0.9", "10.0.0.9", true},
      {"10.0.0.1", "10.0.0.9", "10.0.0.10", false},
  };
  for (const Case& c : cases) {
    CIPRange range(A(c.start), A(c.end));
    EXPECT_EQ(c.contains, range.Contains(A(c.address)) == TRUE) << c.start << "-" << c.end
                                                                << " " << c.address;
  }
  CIPRange lan(A("192.168.0.1"), A("192.168.0.254"));
  EXPECT_TRUE(lan.CoversNetwork(A("192.168.0.77"), A("255.255.255.0")));
  EXPECT_FALSE(lan.CoversNetwork(A("192.168.1.1"), A("255.255.255.0")));
}

TEST(DHCPRecords, AReservationMatchesByNameOrHardwareInAnyCase) {
  CDHCPReservation by_hardware;
  by_hardware.MatchOn = CDHCPReservation::kMatchHardware;
  by_hardware.MatchData = "00a0c9aabbcc";
  EXPECT_TRUE(by_hardware.Matches("", "00A0C9AABBCC"));
  EXPECT_FALSE(by_hardware.Matches("00a0c9aabbcc", "001122334455"));
  CDHCPReservation by_name;
  by_name.MatchData = "Printer";
  EXPECT_TRUE(by_name.Matches("PRINTER", "00"));
  by_name.MatchOn = 2;
  EXPECT_FALSE(by_name.Matches("PRINTER", "00"));
}

}  // namespace
