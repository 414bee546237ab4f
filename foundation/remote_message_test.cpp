#include "foundation/remote_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/classlib/archive.h"

namespace {

// A message as the administration program sends it.
std::vector<BYTE> Frame(WORD flags, BYTE id0, BYTE id1, WORD type, const std::vector<BYTE>& payload) {
  DWORD length = static_cast<DWORD>(10 + payload.size());
  std::vector<BYTE> m = {static_cast<BYTE>(length >> 24), static_cast<BYTE>(length >> 16),
                         static_cast<BYTE>(length >> 8),  static_cast<BYTE>(length),
                         static_cast<BYTE>(flags >> 8),   static_cast<BYTE>(flags),
                         id0,                             id1,
                         static_cast<BYTE>(type >> 8),    static_cast<BYTE>(type)};
  for (BYTE b : payload) m.push_back(b);
  return m;
}

std::vector<BYTE> Payload26() {
  return {'a', 'd', 'm', 'i', 'n', 0, 0, 0, 1, 2, 'x', 0, 0, 0, 0, 5};  // 16 bytes
}

TEST(RemoteMessage, WritersBuildBigEndianItemsAndKeepTheLengthField) {
  CRemoteMessage m;
  m.SetFlags(1);
  m.SetRequestId(0x3412);
  m.SetType(40);
  m.WriteShort(1);
  m.WriteLong(0x01020304);
  m.WriteString("ok");
  const BYTE expected[] = {0, 0, 0, 19, 0, 1, 0x12, 0x34, 0, 40, 0, 1, 1, 2, 3, 4, 'o', 'k', 0};
  ASSERT_EQ(m.ReplyLength(), 19);
  EXPECT_EQ(std::memcmp(m.ReplyBuffer(), expected, sizeof(expected)), 0);
}

TEST(RemoteMessage, AnEmptyStringAddsOneNul) {
  CRemoteMessage m;
  m.WriteString("");
  EXPECT_EQ(m.ReplyLength(), 11);
  EXPECT_EQ(m.ReplyBuffer()[3], 11);
  EXPECT_EQ(m.ReplyBuffer()[10], 0);
}

TEST(RemoteMessage, ReplyBufferGrowsByTheShortfallOrAtLeast128) {
  CRemoteMessage m;
  EXPECT_EQ(m.ReplyCapacity(), 128);
  std::vector<BYTE> block(200, 7);
  m.WriteBytes(block.data(), 200);  // 118 free, shortfall 82: grows by 128
  EXPECT_EQ(m.ReplyCapacity(), 256);
  std::vector<BYTE> big(1000, 8);
  m.WriteBytes(big.data(), 1000);  // 46 free, shortfall 954
  EXPECT_EQ(m.ReplyCapacity(), 1210);
  EXPECT_EQ(m.ReplyLength(), 1210);
}

TEST(RemoteMessage, ReassemblesAMessageSplitAtEveryByte) {
  auto msg = Frame(0, 0x12, 0x34, 40, Payload26());
  ASSERT_EQ(msg.size(), 26u);
  for (std::size_t split = 1; split < msg.size(); ++split) {
    CRemoteMessage m;
    EXPECT_FALSE(m.AddReceivedData(msg.data(), static_cast<std::int32_t>(split))) << split;
    EXPECT_EQ(m.LastConsumed(), static_cast<std::int32_t>(split));
    ASSERT_TRUE(m.AddReceivedData(msg.data() + split, static_cast<std::int32_t>(msg.size() - split)))
        << split;
    EXPECT_EQ(m.GetType(), 40);
    EXPECT_STREQ(m.ReadString(), "admin");
    EXPECT_EQ(m.ReadLong(), 0x102u);
  }
}

TEST(RemoteMessage, ChunksOfOneTwoThreeAndTwenty) {
  auto msg = Frame(0, 1, 2, 3, Payload26());
  CRemoteMessage m;
  const std::int32_t chunks[] = {1, 2, 3, 20};
  std::int32_t at = 0;
  for (std::int32_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(m.AddReceivedData(msg.data() + at, chunks[i]));
    at += chunks[i];
  }
  EXPECT_TRUE(m.AddReceivedData(msg.data() + at, 20));
  EXPECT_EQ(m.LastConsumed(), 20);
}

TEST(RemoteMessage, TwoMessagesInOneChunk) {
  auto a = Frame(0, 0, 1, 10, {1, 2});
  auto b = Frame(0, 0, 2, 11, {3, 4, 5, 6});
  std::vector<BYTE> chunk = a;
  chunk.insert(chunk.end(), b.begin(), b.end());
  CRemoteMessage m;
  ASSERT_TRUE(m.AddReceivedData(chunk.data(), 26));
  EXPECT_EQ(m.LastConsumed(), 12);
  EXPECT_EQ(m.GetType(), 10);
  m.Reset();
  ASSERT_TRUE(m.AddReceivedData(chunk.data() + 12, 14));
  EXPECT_EQ(m.GetType(), 11);
  EXPECT_EQ(m.LastConsumed(), 14);
}

TEST(RemoteMessage, PrepareReplyCopiesTheIdBytesUnswapped) {
  auto request = Frame(0, 0x12, 0x34, 40, {});
  CRemoteMessage m;
  ASSERT_TRUE(m.AddReceivedData(request.data(), 10));
  const BYTE* h = m.ReplyBuffer();
  EXPECT_EQ(h[4], 0);
  EXPECT_EQ(h[5], 1);
  EXPECT_EQ(h[6], 0x12);
  EXPECT_EQ(h[7], 0x34);
  EXPECT_EQ(h[9], 40);

  CRemoteMessage r;
  auto reply = Frame(1, 0, 0, 92, {});
  ASSERT_TRUE(r.AddReceivedData(reply.data(), 10));
  EXPECT_EQ(r.ReplyBuffer()[5], 0);  // replies are not answered
}

TEST(RemoteMessage, ImpossibleLengthsBreakTheStreamWithoutAllocating) {
  const DWORD lengths[] = {0, 9, CRemoteMessage::kMaxLength + 1u, 0xFFFFFFFFu};
  for (DWORD length : lengths) {
    BYTE header[4] = {static_cast<BYTE>(length >> 24), static_cast<BYTE>(length >> 16),
                      static_cast<BYTE>(length >> 8), static_cast<BYTE>(length)};
    CRemoteMessage m;
    EXPECT_FALSE(m.AddReceivedData(header, 4)) << length;
    EXPECT_TRUE(m.IsBroken()) << length;
    EXPECT_EQ(m.ReceiveCapacity(), 128) << length;
  }
  CRemoteMessage ok;
  auto smallest = Frame(0, 0, 0, 1, {});
  EXPECT_TRUE(ok.AddReceivedData(smallest.data(), 10));
  EXPECT_FALSE(ok.IsBroken());
}

// A peer that announces a large message and sends little of it makes the
// gateway hold only what it sent.
TEST(RemoteMessage, TheReceiveBufferGrowsWithTheBytesThatArriveNotTheAnnouncedLength) {
  const DWORD length = CRemoteMessage::kMaxLength;
  const BYTE header[4] = {static_cast<BYTE>(length >> 24), static_cast<BYTE>(length >> 16),
                          static_cast<BYTE>(length >> 8), static_cast<BYTE>(length)};
  CRemoteMessage m;
  EXPECT_FALSE(m.AddReceivedData(header, 4));
  EXPECT_EQ(m.ReceiveCapacity(), 128);

  const std::vector<BYTE> piece(1000, 'x');
  EXPECT_FALSE(m.AddReceivedData(piece.data(), static_cast<std::int32_t>(piece.size())));
  EXPECT_EQ(m.ReceivedLength(), 1004);
  EXPECT_EQ(m.ReceiveCapacity(), 1005) << "grown by the shortfall, the trailing zero included";
  EXPECT_FALSE(m.AddReceivedData(piece.data(), 10));
  EXPECT_EQ(m.ReceiveCapacity(), 1005 + 128) << "grown by at least 128";

  // The whole message still comes together, however it is split.
  const std::vector<BYTE> rest(length - m.ReceivedLength(), 'y');
  EXPECT_TRUE(m.AddReceivedData(rest.data(), static_cast<std::int32_t>(rest.size())));
  EXPECT_EQ(m.ReceivedLength(), static_cast<std::int32_t>(length));
  EXPECT_EQ(m.ReceiveBuffer()[length - 1], 'y');
  EXPECT_EQ(m.ReceiveBuffer()[length], 0) << "a zero follows the message";
}

TEST(RemoteMessage, ReadersStopAtTheEndOfTheMessage) {
  // A string without its NUL at the very end of the message.
  auto msg = Frame(0, 0, 0, 1, {0, 0, 0, 9, 'a', 'b', 'c'});
  CRemoteMessage m;
  ASSERT_TRUE(m.AddReceivedData(msg.data(), static_cast<std::int32_t>(msg.size())));
  EXPECT_EQ(m.ReadLong(), 9u);
  EXPECT_EQ(m.NextStringLength(), 4);
  EXPECT_STREQ(m.ReadString(), "abc");
  EXPECT_STREQ(m.ReadString(), "");
  EXPECT_EQ(m.ReadLong(), 0u);
  BYTE out[3] = {1, 1, 1};
  m.ReadBytes(out, 3);
  EXPECT_EQ(out[0] | out[1] | out[2], 0);
  // Reads without advancing leave the position.
  m.ResetReadPosition();
  EXPECT_EQ(m.ReadLong(FALSE), 9u);
  EXPECT_EQ(m.ReadLong(), 9u);
}

TEST(RemoteMessage, AMissingOrCutShortFieldIsReportedAndRefusedOnRequest) {
  struct Case {
    std::vector<BYTE> payload;
    bool cut_short;  // reading a string, then a uint32
  };
  const Case cases[] = {
      {{'W', 0, 0, 0, 0, 1}, false},
      {{'W', 0}, true},             // the number is missing
      {{'W', 0, 0, 0}, true},       // the number is cut short
      {{'W', 'W'}, true},           // the string has no NUL
      {{}, true},                   // nothing at all
  };
  for (const Case& c : cases) {
    auto msg = Frame(0, 0, 0, 35, c.payload);
    CRemoteMessage m;
    ASSERT_TRUE(m.AddReceivedData(msg.data(), static_cast<std::int32_t>(msg.size())));
    m.ReadString();
    m.ReadLong();
    EXPECT_EQ(m.CutShort(), c.cut_short) << c.payload.size();
    m.ResetReadPosition();
    EXPECT_FALSE(m.CutShort());
    m.RefuseCutShort(true);
    bool thrown = false;
    try {
      m.ReadString();
      m.ReadLong();
    } catch (const CRemoteMessage::CutShortField&) {
      thrown = true;
    }
    EXPECT_EQ(thrown, c.cut_short) << c.payload.size();
  }
}

TEST(RemoteMessage, CopyRequestToReplyPassesTheRequestOnUnchanged) {
  auto msg = Frame(0, 5, 6, 33, {'h', 'i', 0});
  CRemoteMessage m;
  ASSERT_TRUE(m.AddReceivedData(msg.data(), static_cast<std::int32_t>(msg.size())));
  m.CopyRequestToReply();
  EXPECT_EQ(m.ReplyLength(), 13);
  EXPECT_EQ(std::memcmp(m.ReplyBuffer(), msg.data(), msg.size()), 0);
}

TEST(RemoteMessage, SetTypeWritesBothHeaders) {
  CRemoteMessage m;
  m.SetType(92);
  EXPECT_EQ(m.GetType(), 92);
  EXPECT_EQ(m.ReplyBuffer()[9], 92);
}

}  // namespace

