// The class library's archive: the binary encoding of object images that the
// administration protocol carries and the cache index stores. The encoding
// is fixed by the peers that read it:
//   - integers little-endian: BYTE 1 byte, WORD 2, LONG / DWORD / int / BOOL 4,
//     float 4 and double 8 bytes (IEEE 754);
//   - strings: the length, then the bytes without a terminator; the length is
//     one byte when below 255, else 0xFF and a WORD when below 0xFFFE, else
//     0xFF, the WORD 0xFFFF and a DWORD;
//   - collection counts: a WORD, or 0xFFFF and a DWORD from 0xFFFF up;
//   - dynamic objects (WriteObject / ReadObject): WORD 0 for no object; a
//     class met for the first time as 0xFFFF, its schema (WORD), its name's
//     length (WORD) and the name, then the object's image; a class met before
//     as the WORD 0x8000 | index; an object written before as the WORD index.
//     An index of 0x7FFF or more is written as the WORD 0x7FFF followed by a
//     DWORD (0x80000000 | index for a class, the index for an object).
//     Classes and objects share one index counter, which starts at 1 in each
//     archive.
//
// Reading is bounded: every length and count is checked against the bytes
// that remain before anything is allocated, an image names only classes of
// the registry that may be created by name and are of the kind the reader
// asks for, and nesting is limited. Each violation throws CArchiveException
// and creates nothing. Once an archive has thrown CArchiveException, every
// later read or write throws it again and Close reports it, so code that
// catches the error (as some containers do) can never go on reading out of
// step or send a half-written image as if it were whole.
//
// An archive belongs to the one thread that made it.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/os/exception.h"
#include "platform/classlib/runtime_class.h"
#include "platform/os/win_types.h"

class CFile;

class CArchiveException : public CException {
 public:
  enum Cause {
    none = 0,
    genericException = 1,  // text in a form this side does not read, too deep
    readOnly = 2,          // writing to an archive that loads
    endOfFile = 3,         // the image ends before what it announces
    writeOnly = 4,         // reading from an archive that stores
    badIndex = 5,          // a class or object reference that names nothing
    badClass = 6,          // an unknown class, or one of another kind
    badSchema = 7,         // a class of another version
  };

  explicit CArchiveException(int cause, std::string file_name = "");

  int m_cause;
  std::string m_strFileName;
};

class CArchive {
 public:
  enum Mode : UINT { store = 0, load = 1 };

  // Nesting depth of object images that loading accepts.
  static constexpr int kMaxNesting = 100;

  // An archive that writes to (store) or reads from (load) `file`, which the
  // caller keeps and which must outlive the archive. `buffer_size` bytes are
  // gathered before they go to the file.
  CArchive(CFile* file, UINT mode, UINT buffer_size = 4096);
  CArchive(const CArchive&) = delete;
  CArchive& operator=(const CArchive&) = delete;
  // Drops what is still buffered: a store that an exception cut short never
  // reaches the file half written. Call Close (or Flush) to keep the bytes.
  ~CArchive();

  BOOL IsLoading() const { return mode_ == load; }
  BOOL IsStoring() const { return mode_ == store; }
  CFile* GetFile() const { return file_; }

  // Storing: writes the buffered bytes to the file (the file's own Flush is
  // not called). Loading: nothing.
  void Flush();
  // Flush, then the archive takes no more calls. An archive that has failed
  // throws its CArchiveException again here (and a store then writes
  // nothing more), so a caller that only sees the outermost Serialize still
  // learns of an error that an inner container caught.
  void Close();

  // Loading: the bytes that remain (buffer and file), the bound every length
  // and count is checked against.
  ULONGLONG BytesRemaining() const;
  // Throws endOfFile unless at least `bytes` remain.
  void EnsureRemaining(ULONGLONG bytes);

  // Raw bytes. Read returns fewer than `count` only at the end of the data.
  UINT Read(void* buffer, UINT count);
  void Write(const void* buffer, UINT count);

