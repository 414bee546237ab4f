#include "platform/classlib/currency.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "platform/classlib/archive.h"
#include "platform/classlib/mem_file.h"

namespace {

TEST(OleCurrency, UnitsAndFractionGiveTenThousandths) {
  EXPECT_EQ(COleCurrency(2, 5000).GetCount(), 25000);
  EXPECT_EQ(COleCurrency(-1, -5000).GetCount(), -15000);
  EXPECT_EQ(COleCurrency(0, 1).GetCount(), 1);
  EXPECT_EQ(COleCurrency().GetStatus(), COleCurrency::valid);
  EXPECT_EQ(COleCurrency(std::numeric_limits<LONGLONG>::max() / 1000, 0).GetStatus(),
            COleCurrency::invalid);
}

TEST(OleCurrency, HalvesSplitAndJoinForTheRegistry) {
  struct Case {
    COleCurrency value;
    LONG hi;
    DWORD lo;
  } cases[] = {
      {COleCurrency(0, 0), 0, 0},
      {COleCurrency(2, 5000), 0, 25000},
      {COleCurrency(-1, -5000), -1, 0xFFFFC568u},
      {COleCurrency(500000, 0), 1, 705032704u},
      {COleCurrency::FromCount(std::numeric_limits<LONGLONG>::min()), LONG(0x80000000u), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.value.GetHi(), c.hi) << c.value.GetCount();
    EXPECT_EQ(c.value.GetLo(), c.lo) << c.value.GetCount();
    EXPECT_EQ(COleCurrency::FromHiLo(c.hi, c.lo), c.value) << c.value.GetCount();
  }
}

TEST(OleCurrency, ArithmeticTruncatesAndMarksOverflowInvalid) {
  // A rate of 2.5 per MiB times 10000 ten-thousandths of a MiB, / 10000.
  EXPECT_EQ(COleCurrency(2, 5000) * 10000 / 10000, COleCurrency(2, 5000));
  // 1.2 per hour, one second is 2 ten-thousandths of an hour.
  EXPECT_EQ((COleCurrency(1, 2000) * 2 / 10000).GetCount(), 2);
  EXPECT_EQ((COleCurrency(0, -7) / 2).GetCount(), -3);
  EXPECT_EQ(COleCurrency(10, 0) - COleCurrency(2, 5000), COleCurrency(7, 5000));
  EXPECT_EQ(-COleCurrency(1, 0), COleCurrency(-1, 0));

  COleCurrency big = COleCurrency::FromCount(std::numeric_limits<LONGLONG>::max());
  EXPECT_EQ((big + COleCurrency(0, 1)).GetStatus(), COleCurrency::invalid);
  EXPECT_EQ((big * 2).GetStatus(), COleCurrency::invalid);
  EXPECT_EQ((COleCurrency(1, 0) / 0).GetStatus(), COleCurrency::invalid);
  COleCurrency bad = big * 2;
  EXPECT_EQ((bad + COleCurrency(1, 0)).GetStatus(), COleCurrency::invalid);
}

TEST(OleCurrency, FormatGivesTheShortestDecimalText) {
  struct Case {
    COleCurrency value;
    const char* text;
  } cases[] = {
      {COleCurrency(12, 5000), "12.5"},
      {COleCurrency(-1, -5000), "-1.5"},
      {COleCurrency(0, -5000), "-0.5"},
      {COleCurrency(0, 0), "0"},
      {COleCurrency(0, 1), "0.0001"},
      {COleCurrency(500000, 0), "500000"},
      {COleCurrency::FromCount(std::numeric_limits<LONGLONG>::min()), "-922337203685477.5808"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.Format(), c.text);
  EXPECT_EQ(COleCurrency(-12, -9999).GetUnits(), -12);
}

TEST(OleCurrency, ArchiveImageIsStatusHighHalfLowHalf) {
  CMemFile file;
  CArchive ar(&file, CArchive::store);
  ar << COleCurrency(-1, -5000);
  ar.Close();
  std::vector<BYTE> expected = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0x68, 0xC5, 0xFF, 0xFF};
  EXPECT_EQ(file.GetData(), expected);
  CMemFile in(file.GetData().data(), file.GetData().size());
  CArchive load(&in, CArchive::load);
  COleCurrency back;
  load >> back;
  EXPECT_EQ(back, COleCurrency(-1, -5000));
}

}  // namespace
