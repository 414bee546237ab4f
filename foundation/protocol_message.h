// CProtocolMessage: the framing of the gateway-discovery, dialer-monitor and
// Winsock-redirector protocols. An 8-byte big-endian header (length, flags,
// request id, command) and a body of big-endian items, at most 512 bytes,
// in two fixed buffers: the message received and the message being built.
//
// A message object belongs to one thread. Nothing is ever read or written
// outside the two buffers: a reader that would pass the end of the received
// message returns zeros and stays put; a writer whose item would not fit
// writes nothing and marks the reply as overflowed.
#pragma once

#include <cstdint>

#include "platform/os/win_types.h"

class CProtocolMessage {
 public:
  static constexpr int kHeaderSize = 8;
  static constexpr int kMaxSize = 512;

  CProtocolMessage();

  // Both buffers zeroed, no message under way, an empty reply of 8 bytes.
  void Reset();
  void CopyFrom(const CProtocolMessage& other);

  // Feeds bytes of a stream. TRUE when a whole message is now in; then
  // LastConsumed() tells how many of these bytes it took, and the rest
  // belong to the next message (after Reset). A length field below 8 or
  // above 512 makes the stream unusable: FALSE, and IsBroken() becomes
  // true; the caller closes the connection.
  BOOL Append(const void* bytes, int count);

  // Takes one whole datagram. FALSE, with nothing kept, when the datagram
  // is shorter than a header, its length field differs from its size or
  // lies outside 8..512: such a datagram is dropped.
  BOOL AppendDatagram(const void* bytes, int count);

  bool IsBroken() const { return broken_; }
  int LastConsumed() const { return last_consumed_; }

  // The incoming header.
  BOOL IsRequest() const { return (GetFlags() & 1) == 0; }
  int GetFlag2() const { return (GetFlags() >> 1) & 1; }
  WORD GetFlags() const { return Get16(receive_ + 2); }
  WORD GetRequestId() const;  // raw bytes, not byte-swapped
  WORD GetCommand() const { return Get16(receive_ + 6); }
  WORD GetLength() const { return Get16(receive_); }

  // The outgoing header.
  void SetFlags(WORD flags) { Put16(reply_ + 2, flags); }
  void SetRequestId(WORD raw_id);
  void SetCommand(WORD command) { Put16(reply_ + 6, command); }
  void SetLength(WORD length) { Put16(reply_, length); }

  // For an incoming request the reply's flags become 1 (a reply); then the
  // request id (raw) and the command are copied into the reply header.
  void PrepareReply();

  // Readers of the received body, advancing.
  DWORD GetU32();
  WORD GetU16();
  BYTE GetU8();
  void GetBytes(void* out, int count);
  // Length of the string at the read position plus its NUL. A string that
  // runs to the end of the message without a NUL ends there.
  int NextStringSize() const;
  // 0 with the string and its NUL copied and *size set to the bytes copied;
  // 1 with *size set to what is needed when the buffer is smaller.
  int GetString(char* out, WORD* size);

  // Writers of the reply body.
  void PutU32(DWORD value);
  void PutU16(WORD value);
  void PutU8(BYTE value);
  void PutBytes(const void* bytes, int count);
  void PutString(const char* text);

  // True when a writer had to drop an item because the reply was full.
  bool ReplyOverflowed() const { return overflowed_; }

  WORD ReplyLength() const { return reply_length_; }
  WORD ReceivedLength() const { return received_length_; }
  const BYTE* ReplyBuffer() const { return reply_; }
  const BYTE* ReceiveBuffer() const { return receive_; }
  int ReadPosition() const { return read_pos_; }

 private:
  static WORD Get16(const BYTE* p) { return static_cast<WORD>((p[0] << 8) | p[1]); }
  static void Put16(BYTE* p, WORD v) {
    p[0] = static_cast<BYTE>(v >> 8);
    p[1] = static_cast<BYTE>(v);
  }
  bool CanRead(int count) const { return read_pos_ + count <= received_length_; }

  WORD reply_length_ = kHeaderSize;
  WORD received_length_ = 0;
  int last_consumed_ = 0;
  BYTE receive_[kMaxSize];
  BYTE reply_[kMaxSize];
  int receive_write_pos_ = 0;
  int read_pos_ = kHeaderSize;
  int reply_write_pos_ = kHeaderSize;
  bool broken_ = false;
  bool overflowed_ = false;
};
