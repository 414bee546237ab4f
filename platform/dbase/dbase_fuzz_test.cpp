// Hostile and damaged tables: whatever the bytes of "history.dbf" are, an
// open either refuses the file with an error or gives a table on which
// every call works within its bounds.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "platform/dbase/dbase.h"
#include "test_support/temp_home.h"

namespace {

const FIELD4INFO kFields[] = {
    {"ID", r4num, 10, 0, 0},
    {"NAME", r4str, 8, 0, 0},
    {"STARTTIME", r4num, 10, 0, 0},
    {nullptr, 0, 0, 0, 0},
};
const TAG4INFO kTags[] = {{"ID", "ID", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};
constexpr int kHeaderLength = 32 + 32 * 3 + 1;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class DbaseFuzzTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = folder_.path();
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/history.dbf";
    ASSERT_EQ(code4init(&code_), 0);
    DATA4* d = d4create(&code_, path_.c_str(), kFields, kTags);
    ASSERT_NE(d, nullptr);
    for (long id = 1; id <= 6; ++id) {
      ASSERT_EQ(d4appendStart(d, 0), 0);
      f4assignLong(d4field(d, "ID"), id);
      f4assign(d4field(d, "NAME"), "name");
      f4assignLong(d4field(d, "STARTTIME"), 1000 + id);
      ASSERT_EQ(d4append(d), 0);
    }
    ASSERT_EQ(d4close(d), 0);
    good_ = ReadAll(path_);
  }
  void TearDown() override {
    code4initUndo(&code_);
  }

  // Opens the bytes as a table and, when that works, uses every call the
  // history table makes on it.
  void OpenAndUse(const std::string& bytes) {
    WriteAll(path_, bytes);
    DATA4* d = d4open(&code_, path_.c_str(), kTags);
    if (d == nullptr) {
      EXPECT_NE(code_.errorCode, 0);
      EXPECT_FALSE(code_.errorText.empty());
      return;
    }
    FIELD4* id = d4field(d, "ID");
    FIELD4* start = d4field(d, "STARTTIME");
    FIELD4* name = d4field(d, "NAME");
    d4tagSelect(d, d4tag(d, "ID"));
    long seen = 0;
    for (int r = d4top(d); r == r4success && seen <= d4recCount(d); r = d4skip(d, 1)) {
      f4long(id);
      if (f4long(start) % 2 == 0) d4delete(d);
      ++seen;
    }
    EXPECT_LE(seen, d4recCount(d));
    d4bottom(d);
    d4skip(d, -3);
    if (d4appendStart(d, 0) == r4success) {
      f4assignLong(id, 77);
      f4assign(name, "appended record");
      f4assignLong(start, 5);
      d4append(d);
    }
    d4zap(d, 1, 2);
    d4pack(d);
    d4reindex(d);
    d4flush(d);
    d4close(d);
  }

  CODE4 code_;
  trovane::test_support::TempDir folder_{"trovane-dbase-fuzz"};
  std::string dir_;
  std::string path_;
  std::string good_;
};

TEST_F(DbaseFuzzTest, DamagedHeadersAreRefusedOrUsedWithinBounds) {
  ASSERT_EQ(good_.size() > static_cast<std::size_t>(kHeaderLength), true);
  struct Case {
    const char* name;
    std::size_t at;
    std::string bytes;
  } cases[] = {
      {"header length 0", 8, std::string("\0\0", 2)},
      {"header length 33", 8, std::string("\x21\0", 2)},
      {"header length past the file", 8, std::string("\xFF\xFF", 2)},
      {"record width 0", 10, std::string("\0\0", 2)},
      {"record width 1", 10, std::string("\x01\0", 2)},
      {"record width huge", 10, std::string("\xFF\xFF", 2)},
      {"record count huge", 4, std::string("\xFF\xFF\xFF\xFF", 4)},
      {"field width 0", 32 + 16, std::string("\0", 1)},
      {"field width 255", 32 + 16, std::string("\xFF", 1)},
      {"no end of the field list", 32 + 3 * 32, std::string("I", 1)},
      {"unterminated field name", 32, std::string(11, 'X')},
      {"key field renamed", 32, std::string("IX", 2)},
      {"key field typed C", 32 + 11, "C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good_;
    bytes.replace(c.at, c.bytes.size(), c.bytes);
    OpenAndUse(bytes);
  }
  for (std::size_t length = 0; length < good_.size(); ++length) {
    SCOPED_TRACE("cut at " + std::to_string(length));
    OpenAndUse(good_.substr(0, length));
  }
}

TEST_F(DbaseFuzzTest, RandomlyMutatedTablesAreRefusedOrUsedWithinBounds) {
  std::mt19937 random(20240611);
  for (int round = 0; round < 1500; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::string bytes = good_;
    const int changes = 1 + static_cast<int>(random() % 6);
    for (int i = 0; i < changes; ++i) {
      // Mostly the header, where the damage matters.
      const std::size_t limit = random() % 4 == 0 ? bytes.size() : kHeaderLength;
      bytes[random() % limit] = static_cast<char>(random());
    }
    if (random() % 5 == 0) bytes.resize(random() % (bytes.size() + 40), '\x1A');
    OpenAndUse(bytes);
  }
}

}  // namespace
