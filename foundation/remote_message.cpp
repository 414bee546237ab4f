#include "foundation/remote_message.h"

#include <algorithm>
#include <cstring>

#include "platform/classlib/archive.h"
#include "platform/classlib/mem_file.h"

namespace {

DWORD Get32(const BYTE* p) {
  return (static_cast<DWORD>(p[0]) << 24) | (static_cast<DWORD>(p[1]) << 16) |
         (static_cast<DWORD>(p[2]) << 8) | p[3];
}
WORD Get16(const BYTE* p) { return static_cast<WORD>((p[0] << 8) | p[1]); }
void Put32(BYTE* p, DWORD v) {
  p[0] = static_cast<BYTE>(v >> 24);
  p[1] = static_cast<BYTE>(v >> 16);
  p[2] = static_cast<BYTE>(v >> 8);
  p[3] = static_cast<BYTE>(v);
}
void Put16(BYTE* p, WORD v) {
  p[0] = static_cast<BYTE>(v >> 8);
  p[1] = static_cast<BYTE>(v);
}

}  // namespace

CRemoteMessage::CRemoteMessage() { Reset(); }

void CRemoteMessage::Reset() {
  receive_.assign(kInitialCapacity, 0);
  reply_.assign(kInitialCapacity, 0);
  received_length_ = 0;
  last_consumed_ = 0;
  reply_length_ = kHeaderSize;
  read_pos_ = kHeaderSize;
  reply_write_pos_ = kHeaderSize;
  broken_ = false;
  cut_short_ = false;
  SetLength(kHeaderSize);
}

void CRemoteMessage::FieldCutShort() {
  cut_short_ = true;
  if (refuse_cut_short_) throw CutShortField();
}

void CRemoteMessage::CopyFrom(const CRemoteMessage& other) { *this = other; }

void CRemoteMessage::CopyRequestToReply() {
  reply_ = receive_;
  reply_length_ = received_length_;
  SetLength(static_cast<DWORD>(reply_length_));
}

BOOL CRemoteMessage::AddReceivedData(const void* bytes, std::int32_t count) {
  last_consumed_ = 0;
  if (broken_ || bytes == nullptr || count <= 0) return FALSE;
  const BYTE* in = static_cast<const BYTE*>(bytes);
  std::int32_t taken = 0;
  while (received_length_ < 4 && taken < count) receive_[received_length_++] = in[taken++];
  if (received_length_ < 4) {
    last_consumed_ = taken;
    return FALSE;
  }
  DWORD length = Get32(receive_.data());
  if (length < static_cast<DWORD>(kHeaderSize) || length > static_cast<DWORD>(kMaxLength)) {
    broken_ = true;
    last_consumed_ = taken;
    return FALSE;
  }
  auto total = static_cast<std::int32_t>(length);
  std::int32_t missing = total - received_length_;
  std::int32_t n = std::min(missing, count - taken);
  // Grown by what arrives (and the zero after it), never by what the length
  // field announces: a peer that announces 16 MiB and sends four bytes must
  // not make the gateway hold 16 MiB.
  const std::int32_t needed = received_length_ + n + 1;
  const auto capacity = static_cast<std::int32_t>(receive_.size());
  if (needed > capacity) {
    receive_.resize(static_cast<std::size_t>(capacity + std::max(needed - capacity, kGrowStep)), 0);
  }
  std::memcpy(receive_.data() + received_length_, in + taken, static_cast<std::size_t>(n));
  received_length_ += n;
  taken += n;
  last_consumed_ = taken;
  if (received_length_ < total) return FALSE;
  PrepareReply();
  return TRUE;
}

DWORD CRemoteMessage::GetLength() const { return Get32(receive_.data()); }
WORD CRemoteMessage::GetFlags() const { return Get16(receive_.data() + 4); }
WORD CRemoteMessage::GetType() const { return Get16(receive_.data() + 8); }

WORD CRemoteMessage::GetRequestId() const {
  WORD raw;
  std::memcpy(&raw, receive_.data() + 6, 2);
  return raw;
}

void CRemoteMessage::SetLength(DWORD length) { Put32(reply_.data(), length); }
void CRemoteMessage::SetFlags(WORD flags) { Put16(reply_.data() + 4, flags); }
void CRemoteMessage::SetRequestId(WORD raw_id) { std::memcpy(reply_.data() + 6, &raw_id, 2); }

void CRemoteMessage::SetType(WORD type) {
  Put16(reply_.data() + 8, type);
  Put16(receive_.data() + 8, type);
}

void CRemoteMessage::PrepareReply() {
  if (IsRequest()) SetFlags(0x0001);
  std::memcpy(reply_.data() + 6, receive_.data() + 6, 2);
  Put16(reply_.data() + 8, GetType());
}

std::int32_t CRemoteMessage::NextStringLength() const {
  if (read_pos_ >= received_length_) return 1;
  const BYTE* start = receive_.data() + read_pos_;
  const void* nul = std::memchr(start, 0, static_cast<std::size_t>(received_length_ - read_pos_));
  std::int32_t text = nul != nullptr ? static_cast<std::int32_t>(static_cast<const BYTE*>(nul) - start)
                                     : received_length_ - read_pos_;
  return text + 1;
}

