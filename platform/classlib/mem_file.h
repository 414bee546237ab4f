// A file whose bytes live in memory: the archive images of the
// remote-control messages are written to and read from one.
#pragma once

#include <vector>

#include "platform/os/file.h"

class CMemFile : public CFile {
 public:
  // An empty file that grows in steps of `grow_bytes` as it is written.
  explicit CMemFile(UINT grow_bytes = 1024);
  // A file holding a copy of `data`, positioned at its start, for reading an
  // image that arrived in a message.
  CMemFile(const BYTE* data, std::size_t size);

  BOOL Open(const std::string& path, UINT flags, CFileException* error = nullptr) override;
  UINT Read(void* buffer, UINT count) override;
  void Write(const void* buffer, UINT count) override;
  ULONGLONG Seek(LONGLONG offset, UINT from) override;
  ULONGLONG GetPosition() const override { return position_; }
  ULONGLONG GetLength() const override { return data_.size(); }
  void SetLength(ULONGLONG length) override;
  void Flush() override {}
  void Close() override {}

  // The bytes written so far; valid until the next write.
  const std::vector<BYTE>& GetData() const { return data_; }
  // Hands the bytes over and leaves the file empty.
  std::vector<BYTE> Detach();

 private:
  void Reserve(std::size_t size);

  std::vector<BYTE> data_;
  std::size_t position_ = 0;
  UINT grow_bytes_;
};
