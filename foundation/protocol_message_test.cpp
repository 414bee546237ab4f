#include "foundation/protocol_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// A message as a peer sends it: header then body.
std::vector<BYTE> Frame(WORD flags, BYTE id_hi, BYTE id_lo, WORD command,
                        const std::vector<BYTE>& body) {
  WORD length = static_cast<WORD>(8 + body.size());
  std::vector<BYTE> m = {static_cast<BYTE>(length >> 8), static_cast<BYTE>(length),
                         static_cast<BYTE>(flags >> 8),  static_cast<BYTE>(flags),
                         id_hi,                          id_lo,
                         static_cast<BYTE>(command >> 8), static_cast<BYTE>(command)};
  for (BYTE b : body) m.push_back(b);  // (insert of an empty range trips a g++ 12 warning)
  return m;
}

TEST(ProtocolMessage, WritersProduceBigEndianItemsAndKeepTheHeaderLength) {
  CProtocolMessage m;
  m.SetFlags(0x0003);
  m.SetRequestId(0x3412);  // raw: the bytes as they sit in memory
  m.SetCommand(257);
  m.PutU32(0x01020304);
  m.PutU16(0x0506);
  m.PutU8(7);
  m.PutString("ab");
  m.PutBytes("\xAA\xBB", 2);
  const BYTE expected[] = {0x00, 0x15, 0x00, 0x03, 0x12, 0x34, 0x01, 0x01, 1, 2, 3,
                           4,    5,    6,    7,    'a',  'b',  0,    0xAA, 0xBB};
  ASSERT_EQ(m.ReplyLength(), 20);
  // The length field says 20 as well.
  EXPECT_EQ(m.ReplyBuffer()[0], 0);
  EXPECT_EQ(m.ReplyBuffer()[1], 20);
  EXPECT_EQ(std::memcmp(m.ReplyBuffer() + 2, expected + 2, 18), 0);
}

TEST(ProtocolMessage, ReadersTakeItemsInOrder) {
  auto bytes = Frame(0, 0x12, 0x34, 6, {0, 0, 1, 0, 0, 2, 9, 'h', 'i', 0});
  CProtocolMessage m;
  ASSERT_TRUE(m.Append(bytes.data(), static_cast<int>(bytes.size())));
  EXPECT_EQ(m.GetLength(), 18);
  EXPECT_EQ(m.GetCommand(), 6);
  EXPECT_EQ(m.GetU32(), 256u);
  EXPECT_EQ(m.GetU16(), 2);
  EXPECT_EQ(m.GetU8(), 9);
  char text[8];
  WORD size = sizeof(text);
  EXPECT_EQ(m.GetString(text, &size), 0);
  EXPECT_STREQ(text, "hi");
  EXPECT_EQ(size, 3);
  // Past the end: zeros, nothing read outside the message.
  EXPECT_EQ(m.GetU32(), 0u);
  EXPECT_EQ(m.GetU8(), 0);
}

TEST(ProtocolMessage, SplitStreamCompletesOnTheLastChunk) {
  auto bytes = Frame(0, 1, 2, 3, std::vector<BYTE>(12, 0x55));  // 20 bytes
  CProtocolMessage m;
  EXPECT_FALSE(m.Append(bytes.data(), 1));
  EXPECT_EQ(m.LastConsumed(), 1);
  EXPECT_TRUE(m.Append(bytes.data() + 1, 19));
  EXPECT_EQ(m.LastConsumed(), 19);
}

TEST(ProtocolMessage, TwoMessagesInOneChunkAreTakenOneAtATime) {
  auto a = Frame(0, 0, 1, 10, {1, 2});
  auto b = Frame(0, 0, 2, 11, {3, 4, 5, 6});
  std::vector<BYTE> chunk = a;
  chunk.insert(chunk.end(), b.begin(), b.end());
  CProtocolMessage m;
  ASSERT_TRUE(m.Append(chunk.data(), static_cast<int>(chunk.size())));
  EXPECT_EQ(m.LastConsumed(), 10);
  EXPECT_EQ(m.GetCommand(), 10);
  int rest = static_cast<int>(chunk.size()) - m.LastConsumed();
  m.Reset();
  ASSERT_TRUE(m.Append(chunk.data() + 10, rest));
  EXPECT_EQ(m.GetCommand(), 11);
}