const char* CRemoteMessage::ReadString(BOOL advance) {
  if (read_pos_ >= received_length_) {
    FieldCutShort();
    return "";
  }
  std::int32_t size = NextStringLength();
  if (std::memchr(receive_.data() + read_pos_, 0,
                  static_cast<std::size_t>(received_length_ - read_pos_)) == nullptr) {
    FieldCutShort();
  }
  // Without a NUL inside the message the zero after it ends the string.
  const char* text = reinterpret_cast<const char*>(receive_.data() + read_pos_);
  if (advance) read_pos_ = std::min(read_pos_ + size, received_length_);
  return text;
}

DWORD CRemoteMessage::ReadLong(BOOL advance) {
  if (!CanRead(4)) {
    FieldCutShort();
    return 0;
  }
  DWORD v = Get32(receive_.data() + read_pos_);
  if (advance) read_pos_ += 4;
  return v;
}

void CRemoteMessage::ReadBytes(void* out, std::int32_t count, BOOL advance) {
  if (count <= 0) return;
  if (!CanRead(count)) {
    std::memset(out, 0, static_cast<std::size_t>(count));
    FieldCutShort();
    return;
  }
  std::memcpy(out, receive_.data() + read_pos_, static_cast<std::size_t>(count));
  if (advance) read_pos_ += count;
}

void CRemoteMessage::WriteBytes(const void* bytes, std::int32_t count) {
  if (count <= 0 || bytes == nullptr) return;
  std::int64_t needed = static_cast<std::int64_t>(reply_write_pos_) + count;
  if (needed > INT32_MAX) return;
  std::int64_t capacity = static_cast<std::int64_t>(reply_.size());
  if (needed > capacity) {
    std::int64_t shortfall = needed - capacity;
    reply_.resize(static_cast<std::size_t>(capacity + std::max<std::int64_t>(shortfall, kGrowStep)), 0);
  }
  std::memcpy(reply_.data() + reply_write_pos_, bytes, static_cast<std::size_t>(count));
  reply_write_pos_ += count;
  reply_length_ += count;
  SetLength(static_cast<DWORD>(reply_length_));
}

void CRemoteMessage::WriteString(const char* text) {
  if (text == nullptr) text = "";
  WriteBytes(text, static_cast<std::int32_t>(std::strlen(text)) + 1);
}

void CRemoteMessage::WriteLong(DWORD value) {
  BYTE b[4];
  Put32(b, value);
  WriteBytes(b, 4);
}

void CRemoteMessage::ClearReplyPayload() {
  reply_write_pos_ = kHeaderSize;
  reply_length_ = kHeaderSize;
  SetLength(static_cast<DWORD>(reply_length_));
}

void CRemoteMessage::WriteShort(WORD value) {
  BYTE b[2];
  Put16(b, value);
  WriteBytes(b, 2);
}

// ---- archive images ----


namespace {

// The image of an item whose 4-byte count was just read; throws when the
// count passes the end of the received message.
std::vector<BYTE> ReadImage(CRemoteMessage& m, DWORD count) {
  if (static_cast<std::int64_t>(count) > m.ReceivedLength() - m.ReadPosition())
    throw CArchiveException(CArchiveException::endOfFile);
  std::vector<BYTE> bytes(count);
  m.ReadBytes(bytes.data(), static_cast<std::int32_t>(count));
  return bytes;
}

}  // namespace

void CRemoteMessage::WriteSerialized(CObject& object) {
  CMemFile file(1024);
  CArchive ar(&file, CArchive::store, 128);
  object.Serialize(ar);
  ar.Close();
  const std::vector<BYTE>& image = file.GetData();
  WriteLong(static_cast<DWORD>(image.size()));
  WriteBytes(image.data(), static_cast<std::int32_t>(image.size()));
}

void CRemoteMessage::ReadSerialized(CObject& object) {
  DWORD count = ReadLong();
  std::vector<BYTE> image = ReadImage(*this, count);
  CMemFile file(image.data(), image.size());
  CArchive ar(&file, CArchive::load);
  object.Serialize(ar);
  ar.Close();
}

void CRemoteMessage::WriteObject(CObject* object) {
  try {
    CMemFile file(1024);
    CArchive ar(&file, CArchive::store, 128);
    ar.WriteObject(object);
    ar.Close();
    // Appended only once the whole image exists, so a failure writes nothing.
    const std::vector<BYTE>& image = file.GetData();
    WriteLong(static_cast<DWORD>(image.size()));
    WriteBytes(image.data(), static_cast<std::int32_t>(image.size()));
  } catch (...) {
  }
}

CObject* CRemoteMessage::ReadObject(const CRuntimeClass* expected) {
  try {
    DWORD count = ReadLong();
    std::vector<BYTE> image = ReadImage(*this, count);
    CMemFile file(image.data(), image.size());
    CArchive ar(&file, CArchive::load);
    std::unique_ptr<CObject> object = ar.ReadNewObject(expected);
    ar.Close();
    return object.release();
  } catch (...) {
    return nullptr;
  }
}
