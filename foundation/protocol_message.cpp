#include "foundation/protocol_message.h"

#include <algorithm>
#include <cstring>

CProtocolMessage::CProtocolMessage() { Reset(); }

void CProtocolMessage::Reset() {
  std::memset(receive_, 0, sizeof(receive_));
  std::memset(reply_, 0, sizeof(reply_));
  received_length_ = 0;
  last_consumed_ = 0;
  reply_length_ = kHeaderSize;
  receive_write_pos_ = 0;
  read_pos_ = kHeaderSize;
  reply_write_pos_ = kHeaderSize;
  broken_ = false;
  overflowed_ = false;
  SetLength(kHeaderSize);
}

void CProtocolMessage::CopyFrom(const CProtocolMessage& other) { *this = other; }

BOOL CProtocolMessage::Append(const void* bytes, int count) {
  last_consumed_ = 0;
  if (broken_ || count <= 0 || bytes == nullptr) return FALSE;
  const BYTE* in = static_cast<const BYTE*>(bytes);
  int taken = 0;
  // Collect the length field first.
  while (receive_write_pos_ < 2 && taken < count) receive_[receive_write_pos_++] = in[taken++];
  received_length_ = static_cast<WORD>(receive_write_pos_);
  if (receive_write_pos_ < 2) {
    last_consumed_ = taken;
    return FALSE;
  }
  int length = Get16(receive_);
  if (length < kHeaderSize || length > kMaxSize) {
    // No message can follow in this stream: the reader could never find the
    // next header.
    broken_ = true;
    last_consumed_ = taken;
    return FALSE;
  }
  int missing = length - receive_write_pos_;
  int n = std::min(missing, count - taken);
  std::memcpy(receive_ + receive_write_pos_, in + taken, static_cast<size_t>(n));
  receive_write_pos_ += n;
  taken += n;
  received_length_ = static_cast<WORD>(receive_write_pos_);
  last_consumed_ = taken;
  if (receive_write_pos_ < length) return FALSE;
  PrepareReply();
  return TRUE;
}

BOOL CProtocolMessage::AppendDatagram(const void* bytes, int count) {
  if (count < kHeaderSize || count > kMaxSize || bytes == nullptr) return FALSE;
  const BYTE* in = static_cast<const BYTE*>(bytes);
  if (Get16(in) != count) return FALSE;
  broken_ = false;  // each datagram stands alone
  received_length_ = 0;
  receive_write_pos_ = 0;
  return Append(bytes, count);
}

WORD CProtocolMessage::GetRequestId() const {
  WORD raw;
  std::memcpy(&raw, receive_ + 4, 2);
  return raw;
}

void CProtocolMessage::SetRequestId(WORD raw_id) { std::memcpy(reply_ + 4, &raw_id, 2); }

void CProtocolMessage::PrepareReply() {
  if (IsRequest()) SetFlags(0x0001);
  std::memcpy(reply_ + 4, receive_ + 4, 2);
  SetCommand(GetCommand());
}

DWORD CProtocolMessage::GetU32() {
  if (!CanRead(4)) return 0;
  const BYTE* p = receive_ + read_pos_;
  read_pos_ += 4;
  return (static_cast<DWORD>(p[0]) << 24) | (static_cast<DWORD>(p[1]) << 16) |
         (static_cast<DWORD>(p[2]) << 8) | p[3];
}

WORD CProtocolMessage::GetU16() {
  if (!CanRead(2)) return 0;
  WORD v = Get16(receive_ + read_pos_);
  read_pos_ += 2;
  return v;
}

BYTE CProtocolMessage::GetU8() {
  if (!CanRead(1)) return 0;
  return receive_[read_pos_++];
}

void CProtocolMessage::GetBytes(void* out, int count) {
  if (count <= 0) return;
  if (!CanRead(count)) {
    std::memset(out, 0, static_cast<size_t>(count));
    return;
  }
  std::memcpy(out, receive_ + read_pos_, static_cast<size_t>(count));
  read_pos_ += count;
}

int CProtocolMessage::NextStringSize() const {
  int end = read_pos_;
  while (end < received_length_ && receive_[end] != 0) ++end;
  return end - read_pos_ + 1;
}

int CProtocolMessage::GetString(char* out, WORD* size) {
  int needed = NextStringSize();
  if (*size < needed) {
    *size = static_cast<WORD>(needed);
    return 1;
  }
  int text = needed - 1;
  std::memcpy(out, receive_ + read_pos_, static_cast<size_t>(text));
  out[text] = '\0';
  // Past the NUL, or to the end of a message whose last string had none.
  read_pos_ = std::min<int>(read_pos_ + needed, received_length_);
  *size = static_cast<WORD>(needed);
  return 0;
}

void CProtocolMessage::PutBytes(const void* bytes, int count) {
  if (count <= 0) return;
  if (reply_write_pos_ + count > kMaxSize) {
    overflowed_ = true;
    return;
  }
  std::memcpy(reply_ + reply_write_pos_, bytes, static_cast<size_t>(count));
  reply_write_pos_ += count;
  reply_length_ = static_cast<WORD>(reply_length_ + count);
  SetLength(reply_length_);
}

void CProtocolMessage::PutU32(DWORD v) {
  BYTE b[4] = {static_cast<BYTE>(v >> 24), static_cast<BYTE>(v >> 16), static_cast<BYTE>(v >> 8),
               static_cast<BYTE>(v)};
  PutBytes(b, 4);
}

void CProtocolMessage::PutU16(WORD v) {
  BYTE b[2] = {static_cast<BYTE>(v >> 8), static_cast<BYTE>(v)};
  PutBytes(b, 2);
}

void CProtocolMessage::PutU8(BYTE v) { PutBytes(&v, 1); }

void CProtocolMessage::PutString(const char* text) {
  if (text == nullptr) text = "";
  PutBytes(text, static_cast<int>(std::strlen(text)) + 1);
}