TEST(ProtocolMessage, GetStringReportsTheSizeItNeeds) {
  auto bytes = Frame(0, 0, 0, 1, {'a', 'b', 'c', 'd', 'e', 'f', 0});
  CProtocolMessage m;
  ASSERT_TRUE(m.Append(bytes.data(), static_cast<int>(bytes.size())));
  char text[16];
  WORD size = 4;
  EXPECT_EQ(m.GetString(text, &size), 1);
  EXPECT_EQ(size, 7);
  EXPECT_EQ(m.ReadPosition(), 8);  // nothing read
  size = 7;
  EXPECT_EQ(m.GetString(text, &size), 0);
  EXPECT_STREQ(text, "abcdef");
  EXPECT_EQ(size, 7);
}

TEST(ProtocolMessage, AStringWithoutNulEndsAtTheMessageEnd) {
  auto bytes = Frame(0, 0, 0, 1, {'x', 'y'});
  CProtocolMessage m;
  ASSERT_TRUE(m.Append(bytes.data(), static_cast<int>(bytes.size())));
  EXPECT_EQ(m.NextStringSize(), 3);
  char text[8];
  WORD size = sizeof(text);
  EXPECT_EQ(m.GetString(text, &size), 0);
  EXPECT_STREQ(text, "xy");
  EXPECT_EQ(m.NextStringSize(), 1);
}

TEST(ProtocolMessage, PrepareReplyFlagsOnlyRequestsAndCopiesIdAndCommand) {
  CProtocolMessage m;
  auto request = Frame(0x0000, 0xAB, 0xCD, 0x0102, {});
  ASSERT_TRUE(m.Append(request.data(), 8));
  EXPECT_EQ(m.ReplyBuffer()[3], 1);
  EXPECT_EQ(m.ReplyBuffer()[4], 0xAB);
  EXPECT_EQ(m.ReplyBuffer()[5], 0xCD);
  EXPECT_EQ(m.ReplyBuffer()[6], 0x01);
  EXPECT_EQ(m.ReplyBuffer()[7], 0x02);

  m.Reset();
  auto reply = Frame(0x0001, 0, 0, 5, {});
  ASSERT_TRUE(m.Append(reply.data(), 8));
  EXPECT_EQ(m.ReplyBuffer()[3], 0);  // a reply is not answered as a request
  m.SetCommand(99);
  EXPECT_EQ(m.GetCommand(), 5);  // SetCommand writes only the reply
}

TEST(ProtocolMessage, ImpossibleStreamLengthsBreakTheStream) {
  for (WORD length : {WORD{0}, WORD{7}, WORD{513}, WORD{0xFFFF}}) {
    BYTE header[8] = {static_cast<BYTE>(length >> 8), static_cast<BYTE>(length)};
    CProtocolMessage m;
    EXPECT_FALSE(m.Append(header, 8)) << length;
    EXPECT_TRUE(m.IsBroken()) << length;
    EXPECT_FALSE(m.Append(header, 8));  // stays broken until Reset
    m.Reset();
    EXPECT_FALSE(m.IsBroken());
  }
}

TEST(ProtocolMessage, DatagramsWhoseLengthFieldLiesAreDropped) {
  auto good = Frame(0, 0, 1, 16, {1, 2, 3});
  CProtocolMessage m;
  EXPECT_TRUE(m.AppendDatagram(good.data(), static_cast<int>(good.size())));
  struct Case {
    int size;
    WORD field;
  } cases[] = {{11, 12}, {12, 11}, {7, 7}, {600, 600}, {8, 0}};
  for (const Case& c : cases) {
    std::vector<BYTE> d(static_cast<std::size_t>(c.size), 0);
    d[0] = static_cast<BYTE>(c.field >> 8);
    d[1] = static_cast<BYTE>(c.field);
    CProtocolMessage fresh;
    EXPECT_FALSE(fresh.AppendDatagram(d.data(), c.size)) << c.size << "/" << c.field;
  }
}

TEST(ProtocolMessage, WritersNeverPassThe512ByteLimit) {
  CProtocolMessage m;
  std::vector<BYTE> big(500, 1);
  m.PutBytes(big.data(), 500);  // 508 in all
  EXPECT_FALSE(m.ReplyOverflowed());
  m.PutU32(1);  // exactly 512
  EXPECT_EQ(m.ReplyLength(), 512);
  m.PutU8(1);
  EXPECT_TRUE(m.ReplyOverflowed());
  EXPECT_EQ(m.ReplyLength(), 512);
  m.PutString("too long");
  EXPECT_EQ(m.ReplyLength(), 512);
}

}  // namespace
