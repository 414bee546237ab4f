#include "platform/classlib/archive.h"

#include <cstring>

#include "platform/os/file.h"

namespace {

constexpr WORD kNullTag = 0;
constexpr WORD kNewClassTag = 0xFFFF;
constexpr WORD kClassTag = 0x8000;
constexpr WORD kBigObjectTag = 0x7FFF;
constexpr DWORD kBigClassTag = 0x80000000u;
// The class library refuses longer class names; so do we, before reading one.
constexpr WORD kMaxClassNameLength = 64;

std::string ArchiveErrorText(int cause) {
  switch (cause) {
    case CArchiveException::none:
      return "no archive error";
    case CArchiveException::readOnly:
      return "archive error: writing to an archive that is loading";
    case CArchiveException::endOfFile:
      return "archive error: the data end before the image does";
    case CArchiveException::writeOnly:
      return "archive error: reading from an archive that is storing";
    case CArchiveException::badIndex:
      return "archive error: a reference to an object or class that was not read";
    case CArchiveException::badClass:
      return "archive error: an unknown class or one of another kind";
    case CArchiveException::badSchema:
      return "archive error: a class of another version";
    default:
      return "archive error: data in a form that cannot be read";
  }
}

}  // namespace

CArchiveException::CArchiveException(int cause, std::string file_name)
    : CException(ArchiveErrorText(cause)), m_cause(cause), m_strFileName(std::move(file_name)) {}

CArchive::CArchive(CFile* file, UINT mode, UINT buffer_size)
    : file_(file),
      mode_(mode == load ? load : store),
      buffer_(buffer_size < 16 ? 16 : buffer_size) {
  // Index 0 is "no object".
  if (mode_ == load) load_map_.push_back({nullptr, nullptr, true});
}

CArchive::~CArchive() = default;

std::string CArchive::FileName() const {
  return file_ != nullptr ? file_->GetFilePath() : std::string();
}

[[noreturn]] void CArchive::Fail(int cause) {
  if (failure_ == CArchiveException::none) failure_ = cause;
  throw CArchiveException(cause, FileName());
}

void CArchive::CheckUsable(UINT mode) {
  if (failure_ != CArchiveException::none) throw CArchiveException(failure_, FileName());
  if (closed_) throw CArchiveException(CArchiveException::genericException, FileName());
  if (mode_ != mode) {
    Fail(mode == load ? CArchiveException::writeOnly : CArchiveException::readOnly);
  }
}

void CArchive::CheckLoading() { CheckUsable(load); }
void CArchive::CheckStoring() { CheckUsable(store); }

void CArchive::Flush() {
  if (mode_ != store || closed_) return;
  if (failure_ != CArchiveException::none) throw CArchiveException(failure_, FileName());
  if (buffer_pos_ == 0) return;
  std::size_t n = buffer_pos_;
  buffer_pos_ = 0;
  file_->Write(buffer_.data(), static_cast<UINT>(n));
}

void CArchive::Close() {
  if (closed_) return;
  if (failure_ != CArchiveException::none) {
    // A failed store keeps its partial image from the file.
    closed_ = true;
    throw CArchiveException(failure_, FileName());
  }
  Flush();
  closed_ = true;
}

ULONGLONG CArchive::BytesRemaining() const {
  if (mode_ != load) return 0;
  ULONGLONG length = file_->GetLength();
  ULONGLONG position = file_->GetPosition();
  return (buffer_len_ - buffer_pos_) + (length > position ? length - position : 0);
}

void CArchive::EnsureRemaining(ULONGLONG bytes) {
  CheckLoading();
  if (bytes > BytesRemaining()) Fail(CArchiveException::endOfFile);
}

UINT CArchive::Read(void* buffer, UINT count) {
  CheckLoading();
  auto* out = static_cast<BYTE*>(buffer);
  UINT done = 0;
  while (done < count) {
    if (buffer_pos_ == buffer_len_) {
      UINT want = count - done;
      if (want >= buffer_.size()) {
        // Large blocks go straight to the caller's memory.
        UINT n = file_->Read(out + done, want);
        done += n;
        break;
      }
      buffer_pos_ = 0;
      buffer_len_ = file_->Read(buffer_.data(), static_cast<UINT>(buffer_.size()));
      if (buffer_len_ == 0) break;
    }
    std::size_t n = std::min<std::size_t>(count - done, buffer_len_ - buffer_pos_);
    std::memcpy(out + done, buffer_.data() + buffer_pos_, n);
    buffer_pos_ += n;
    done += static_cast<UINT>(n);
  }
  return done;
}

void CArchive::ReadExact(void* buffer, UINT count) {
  if (Read(buffer, count) != count) Fail(CArchiveException::endOfFile);
}

void CArchive::Write(const void* buffer, UINT count) {
  CheckStoring();
  if (count == 0) return;
  if (buffer_pos_ + count > buffer_.size()) {
    Flush();
    if (count >= buffer_.size()) {
      file_->Write(buffer, count);
      return;
    }
  }
  std::memcpy(buffer_.data() + buffer_pos_, buffer, count);
  buffer_pos_ += count;
}

