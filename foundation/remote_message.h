// CRemoteMessage: the framing of the remote-control protocol spoken with the
// administration program. A 10-byte big-endian header (total length, flags,
// request id, type) and a payload of NUL-terminated strings, big-endian
// integers and archive images of configuration objects.
//
// One object holds the message being received and the message being built.
// It belongs to the administration session that uses it. Readers never
// touch memory outside the received message: one whose item would pass its
// end returns an empty string or zeros and stays put, and reports the field
// as cut short (CutShort); while RefuseCutShort is on it throws
// CutShortField instead, so that a command stops at the first field its
// request lacks, before it has changed anything.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

#include "platform/os/win_types.h"

class CObject;
struct CRuntimeClass;

class CRemoteMessage {
 public:
  // A request field that is missing or cut short, read while
  // RefuseCutShort is on.
  struct CutShortField : std::runtime_error {
    CutShortField() : std::runtime_error("request field missing or cut short") {}
  };

  static constexpr int kHeaderSize = 10;
  // Nothing the administration program sends comes near this; a larger
  // length is a broken or hostile stream and is never allocated.
  static constexpr std::int32_t kMaxLength = 16 * 1024 * 1024;

  CRemoteMessage();

  // Both buffers replaced by zeroed 128-byte ones; no message under way; an
  // empty reply of 10 bytes.
  void Reset();
  void CopyFrom(const CRemoteMessage& other);

  // The reply becomes a copy of the received message (to pass a request on
  // unchanged); the reply's write position is not moved.
  void CopyRequestToReply();

  // Feeds bytes of the stream. TRUE when a whole message is now in; then
  // LastConsumed() tells how many of these bytes it took (the rest belong to
  // the next message, after Reset). A length field below 10 or above 16 MiB
  // is no message: FALSE, IsBroken() becomes true and the caller closes the
  // connection. The receive buffer grows with the bytes that arrive (by the
  // shortfall, at least 128 bytes), not with the announced length.
  BOOL AddReceivedData(const void* bytes, std::int32_t count);
  bool IsBroken() const { return broken_; }
  std::int32_t LastConsumed() const { return last_consumed_; }

  // The received header.
  BOOL IsRequest() const { return (GetFlags() & 1) == 0; }
  DWORD GetLength() const;
  WORD GetFlags() const;
  WORD GetRequestId() const;  // raw bytes, not byte-swapped
  WORD GetType() const;

  // The outgoing header; SetType writes the received header as well.
  void SetLength(DWORD length);
  void SetFlags(WORD flags);
  void SetRequestId(WORD raw_id);
  void SetType(WORD type);

  // For a received request the reply's flags become 1; then the request id
  // (raw) and the type are copied into the reply header.
  void PrepareReply();

  // Readers of the received payload. ResetReadPosition also forgets a cut
  // short field.
  void ResetReadPosition() {
    read_pos_ = kHeaderSize;
    cut_short_ = false;
  }
  // Whether a reader since the last ResetReadPosition met a field that is
  // missing or cut short: a string with no NUL before the message ends, a
  // number or bytes past its end.
  bool CutShort() const { return cut_short_; }
  // While on, such a reader throws CutShortField. Kept by Reset.
  void RefuseCutShort(bool refuse) { refuse_cut_short_ = refuse; }
  // The string at the read position, inside the receive buffer (valid until
  // the next Reset or received data). A string that runs to the end of the
  // message ends there.
  const char* ReadString(BOOL advance = TRUE);
  DWORD ReadLong(BOOL advance = TRUE);
  void ReadBytes(void* out, std::int32_t count, BOOL advance = TRUE);
  std::int32_t NextStringLength() const;

  // Writers of the reply payload; each keeps the reply's length field
  // current.
  void WriteString(const char* text);
  void WriteLong(DWORD value);
  void WriteShort(WORD value);
  void WriteBytes(const void* bytes, std::int32_t count);
  // Drops the reply's payload: the next writer starts right after the
  // header (a command refused after its status was written).
  void ClearReplyPayload();

  // Archive images. WriteSerialized/ReadSerialized carry an object's state
  // (its Serialize) and let archive exceptions pass; WriteObject/ReadObject
  // carry a dynamic object with its class name and swallow every failure
  // (nothing written; nullptr read). `expected` limits what ReadObject may
  // create to classes of that kind (any CObject when null).
  void WriteSerialized(CObject& object);
  void ReadSerialized(CObject& object);
  void WriteObject(CObject* object);
  CObject* ReadObject(const CRuntimeClass* expected = nullptr);

  std::int32_t ReplyLength() const { return reply_length_; }
  std::int32_t ReceivedLength() const { return received_length_; }
  std::int32_t ReplyCapacity() const { return static_cast<std::int32_t>(reply_.size()); }
  std::int32_t ReceiveCapacity() const { return static_cast<std::int32_t>(receive_.size()); }
  const BYTE* ReplyBuffer() const { return reply_.data(); }
  const BYTE* ReceiveBuffer() const { return receive_.data(); }
  std::int32_t ReadPosition() const { return read_pos_; }

 private:
  static constexpr std::int32_t kInitialCapacity = 128;
  static constexpr std::int32_t kGrowStep = 128;

  bool CanRead(std::int32_t count) const {
    return count >= 0 && read_pos_ <= received_length_ && count <= received_length_ - read_pos_;
  }

  std::int32_t reply_length_ = kHeaderSize;
  std::int32_t received_length_ = 0;
  std::int32_t last_consumed_ = 0;
  // The receive buffer always has a zero byte after the received bytes, so
  // a string read at the end of a message is terminated.
  std::vector<BYTE> receive_;
  std::vector<BYTE> reply_;
  std::int32_t read_pos_ = kHeaderSize;
  std::int32_t reply_write_pos_ = kHeaderSize;
  bool broken_ = false;
  bool cut_short_ = false;
  bool refuse_cut_short_ = false;

  // Records a field that is missing or cut short; throws while refused.
  void FieldCutShort();
};
