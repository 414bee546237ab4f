#include "platform/dbase/dbase.h"
#include "test_support/temp_home.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using trovane::platform::ToCodePage1252;

const FIELD4INFO kFields[] = {
    {"ID", r4num, 10, 0, 0},
    {"NAME", r4str, 8, 0, 0},
    {"SIZE", r4num, 5, 0, 0},
    {nullptr, 0, 0, 0, 0},
};
const TAG4INFO kTags[] = {{"ID", "ID", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
constexpr int kWidth = 1 + 10 + 8 + 5;
constexpr int kHeaderLength = 32 + 32 * 3 + 1;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
unsigned U32(const std::string& b, int at) {
  unsigned v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
void PutU32(std::string& b, int at, unsigned v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A table in a folder of its own, with the environment open.
class DbaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = folder_.path();
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/t.dbf";
    ASSERT_EQ(code4init(&code_), 0);
  }
  void TearDown() override {
    code4initUndo(&code_);
  }

  DATA4* Create() { return d4create(&code_, path_.c_str(), kFields, kTags); }
  DATA4* Open() { return d4open(&code_, path_.c_str(), kTags); }
  static void Append(DATA4* d, long id, const char* name, long size) {
    ASSERT_EQ(d4appendStart(d, 0), 0);
    f4assignLong(d4field(d, "ID"), id);
    f4assign(d4field(d, "NAME"), name);
    f4assignLong(d4field(d, "SIZE"), size);
    ASSERT_EQ(d4append(d), 0);
  }
  // The IDs in the selected order, from the top.
  static std::vector<long> Ids(DATA4* d) {
    std::vector<long> ids;
    for (int r = d4top(d); r == 0; r = d4skip(d, 1)) ids.push_back(f4long(d4field(d, "ID")));
    return ids;
  }

  CODE4 code_;
  trovane::test_support::TempDir folder_{"trovane-dbase"};
  std::string dir_;
  std::string path_;
};

TEST_F(DbaseTest, WritesAFileInTheDbaseThreeLayout) {
  DATA4* d = Create();
  ASSERT_NE(d, nullptr);
  Append(d, 7, "abc", 42);
  Append(d, -3, "toolongname", 123456);
  ASSERT_EQ(d4close(d), 0);

  std::string b = ReadAll(path_);
  ASSERT_EQ(b.size(), static_cast<std::size_t>(kHeaderLength + 2 * kWidth + 1));
  EXPECT_EQ(static_cast<unsigned char>(b[0]), 0x03);
  EXPECT_GE(static_cast<unsigned char>(b[1]), 126);  // years since 1900
  EXPECT_GE(static_cast<unsigned char>(b[2]), 1);
  EXPECT_LE(static_cast<unsigned char>(b[2]), 12);
  EXPECT_EQ(U32(b, 4), 2u);
  EXPECT_EQ(static_cast<unsigned char>(b[8]) | (static_cast<unsigned char>(b[9]) << 8),
            kHeaderLength);
  EXPECT_EQ(static_cast<unsigned char>(b[10]) | (static_cast<unsigned char>(b[11]) << 8), kWidth);
  EXPECT_EQ(b[28], 0) << "no production index: readers must not look for one";
  EXPECT_EQ(static_cast<unsigned char>(b[29]), 0x03) << "code page 1252";

  EXPECT_EQ(b.substr(32, 11), std::string("ID\0\0\0\0\0\0\0\0\0", 11));
  EXPECT_EQ(b[32 + 11], 'N');
  EXPECT_EQ(b[32 + 16], 10);
  EXPECT_EQ(b[32 + 17], 0);
  EXPECT_EQ(b[64 + 11], 'C');
  EXPECT_EQ(b[64 + 16], 8);
  EXPECT_EQ(b[kHeaderLength - 1], 0x0D);

  EXPECT_EQ(b.substr(kHeaderLength, kWidth), std::string(" ") + "         7" + "abc     " + "   42");
  EXPECT_EQ(b.substr(kHeaderLength + kWidth, kWidth),
            std::string(" ") + "        -3" + "toolongn" + "*****");
  EXPECT_EQ(b.back(), '\x1A');
}

TEST(CodePage1252, ConvertsUtf8AndMarksWhatItLacks) {
  struct Case {
    const char* utf8;
    const char* expected;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xE9"},                 // é
      {"\xE2\x82\xAC" "5", "\x80" "5"},           // euro sign
      {"it\xE2\x80\x99s", "it\x92s"},             // right single quote
      {"\xC5\xA0koda", "\x8Akoda"},               // Š
      {"\xE4\xB8\xAD!", "?!"},                    // CJK, not in the code page
      {"\xF0\x9F\x98\x80", "?"},                  // emoji
      {"\xC2\x81", "?"},                          // a C1 control has no byte
      {"a\xFF" "b", "a?b"},                       // not UTF-8 at all
      {"\xC3", "?"},                              // cut short
      {"\xE0\x80\xAF", "???"},                    // overlong
      {"\xED\xA0\x80", "???"},                    // surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(ToCodePage1252(c.utf8), c.expected) << c.utf8;
}

TEST_F(DbaseTest, TextIsCutAtTheFieldWidthAfterConversion) {
  DATA4* d = Create();
  ASSERT_NE(d, nullptr);
  // Eight two-byte characters fill the eight-byte field exactly.
  Append(d, 1, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 0);
  ASSERT_EQ(d4close(d), 0);
  EXPECT_EQ(ReadAll(path_).substr(kHeaderLength + 11, 8), std::string(8, '\xE9'));
}

TEST_F(DbaseTest, TheTagOrdersByKeyAndFollowsAppendsZapsAndPacks) {
  DATA4* d = Create();
  ASSERT_NE(d, nullptr);
  for (long id : {5, 1, 4, 2, 3}) Append(d, id, "x", id);
  TAG4* tag = d4tag(d, "id");
  ASSERT_NE(tag, nullptr);
  d4tagSelect(d, tag);
  EXPECT_EQ(Ids(d), (std::vector<long>{1, 2, 3, 4, 5}));
  ASSERT_EQ(d4bottom(d), 0);
  EXPECT_EQ(f4long(d4field(d, "ID")), 5);
  EXPECT_EQ(d4skip(d, 1), r4eof);

  Append(d, 0, "new", 0);
  EXPECT_EQ(Ids(d), (std::vector<long>{0, 1, 2, 3, 4, 5}));

  // Records 2 and 3 (ids 1 and 4) go physically; the order stays whole.
  ASSERT_EQ(d4zap(d, 2, 3), 0);
  EXPECT_EQ(d4recCount(d), 4);
  EXPECT_EQ(Ids(d), (std::vector<long>{0, 2, 3, 5}));

  d4tagSelect(d, nullptr);
  EXPECT_EQ(Ids(d), (std::vector<long>{5, 2, 3, 0})) << "record order";
  d4tagSelect(d, tag);
  for (int r = d4top(d); r == 0; r = d4skip(d, 1)) {
    if (f4long(d4field(d, "SIZE")) % 2 == 1) {
      ASSERT_EQ(d4delete(d), 0);
    }
  }
  ASSERT_EQ(d4pack(d), 0);
  EXPECT_EQ(Ids(d), (std::vector<long>{0, 2}));
  ASSERT_EQ(d4close(d), 0);
  EXPECT_EQ(ReadAll(path_).size(), static_cast<std::size_t>(kHeaderLength + 2 * kWidth + 1));

  // Reopened: the tag is built again from the records.
  d = Open();
  ASSERT_NE(d, nullptr);
  d4tagSelect(d, d4tag(d, "ID"));
  EXPECT_EQ(Ids(d), (std::vector<long>{0, 2}));
}

// A pack that finds nothing flagged leaves the file alone, so what it must
// remove has to be known however the flag came: set before a reopen, or
// carried through a zap that rewrote the table. The table spans several
// read batches, so the rewrite's keys come from more than one read.
TEST_F(DbaseTest, PackRemovesRecordsFlaggedBeforeAReopenOrAZap) {
  constexpr long kRecords = 2500;
  DATA4* d = Create();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d4batchStart(d), 0);
  for (long id = 1; id <= kRecords; ++id) Append(d, id, "x", id);
  ASSERT_EQ(d4batchEnd(d), 0);
  TAG4* tag = d4tag(d, "ID");
  d4tagSelect(d, tag);
  auto flag = [&](long id) {
    for (int r = d4top(d); r == 0; r = d4skip(d, 1)) {
      if (f4long(d4field(d, "ID")) == id) {
        ASSERT_EQ(d4delete(d), 0);
        return;
      }
    }
    FAIL() << "no record " << id;
  };
  flag(2000);
  ASSERT_EQ(d4close(d), 0);

  d = Open();
  ASSERT_NE(d, nullptr);
  tag = d4tag(d, "ID");
  d4tagSelect(d, tag);
  flag(2400);
  ASSERT_EQ(d4zap(d, 1, 1500), 0);
  EXPECT_EQ(d4recCount(d), kRecords - 1500);
  ASSERT_EQ(d4pack(d), 0);
  EXPECT_EQ(d4recCount(d), kRecords - 1502);
  std::vector<long> expected;
  for (long id = 1501; id <= kRecords; ++id)
    if (id != 2000 && id != 2400) expected.push_back(id);
  EXPECT_EQ(Ids(d), expected);
  ASSERT_EQ(d4reindex(d), 0);
  d4tagSelect(d, tag);
  EXPECT_EQ(Ids(d), expected);
  const auto size = std::filesystem::file_size(path_);
  ASSERT_EQ(d4pack(d), 0);
  EXPECT_EQ(std::filesystem::file_size(path_), size);
}

TEST_F(DbaseTest, ZapIsClampedToTheRecordsThereAre) {

  DATA4* d = Create();
  ASSERT_NE(d, nullptr);
  for (long id = 1; id <= 3; ++id) Append(d, id, "x", 0);
  ASSERT_EQ(d4zap(d, 3, 99), 0);
  EXPECT_EQ(d4recCount(d), 2);
  ASSERT_EQ(d4zap(d, 5, 9), 0);
  ASSERT_EQ(d4zap(d, 2, 1), 0);
  EXPECT_EQ(d4recCount(d), 2);
  ASSERT_EQ(d4zap(d, -4, 1), 0);
  EXPECT_EQ(d4recCount(d), 1);
  EXPECT_EQ(Ids(d), (std::vector<long>{2}));
  EXPECT_FALSE(std::filesystem::exists(path_ + ".new"));
}

TEST_F(DbaseTest, OpenRepairsACountThatDisagreesWithTheFileLength) {
  DATA4* d = Create();
  ASSERT_NE(d, nullptr);
  for (long id = 1; id <= 4; ++id) Append(d, id, "x", 0);
  ASSERT_EQ(d4close(d), 0);
  const std::string good = ReadAll(path_);

  struct Case {
    const char* name;
    unsigned header_count;
    std::string tail;  // replaces the end marker
    long expected;
  } cases[] = {
      {"count behind (killed before the header write)", 3, "\x1A", 4},
      {"count ahead (file cut short)", 9, "\x1A", 4},
      {"no end marker", 4, "", 4},
      {"a partial record after the last", 4, std::string(" 5  ", 4), 4},
      {"a partial record and a count ahead", 5, std::string(" 5    ", 6), 4},
      {"a lone byte that is no marker", 4, "Z", 4},
      // An append writes the record after the end marker and the flag over
      // the marker last: cut before that, the marker still ends the table.
      {"an append cut in its record", 4, "\x1A" + std::string(7, '5'), 4},
      {"an append cut before its flag", 4, "\x1A" + std::string(kWidth - 1, '5') + "\x1A", 4},
      {"a batch cut before its flag", 4, "\x1A" + std::string(2 * kWidth - 1, '5') + "\x1A", 4},
      {"an append cut before its flag, a count ahead", 6,
       "\x1A" + std::string(kWidth - 1, '5') + "\x1A", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good.substr(0, good.size() - 1) + c.tail;
    PutU32(bytes, 4, c.header_count);
    WriteAll(path_, bytes);
    d = Open();
    ASSERT_NE(d, nullptr) << code_.errorText;
    EXPECT_EQ(d4recCount(d), c.expected);
    d4tagSelect(d, d4tag(d, "ID"));
    EXPECT_EQ(Ids(d), (std::vector<long>{1, 2, 3, 4}));
    Append(d, 5, "after", 0);
    ASSERT_EQ(d4close(d), 0);
    std::string repaired = ReadAll(path_);
    EXPECT_EQ(U32(repaired, 4), 5u);
    EXPECT_EQ(repaired.size(), static_cast<std::size_t>(kHeaderLength + 5 * kWidth + 1));
    EXPECT_EQ(repaired.back(), '\x1A');
  }
}

TEST_F(DbaseTest, ABatchOfAppendsIsOneWriteOfWholeRecordsAndRepairsAreReported) {
  DATA4* d = Create();
  ASSERT_NE(d, nullptr);
  Append(d, 1, "single", 0);
  ASSERT_EQ(d4batchStart(d), 0);
  for (long id = 2; id <= 4; ++id) Append(d, id, "batched", id);
  EXPECT_EQ(d4recCount(d), 4);
  EXPECT_EQ(ReadAll(path_).size(), static_cast<std::size_t>(kHeaderLength + kWidth + 1))
      << "nothing of the batch is on disk before its end";
  ASSERT_EQ(d4batchEnd(d), 0);
  std::string bytes = ReadAll(path_);
  EXPECT_EQ(bytes.size(), static_cast<std::size_t>(kHeaderLength + 4 * kWidth + 1));
  EXPECT_EQ(U32(bytes, 4), 4u);
  EXPECT_EQ(bytes.back(), '\x1A');
  d4tagSelect(d, d4tag(d, "ID"));
  EXPECT_EQ(Ids(d), (std::vector<long>{1, 2, 3, 4}));
  // A batch left open is written by whatever reads or closes the table.
  ASSERT_EQ(d4batchStart(d), 0);
  Append(d, 5, "closed", 5);
  ASSERT_EQ(d4close(d), 0);
  EXPECT_EQ(ReadAll(path_).size(), static_cast<std::size_t>(kHeaderLength + 5 * kWidth + 1));

  d = Open();
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(code_.repairText.empty()) << code_.repairText;
  ASSERT_EQ(d4close(d), 0);
  bytes = ReadAll(path_);
  PutU32(bytes, 4, 0xFFFFFFFFu);
  WriteAll(path_, bytes);
  d = Open();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d4recCount(d), 5);
  EXPECT_NE(code_.repairText.find(path_), std::string::npos) << code_.repairText;
  EXPECT_NE(code_.repairText.find("4294967295"), std::string::npos) << code_.repairText;
}

TEST_F(DbaseTest, AHeaderLengthThatItsFieldListDoesNotMatchIsRefusedAndKept) {
  DATA4* d = Create();
  ASSERT_NE(d, nullptr);
  // More than 64 KiB of records, so that even the largest header length
  // lies inside the file.
  for (long id = 1; id <= 3000; ++id) Append(d, id, "x", 0);
  ASSERT_EQ(d4close(d), 0);
  const std::string good = ReadAll(path_);
  ASSERT_GT(good.size(), 65535u);
  for (unsigned length : {65535u, static_cast<unsigned>(kHeaderLength + kWidth),
                          static_cast<unsigned>(kHeaderLength - 1), 33u}) {
    SCOPED_TRACE(length);
    std::string bytes = good;
    bytes[8] = static_cast<char>(length & 0xFF);
    bytes[9] = static_cast<char>(length >> 8);
    WriteAll(path_, bytes);
    EXPECT_EQ(Open(), nullptr);
    EXPECT_EQ(code_.errorCode, e4data);
    EXPECT_NE(code_.errorText.find(path_), std::string::npos) << code_.errorText;
    EXPECT_EQ(ReadAll(path_), bytes) << "a refused file is left as it was";
  }
}

TEST_F(DbaseTest, FailuresSayWhatWentWrongAndLeaveFilesAlone) {
  EXPECT_EQ(Open(), nullptr);
  EXPECT_EQ(code_.errorCode, e4open);
  EXPECT_EQ(code_.osError, ENOENT);
  EXPECT_NE(code_.errorText.find(path_), std::string::npos);

  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"text", "this is not a table at all, only some text"},
      {"empty", ""},
      {"dBASE IV with memo", std::string("\x8B", 1) + std::string(40, '\0')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteAll(path_, c.bytes);
    EXPECT_EQ(Open(), nullptr);
    EXPECT_EQ(code_.errorCode, e4data);
    // With safety on, a create never replaces what is there.
    EXPECT_EQ(Create(), nullptr);
    EXPECT_EQ(code_.errorCode, e4create);
    EXPECT_EQ(code_.osError, EEXIST);
    EXPECT_EQ(ReadAll(path_), c.bytes);
  }

  std::filesystem::remove(path_);
  const FIELD4INFO bad_name[] = {{"1ST", r4str, 5, 0, 0}, {nullptr, 0, 0, 0, 0}};
  EXPECT_EQ(d4create(&code_, path_.c_str(), bad_name, nullptr), nullptr);
  EXPECT_EQ(code_.errorCode, e4fieldName);
  const TAG4INFO bad_tag[] = {{"ID", "NOSUCH", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
  EXPECT_EQ(d4create(&code_, path_.c_str(), kFields, bad_tag), nullptr);
  EXPECT_EQ(code_.errorCode, e4tagName);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(DbaseTest, NumbersUseTheFullRangeOfTheirWidth) {
  DATA4* d = Create();
  ASSERT_NE(d, nullptr);
  Append(d, 4294967295L, "x", 99999);
  Append(d, 9999999999L, "x", -9999);
  d4tagSelect(d, d4tag(d, "ID"));
  EXPECT_EQ(Ids(d), (std::vector<long>{4294967295L, 9999999999L}));
  ASSERT_EQ(d4top(d), 0);
  EXPECT_EQ(f4long(d4field(d, "SIZE")), 99999);
  ASSERT_EQ(d4skip(d, 1), 0);
  EXPECT_EQ(f4long(d4field(d, "SIZE")), -9999);
  ASSERT_EQ(d4close(d), 0);

  // A foreign table with a number wider than a long's digits saturates.
  const FIELD4INFO wide[] = {{"BIG", r4num, 20, 0, 0}, {nullptr, 0, 0, 0, 0}};
  const std::string path = dir_ + "/wide.dbf";
  d = d4create(&code_, path.c_str(), wide, nullptr);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d4appendStart(d, 0), 0);
  f4assign(d4field(d, "BIG"), "-99999999999999999999");
  ASSERT_EQ(d4append(d), 0);
  EXPECT_EQ(f4long(d4field(d, "BIG")), -LONG_MAX);
}

}  // namespace