template <class T>
T CArchive::ReadLittleEndian() {
  BYTE bytes[sizeof(T)];
  ReadExact(bytes, sizeof(T));
  std::uint64_t v = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) v = (v << 8) | bytes[i];
  if constexpr (sizeof(T) == 1) {
    return static_cast<T>(static_cast<std::uint8_t>(v));
  } else if constexpr (sizeof(T) == 2) {
    return static_cast<T>(static_cast<std::uint16_t>(v));
  } else if constexpr (sizeof(T) == 4) {
    return static_cast<T>(static_cast<std::uint32_t>(v));
  } else {
    return static_cast<T>(v);
  }
}

template <class T>
void CArchive::WriteLittleEndian(T v) {
  BYTE bytes[sizeof(T)];
  auto u = static_cast<std::uint64_t>(v);
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<BYTE>(u >> (8 * i));
  Write(bytes, sizeof(T));
}

CArchive& CArchive::operator<<(char v) {
  WriteLittleEndian<BYTE>(static_cast<BYTE>(v));
  return *this;
}
CArchive& CArchive::operator<<(BYTE v) {
  WriteLittleEndian<BYTE>(v);
  return *this;
}
CArchive& CArchive::operator<<(short v) {
  WriteLittleEndian<WORD>(static_cast<WORD>(v));
  return *this;
}
CArchive& CArchive::operator<<(WORD v) {
  WriteLittleEndian<WORD>(v);
  return *this;
}
CArchive& CArchive::operator<<(int v) {
  WriteLittleEndian<DWORD>(static_cast<DWORD>(v));
  return *this;
}
CArchive& CArchive::operator<<(UINT v) {
  WriteLittleEndian<DWORD>(v);
  return *this;
}

CArchive& CArchive::operator<<(float v) {
  std::uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  WriteLittleEndian<DWORD>(bits);
  return *this;
}

CArchive& CArchive::operator<<(double v) {
  std::uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  WriteLittleEndian<std::uint64_t>(bits);
  return *this;
}

CArchive& CArchive::operator<<(const std::string& v) {
  CheckStoring();
  std::size_t n = v.size();
  if (n < 0xFF) {
    *this << static_cast<BYTE>(n);
  } else if (n < 0xFFFE) {
    *this << static_cast<BYTE>(0xFF) << static_cast<WORD>(n);
  } else if (n < 0xFFFFFFFFu) {
    *this << static_cast<BYTE>(0xFF) << static_cast<WORD>(0xFFFF) << static_cast<DWORD>(n);
  } else {
    Fail(CArchiveException::genericException);
  }
  Write(v.data(), static_cast<UINT>(n));
  return *this;
}

CArchive& CArchive::operator<<(const char* v) {
  return *this << std::string(v != nullptr ? v : "");
}

CArchive& CArchive::operator>>(char& v) {
  v = static_cast<char>(ReadLittleEndian<BYTE>());
  return *this;
}
CArchive& CArchive::operator>>(BYTE& v) {
  v = ReadLittleEndian<BYTE>();
  return *this;
}
CArchive& CArchive::operator>>(short& v) {
  v = static_cast<short>(ReadLittleEndian<WORD>());
  return *this;
}
CArchive& CArchive::operator>>(WORD& v) {
  v = ReadLittleEndian<WORD>();
  return *this;
}
CArchive& CArchive::operator>>(int& v) {
  v = static_cast<int>(ReadLittleEndian<DWORD>());
  return *this;
}
CArchive& CArchive::operator>>(UINT& v) {
  v = ReadLittleEndian<DWORD>();
  return *this;
}

CArchive& CArchive::operator>>(float& v) {
  std::uint32_t bits = ReadLittleEndian<DWORD>();
  std::memcpy(&v, &bits, sizeof v);
  return *this;
}

CArchive& CArchive::operator>>(double& v) {
  std::uint64_t bits = ReadLittleEndian<std::uint64_t>();
  std::memcpy(&v, &bits, sizeof v);
  return *this;
}

CArchive& CArchive::operator>>(std::string& v) {
  DWORD length = ReadLittleEndian<BYTE>();
  if (length == 0xFF) {
    length = ReadLittleEndian<WORD>();
    // 0xFFFE announces wide-character text, which no peer of ours writes.
    if (length == 0xFFFE) Fail(CArchiveException::genericException);
    if (length == 0xFFFF) length = ReadLittleEndian<DWORD>();
  }
  EnsureRemaining(length);
  std::string text(length, '\0');
  ReadExact(text.data(), length);
  v = std::move(text);
  return *this;
}

void CArchive::WriteCount(DWORD count) {
  if (count < 0xFFFF) {
    *this << static_cast<WORD>(count);
  } else {
    *this << static_cast<WORD>(0xFFFF) << count;
  }
}

DWORD CArchive::ReadCount() {
  DWORD count = ReadLittleEndian<WORD>();
  if (count == 0xFFFF) count = ReadLittleEndian<DWORD>();
  EnsureRemaining(count);
  return count;
}

DWORD CArchive::NextIndex() {
  // Above this the DWORD form could no longer tell classes from objects.
  if (map_count_ >= kBigClassTag - 1) Fail(CArchiveException::badIndex);
  return map_count_++;
}

