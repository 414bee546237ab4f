#include "foundation/byte_buffer.h"

#include <cstdlib>
#include <cstring>

namespace {
constexpr std::int32_t kSlack = 512;
}

CByteBuffer::~CByteBuffer() { std::free(data_); }

BOOL CByteBuffer::Append(const void* bytes, std::int32_t count) {
  if (count < 0 || (count > 0 && bytes == nullptr)) return FALSE;
  if (static_cast<std::int64_t>(length_) + count > capacity_) {
    std::int64_t wanted = static_cast<std::int64_t>(length_) + count + kSlack;
    if (wanted > INT32_MAX) return FALSE;
    void* grown = std::realloc(data_, static_cast<std::size_t>(wanted));
    if (grown == nullptr) return FALSE;
    data_ = static_cast<BYTE*>(grown);
    capacity_ = static_cast<std::int32_t>(wanted);
  }
  if (count > 0) std::memcpy(data_ + length_, bytes, static_cast<std::size_t>(count));
  length_ += count;
  return TRUE;
}

BOOL CByteBuffer::Consume(std::int32_t count) {
  if (count > 0) length_ = count >= length_ ? 0 : length_ - count;
  return TRUE;
}

std::int32_t CByteBuffer::Find(const void* pattern, std::int32_t length) const {
  if (pattern == nullptr || length <= 0 || length > length_) return -1;
  const BYTE* p = static_cast<const BYTE*>(pattern);
  for (std::int32_t start = 0; start + length <= length_; ++start) {
    if (std::memcmp(data_ + start, p, static_cast<std::size_t>(length)) == 0) return start;
  }
  return -1;
}

BYTE* CByteBuffer::PointerAt(std::int32_t offset) const {
  if (data_ == nullptr) return nullptr;
  if (offset < 0) offset = 0;
  if (offset > length_) offset = length_;
  return data_ + offset;
}

BOOL CByteBuffer::Clear() {
  std::free(data_);
  data_ = nullptr;
  capacity_ = 0;
  length_ = 0;
  return TRUE;
}
