// The class library's file: a byte stream that archives read and write. The
// base is a file on disk; CMemFile (mem_file.h) keeps the bytes in memory.
//
// A file object belongs to one thread at a time; nothing in it is locked.
#pragma once

#include <string>

#include "platform/os/exception.h"
#include "platform/os/win_types.h"

// A failed file operation. `m_lOsError` is the errno value behind it.
class CFileException : public CException {
 public:
  enum Cause { none = 0, genericException, fileNotFound, accessDenied, diskFull, endOfFile };

  CFileException(int cause, int os_error, std::string file_name);

  int m_cause;
  int m_lOsError;
  std::string m_strFileName;
};

class CFile {
 public:
  enum OpenFlags : UINT {
    modeRead = 0x0000,
    modeWrite = 0x0001,
    modeReadWrite = 0x0002,
    modeCreate = 0x1000,      // create, or truncate an existing file ...
    modeNoTruncate = 0x2000,  // ... unless this is given too
  };
  enum SeekPosition : UINT { begin = 0, current = 1, end = 2 };

  CFile() = default;
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;
  // Closes the file when open; errors are ignored.
  virtual ~CFile();

  // Opens `path` with the OpenFlags in `flags` (files are made with mode
  // 0600). FALSE when it cannot be opened; `error`, when given, then says why.
  virtual BOOL Open(const std::string& path, UINT flags, CFileException* error = nullptr);

  // Reads up to `count` bytes at the current position; fewer only at the end
  // of the file. Throws CFileException when the system reports an error.
  virtual UINT Read(void* buffer, UINT count);

  // Writes all `count` bytes at the current position or throws CFileException.
  // A write (or a Flush) that finds no room, and the first write that
  // succeeds after it, are told to the disk-full reporter (disk_full.h).
  virtual void Write(const void* buffer, UINT count);

  // Moves the position and returns the new one; throws CFileException for a
  // position before the start.
  virtual ULONGLONG Seek(LONGLONG offset, UINT from);
  ULONGLONG SeekToEnd() { return Seek(0, end); }
  void SeekToBegin() { Seek(0, begin); }

  virtual ULONGLONG GetPosition() const;
  virtual ULONGLONG GetLength() const;
  // Cuts or extends the file to `length` bytes.
  virtual void SetLength(ULONGLONG length);

  // Hands written bytes to the disk (fsync); throws CFileException on failure.
  virtual void Flush();

  // Closes the file; throws CFileException when the system reports an error.
  virtual void Close();

  const std::string& GetFilePath() const { return path_; }
  BOOL IsOpen() const { return fd_ >= 0; }

  // The name under which this file's lack of room is reported; its path
  // unless set. Files made by the hundred for one purpose (the cache's)
  // report as their folder, so a full disk costs one report, not one per
  // file.
  void ReportRoomAs(std::string name);

 protected:
  [[noreturn]] void ThrowOsError(int err) const;

 private:
  [[noreturn]] void ThrowWriteError(int err) const;
  const std::string& RoomReportName() const;

  int fd_ = -1;
  std::string path_;
  std::string room_name_;
};