void CArchive::WriteIndex(DWORD index, DWORD class_flag) {
  if (index < kBigObjectTag) {
    *this << static_cast<WORD>((class_flag != 0 ? kClassTag : 0) | index);
  } else {
    *this << kBigObjectTag << (class_flag | index);
  }
}

void CArchive::WriteClass(const CRuntimeClass* cls) {
  CheckStoring();
  if (!cls->IsCreatable()) Fail(CArchiveException::badClass);
  auto it = store_map_.find(cls);
  if (it != store_map_.end()) {
    WriteIndex(it->second, kBigClassTag);
    return;
  }
  std::size_t name_length = std::strlen(cls->m_lpszClassName);
  *this << kNewClassTag << static_cast<WORD>(cls->m_wSchema) << static_cast<WORD>(name_length);
  Write(cls->m_lpszClassName, static_cast<UINT>(name_length));
  store_map_[cls] = NextIndex();
}

void CArchive::WriteObject(const CObject* object) {
  CheckStoring();
  if (object == nullptr) {
    *this << kNullTag;
    return;
  }
  auto it = store_map_.find(object);
  if (it != store_map_.end()) {
    WriteIndex(it->second, 0);
    return;
  }
  WriteClass(object->GetRuntimeClass());
  store_map_[object] = NextIndex();
  // Storing reads the object only; Serialize is one function for both ways.
  const_cast<CObject*>(object)->Serialize(*this);
}

const CRuntimeClass* CArchive::ReadClass(const CRuntimeClass* expected, UINT* schema,
                                         DWORD* object_tag) {
  WORD tag = ReadLittleEndian<WORD>();
  DWORD ob_tag;
  if (tag == kBigObjectTag) {
    ob_tag = ReadLittleEndian<DWORD>();
  } else {
    ob_tag = (static_cast<DWORD>(tag & kClassTag) << 16) | (tag & ~kClassTag);
  }
  if (!(ob_tag & kBigClassTag)) {
    // An object reference where only a class may stand.
    if (object_tag == nullptr) Fail(CArchiveException::badClass);
    *object_tag = ob_tag;
    return nullptr;
  }

  const CRuntimeClass* cls;
  UINT read_schema;
  if (tag == kNewClassTag) {
    read_schema = ReadLittleEndian<WORD>();
    WORD name_length = ReadLittleEndian<WORD>();
    if (name_length > kMaxClassNameLength) Fail(CArchiveException::badClass);
    EnsureRemaining(name_length);
    std::string name(name_length, '\0');
    ReadExact(name.data(), name_length);
    cls = FindRuntimeClass(name);
    if (cls == nullptr || !cls->IsCreatable()) Fail(CArchiveException::badClass);
    if (cls->m_wSchema != read_schema) Fail(CArchiveException::badSchema);
    NextIndex();
    load_map_.push_back({cls, nullptr, false});
  } else {
    DWORD index = ob_tag & ~kBigClassTag;
    if (index == 0 || index >= load_map_.size() || load_map_[index].cls == nullptr) {
      Fail(CArchiveException::badIndex);
    }
    cls = load_map_[index].cls;
    read_schema = cls->m_wSchema;
  }
  if (expected != nullptr && !cls->IsDerivedFrom(expected)) Fail(CArchiveException::badClass);
  if (schema != nullptr) *schema = read_schema;
  return cls;
}

CArchive::NestedLoad::NestedLoad(CArchive& ar) : ar_(ar) {
  if (ar_.depth_ >= kMaxNesting) ar_.Fail(CArchiveException::genericException);
  ++ar_.depth_;
}

CObject* CArchive::ReadObjectEntry(const CRuntimeClass* expected, bool owned) {
  CheckLoading();
  DWORD ob_tag = 0;
  const CRuntimeClass* cls = ReadClass(expected, nullptr, &ob_tag);
  if (cls == nullptr) {
    if (ob_tag >= load_map_.size() || load_map_[ob_tag].cls != nullptr) {
      Fail(CArchiveException::badIndex);
    }
    LoadEntry& entry = load_map_[ob_tag];
    if (entry.object == nullptr) return nullptr;
    if (!entry.referable || owned) Fail(CArchiveException::badIndex);
    if (expected != nullptr && !entry.object->IsKindOf(expected)) Fail(CArchiveException::badClass);
    return entry.object;
  }
  NestedLoad nested(*this);
  std::unique_ptr<CObject> object = cls->CreateObject();
  std::size_t slot = load_map_.size();
  NextIndex();
  load_map_.push_back({nullptr, object.get(), !owned});
  try {
    object->Serialize(*this);
  } catch (...) {
    // The object goes with the exception; nothing may refer to it later.
    load_map_[slot].referable = false;
    throw;
  }
  return object.release();
}

CObject* CArchive::ReadObject(const CRuntimeClass* expected) {
  return ReadObjectEntry(expected, false);
}

std::unique_ptr<CObject> CArchive::ReadNewObject(const CRuntimeClass* expected) {
  return std::unique_ptr<CObject>(ReadObjectEntry(expected, true));
}
