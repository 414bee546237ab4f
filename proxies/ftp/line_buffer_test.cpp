#include "proxies/ftp/line_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Result = CLineBuffer::Result;

std::vector<std::string> TakeAll(CLineBuffer& b) {
  std::vector<std::string> lines;
  std::string line;
  while (b.Take(line) == Result::kLine) lines.push_back(line);
  return lines;
}

TEST(LineBuffer, SeveralLinesOfOneReadComeOutOneByOne) {
  CLineBuffer b;
  const std::string read = "USER anna@host\r\nPASS secret\r\nPWD\r\n";
  b.Append(read.data(), read.size());
  EXPECT_EQ(TakeAll(b), (std::vector<std::string>{"USER anna@host\r\n", "PASS secret\r\n",
                                                  "PWD\r\n"}));
  EXPECT_EQ(b.Pending(), 0u);
}

TEST(LineBuffer, APartLineWaitsForItsEndAcrossReads) {
  CLineBuffer b;
  for (const std::string piece : {"RE", "TR fi", "le\r\nLI", "ST\r"}) {
    b.Append(piece.data(), piece.size());
  }
  EXPECT_EQ(TakeAll(b), (std::vector<std::string>{"RETR file\r\n"}));
  EXPECT_EQ(b.Rest(), "LIST\r");
  b.Append("\n", 1);
  EXPECT_EQ(TakeAll(b), (std::vector<std::string>{"LIST\r\n"}));
}

TEST(LineBuffer, ALineAtTheBoundPassesAndOneByteMoreIsRefused) {
  struct Case {
    std::size_t length;  // line feed included
    bool with_feed;
    Result expected;
  };
  const Case cases[] = {
      {8192, true, Result::kLine},
      {8193, true, Result::kTooLong},
      {8192, false, Result::kIncomplete},
      {8193, false, Result::kTooLong},
  };
  for (const Case& c : cases) {
    CLineBuffer b;
    std::string text(c.length - (c.with_feed ? 1 : 0), 'x');
    if (c.with_feed) text += '\n';
    if (!c.with_feed && c.length > 8192) text += 'x';
    b.Append(text.data(), text.size());
    std::string line;
    EXPECT_EQ(b.Take(line), c.expected) << c.length << " " << c.with_feed;
  }
}

TEST(LineBuffer, AnOverlongLineBehindAGoodOneIsRefusedOnlyWhenReached) {
  CLineBuffer b(16);
  const std::string read = "NOOP\r\n" + std::string(40, 'y');
  b.Append(read.data(), read.size());
  std::string line;
  ASSERT_EQ(b.Take(line), Result::kLine);
  EXPECT_EQ(line, "NOOP\r\n");
  EXPECT_EQ(b.Take(line), Result::kTooLong);
  EXPECT_EQ(b.Take(line), Result::kTooLong);
  b.Clear();
  EXPECT_EQ(b.Take(line), Result::kIncomplete);
}

}  // namespace
