#include "platform/classlib/mem_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

CMemFile::CMemFile(UINT grow_bytes) : grow_bytes_(grow_bytes == 0 ? 1024 : grow_bytes) {}

CMemFile::CMemFile(const BYTE* data, std::size_t size)
    : data_(data, data + size), grow_bytes_(1024) {}

BOOL CMemFile::Open(const std::string&, UINT, CFileException* error) {
  // A memory file has no path to open.
  if (error != nullptr) *error = CFileException(CFileException::genericException, EINVAL, "");
  return FALSE;
}

UINT CMemFile::Read(void* buffer, UINT count) {
  if (position_ >= data_.size()) return 0;
  std::size_t n = std::min<std::size_t>(count, data_.size() - position_);
  std::memcpy(buffer, data_.data() + position_, n);
  position_ += n;
  return static_cast<UINT>(n);
}

void CMemFile::Reserve(std::size_t size) {
  if (size <= data_.capacity()) return;
  // Whole grow steps, but at least doubling, so that writing a large image
  // does not copy it once per step.
  std::size_t steps = (size + grow_bytes_ - 1) / grow_bytes_;
  data_.reserve(std::max(steps * grow_bytes_, data_.capacity() * 2));
}

void CMemFile::Write(const void* buffer, UINT count) {
  if (count == 0) return;
  std::size_t new_end = position_ + count;
  Reserve(new_end);
  if (new_end > data_.size()) data_.resize(new_end);
  std::memcpy(data_.data() + position_, buffer, count);
  position_ = new_end;
}

ULONGLONG CMemFile::Seek(LONGLONG offset, UINT from) {
  LONGLONG base = from == current ? static_cast<LONGLONG>(position_)
                  : from == end   ? static_cast<LONGLONG>(data_.size())
                                  : 0;
  if (offset < 0 ? base < -offset : offset > std::numeric_limits<LONGLONG>::max() - base) {
    throw CFileException(CFileException::genericException, EINVAL, "");
  }
  position_ = static_cast<std::size_t>(base + offset);
  return position_;
}

void CMemFile::SetLength(ULONGLONG length) {
  Reserve(static_cast<std::size_t>(length));
  data_.resize(static_cast<std::size_t>(length));
  if (position_ > data_.size()) position_ = data_.size();
}

std::vector<BYTE> CMemFile::Detach() {
  std::vector<BYTE> out;
  out.swap(data_);
  position_ = 0;
  return out;
}