// ---- archive items ----


namespace {

class CSample : public CObject {
  DECLARE_SERIAL(CSample)

 public:
  int number = 0;
  std::string text;
  void Serialize(CArchive& ar) override {
    if (ar.IsStoring())
      ar << number << text;
    else
      ar >> number >> text;
  }
};
IMPLEMENT_SERIAL(CSample, CObject, 1)

class COther : public CObject {
  DECLARE_SERIAL(COther)
};
IMPLEMENT_SERIAL(COther, CObject, 1)

// Moves what `out` built into a fresh message as if it had been received.
void Deliver(const CRemoteMessage& out, CRemoteMessage& in) {
  ASSERT_TRUE(in.AddReceivedData(out.ReplyBuffer(), out.ReplyLength()));
}

TEST(RemoteMessageArchive, ObjectStateIsALengthThenTheSerializeImage) {
  CSample s;
  s.number = 7;
  s.text = "hi";
  CRemoteMessage out;
  out.WriteSerialized(s);
  const BYTE expected[] = {0, 0, 0, 7, 7, 0, 0, 0, 2, 'h', 'i'};
  ASSERT_EQ(out.ReplyLength(), 10 + 11);
  EXPECT_EQ(std::memcmp(out.ReplyBuffer() + 10, expected, sizeof(expected)), 0);

  CRemoteMessage in;
  Deliver(out, in);
  CSample back;
  in.ReadSerialized(back);
  EXPECT_EQ(back.number, 7);
  EXPECT_EQ(back.text, "hi");
}

TEST(RemoteMessageArchive, DynamicObjectsCarryTheirClassName) {
  CSample s;
  s.number = -1;
  CRemoteMessage out;
  out.WriteObject(&s);
  CRemoteMessage in;
  Deliver(out, in);
  std::unique_ptr<CObject> back(in.ReadObject(RUNTIME_CLASS(CSample)));
  ASSERT_NE(back, nullptr);
  ASSERT_TRUE(back->IsKindOf(RUNTIME_CLASS(CSample)));
  EXPECT_EQ(static_cast<CSample*>(back.get())->number, -1);
}

TEST(RemoteMessageArchive, AnObjectOfTheWrongKindOrACutImageReadsAsNone) {
  COther other;
  CRemoteMessage out;
  out.WriteObject(&other);
  CRemoteMessage in;
  Deliver(out, in);
  EXPECT_EQ(in.ReadObject(RUNTIME_CLASS(CSample)), nullptr);

  // A count that claims more bytes than the message holds.
  CRemoteMessage lying;
  lying.WriteLong(1000);
  lying.WriteLong(0);
  CRemoteMessage in2;
  Deliver(lying, in2);
  EXPECT_EQ(in2.ReadObject(), nullptr);
  in2.ResetReadPosition();
  CSample s;
  EXPECT_THROW(in2.ReadSerialized(s), CArchiveException);
}

}  // namespace