  // Throws CArchiveException(cause) and records it as the archive's failure
  // (see above). Serialize code uses it for images it refuses.
  [[noreturn]] void Fail(int cause);
  // The recorded failure, CArchiveException::none when there is none.
  int GetFailure() const { return failure_; }

  CArchive& operator<<(char v);
  CArchive& operator<<(BYTE v);
  CArchive& operator<<(short v);
  CArchive& operator<<(WORD v);
  CArchive& operator<<(int v);   // also LONG and BOOL
  CArchive& operator<<(UINT v);  // also DWORD
  CArchive& operator<<(float v);
  CArchive& operator<<(double v);
  CArchive& operator<<(const std::string& v);
  CArchive& operator<<(const char* v);

  CArchive& operator>>(char& v);
  CArchive& operator>>(BYTE& v);
  CArchive& operator>>(short& v);
  CArchive& operator>>(WORD& v);
  CArchive& operator>>(int& v);
  CArchive& operator>>(UINT& v);
  CArchive& operator>>(float& v);
  CArchive& operator>>(double& v);
  CArchive& operator>>(std::string& v);

  // Collection counts. ReadCount also checks that at least one byte per
  // element remains.
  void WriteCount(DWORD count);
  DWORD ReadCount();

  // Writes `object` as a dynamic object (nullptr as "no object"). Throws
  // CArchiveException(badClass) for an object whose class cannot be created
  // by name, since no reader could load it.
  void WriteObject(const CObject* object);

  // Reads a dynamic object of class `expected` or one derived from it
  // (nullptr: any class). A newly created object belongs to the caller; a
  // back-reference returns the object read earlier in this archive, owned by
  // whoever took it then, so the caller must not delete objects it read
  // while later back-references may still come. nullptr for "no object".
  CObject* ReadObject(const CRuntimeClass* expected);

  // As ReadObject, for an owner that keeps what it reads: the object must be
  // new in this archive (a back-reference to a non-null object is refused
  // with badIndex, as are later references to the object returned), so that
  // no object can get two owners. nullptr for "no object".
  std::unique_ptr<CObject> ReadNewObject(const CRuntimeClass* expected);

  // The class tag alone, as WriteObject and ReadObject write and read it.
  // ReadClass returns nullptr and sets *object_tag when the tag is an object
  // reference instead of a class.
  void WriteClass(const CRuntimeClass* cls);
  const CRuntimeClass* ReadClass(const CRuntimeClass* expected = nullptr, UINT* schema = nullptr,
                                 DWORD* object_tag = nullptr);

  // Counts one level of object nesting while loading; code that reads an
  // element's image itself (not through ReadObject) holds one while it does.
  class NestedLoad {
   public:
    explicit NestedLoad(CArchive& ar);
    NestedLoad(const NestedLoad&) = delete;
    NestedLoad& operator=(const NestedLoad&) = delete;
    ~NestedLoad() { --ar_.depth_; }

   private:
    CArchive& ar_;
  };

 private:
  struct LoadEntry {
    const CRuntimeClass* cls;  // a class entry, or nullptr for an object entry
    CObject* object;
    bool referable;
  };

  std::string FileName() const;
  void CheckUsable(UINT mode);
  void CheckLoading();
  void CheckStoring();
  void ReadExact(void* buffer, UINT count);
  template <class T>
  T ReadLittleEndian();
  template <class T>
  void WriteLittleEndian(T v);
  DWORD NextIndex();
  void WriteIndex(DWORD index, DWORD class_flag);
  CObject* ReadObjectEntry(const CRuntimeClass* expected, bool owned);

  CFile* file_;
  UINT mode_;
  std::vector<BYTE> buffer_;
  std::size_t buffer_pos_ = 0;  // next byte to read, or bytes gathered to write
  std::size_t buffer_len_ = 0;  // loading: bytes in the buffer
  bool closed_ = false;
  int failure_ = CArchiveException::none;
  int depth_ = 0;
  DWORD map_count_ = 1;
  std::unordered_map<const void*, DWORD> store_map_;
  std::vector<LoadEntry> load_map_;
};
