// A growable byte buffer: the WWW session keeps request and response headers
// in it while they arrive. Belongs to the one session that uses it.
#pragma once

#include <cstdint>

#include "platform/os/win_types.h"

class CByteBuffer {
 public:
  CByteBuffer() = default;
  CByteBuffer(const CByteBuffer&) = delete;
  CByteBuffer& operator=(const CByteBuffer&) = delete;
  ~CByteBuffer();

  // Appends `count` bytes. When they do not fit, the buffer is reallocated
  // to Length + count + 512 bytes first, so a header that arrives in small
  // pieces is not copied on every piece. FALSE, with the buffer unchanged,
  // when memory runs out or the size would pass 2 GiB.
  BOOL Append(const void* bytes, std::int32_t count);

  // Drops `count` bytes from the end (never below empty); the memory stays.
  BOOL Consume(std::int32_t count);

  // Offset of the first occurrence of the pattern in the used bytes, or -1
  // (also for an empty or absent pattern).
  std::int32_t Find(const void* pattern, std::int32_t length) const;

  // Data + offset, the offset limited to Length. nullptr while nothing was
  // ever allocated.
  BYTE* PointerAt(std::int32_t offset) const;

  // Frees the memory; the buffer is empty again.
  BOOL Clear();

  BYTE* Data() const { return data_; }
  std::int32_t Capacity() const { return capacity_; }
  std::int32_t Length() const { return length_; }

 private:
  BYTE* data_ = nullptr;
  std::int32_t capacity_ = 0;
  std::int32_t length_ = 0;
};
