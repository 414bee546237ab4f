#include "platform/dbase/dbase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "platform/os/disk_full.h"

namespace {

constexpr unsigned char kVersion = 0x03;
constexpr unsigned char kLanguage1252 = 0x03;
constexpr unsigned char kHeaderEnd = 0x0D;
constexpr unsigned char kEndOfData = 0x1A;
constexpr char kLive = ' ';
constexpr char kDeleted = '*';
constexpr int kFileHeader = 32;
constexpr int kDescriptor = 32;
constexpr int kMaxNameLength = 10;

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

void PutU16(unsigned char* p, unsigned v) {
  p[0] = static_cast<unsigned char>(v & 0xFF);
  p[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
}
void PutU32(unsigned char* p, unsigned long v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}
unsigned GetU16(const unsigned char* p) { return p[0] | (static_cast<unsigned>(p[1]) << 8); }
unsigned long GetU32(const unsigned char* p) {
  unsigned long v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Whole-buffer reads and writes at an offset (pread or pwrite repeated
// until the whole buffer is done); false on an error or (for a read) a file
// that ends first.
template <typename Byte, typename Call>
bool WholeAt(Call call, int fd, Byte* p, std::size_t size, off_t offset) {
  while (size > 0) {
    ssize_t n = call(fd, p, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += n;
  }
  return true;
}
bool ReadAt(int fd, void* buffer, std::size_t size, off_t offset) {
  return WholeAt(::pread, fd, static_cast<char*>(buffer), size, offset);
}
bool WriteAt(int fd, const void* buffer, std::size_t size, off_t offset) {
  return WholeAt(::pwrite, fd, static_cast<const char*>(buffer), size, offset);
}

void TodayInHeader(unsigned char* header) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  header[1] = static_cast<unsigned char>(std::clamp(local.tm_year, 0, 255));
  header[2] = static_cast<unsigned char>(local.tm_mon + 1);
  header[3] = static_cast<unsigned char>(local.tm_mday);
}

bool ValidFieldName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameLength) return false;
  if (!(name[0] >= 'A' && name[0] <= 'Z')) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The integer part of a numeric field's text; 0 for blanks or asterisks.
long ParseLong(const char* p, int len) {
  int i = 0;
  while (i < len && p[i] == ' ') ++i;
  bool negative = false;
  if (i < len && (p[i] == '-' || p[i] == '+')) {
    negative = p[i] == '-';
    ++i;
  }
  // A field wider than a long's digits (a foreign table) saturates.
  constexpr unsigned long long kMax = static_cast<unsigned long long>(LONG_MAX);
  unsigned long long v = 0;
  for (; i < len && p[i] >= '0' && p[i] <= '9'; ++i)
    v = std::min(kMax, v * 10 + static_cast<unsigned>(p[i] - '0'));
  long out = static_cast<long>(v);
  return negative ? -out : out;
}

}  // namespace

struct FIELD4 {
  DATA4* data = nullptr;
  std::string name;
  char type = 'C';
  int len = 0;
  int dec = 0;
  int offset = 0;  // in the record, after the deletion flag
};

struct TAG4 {
  struct Entry {
    long long number;
    std::string text;
    long rec_no;
  };
  DATA4* data = nullptr;
  std::string name;
  const FIELD4* key = nullptr;
  std::vector<Entry> entries;  // ascending by key, then record number

  bool Less(const Entry& a, const Entry& b) const {
    if (key->type == 'N') {
      if (a.number != b.number) return a.number < b.number;
    } else if (a.text != b.text) {
      return a.text < b.text;
    }
    return a.rec_no < b.rec_no;
  }
  Entry KeyOf(const char* record, long rec_no) const {
    const char* p = record + 1 + key->offset;
    if (key->type == 'N') return Entry{ParseLong(p, key->len), {}, rec_no};
    return Entry{0, std::string(p, static_cast<std::size_t>(key->len)), rec_no};
  }
  void Insert(const Entry& e) {
    auto at = std::upper_bound(entries.begin(), entries.end(), e,
                               [this](const Entry& a, const Entry& b) { return Less(a, b); });
    entries.insert(at, e);
  }
  void Sort() {
    auto less = [this](const Entry& a, const Entry& b) { return Less(a, b); };
    // Keys that grow with the record number (the history's IDs) come in
    // order already.
    if (!std::is_sorted(entries.begin(), entries.end(), less))
      std::sort(entries.begin(), entries.end(), less);
  }
};

struct DATA4 {
  CODE4* code = nullptr;
  std::string path;
  int fd = -1;
  std::vector<unsigned char> header;  // the whole header, descriptors and 0x0D included
  int rec_width = 0;
  long count = 0;
  std::vector<std::unique_ptr<FIELD4>> fields;
  std::vector<std::unique_ptr<TAG4>> tags;
  TAG4* selected = nullptr;

  std::vector<char> record;  // the current or new record
  long rec_no = 0;           // current record, 0 when none
  std::size_t tag_pos = 0;   // its place in the selected tag
  bool changed = false;
  bool appending = false;
  bool batching = false;
  long batch_first = 0;       // the first record of the pending batch
  std::vector<char> pending;  // its records, in order
  // Records flagged deleted: counted when the tags are built, by d4delete
  // and by a rewrite, so that a pack with nothing to remove leaves the file
  // alone (a trim packs after every zap).
  long deleted = 0;

  int HeaderLength() const { return static_cast<int>(header.size()); }
  off_t RecordOffset(long n) const {
    return static_cast<off_t>(HeaderLength()) + static_cast<off_t>(n - 1) * rec_width;
  }
};

namespace {

int Fail(CODE4* code, int error, int os_error, std::string text) {
  if (code != nullptr) {
    code->errorCode = error;
    code->osError = os_error;
    if (os_error != 0) text += std::string(": ") + std::strerror(os_error);
    code->errorText = std::move(text);
  }
  return error;
}
// A write of the table that found no room is told to the disk-full
// reporter, and so is the next one that succeeds (Written).
int Fail(DATA4* data, int error, int os_error, const std::string& what) {
  if (error == e4write) trovane::platform::NoteWriteFailed(data->path, os_error);
  return Fail(data->code, error, os_error, what + " " + data->path);
}
void Written(DATA4* data) { trovane::platform::NoteWriteSucceeded(data->path); }

// The header's count (and date) of the table's current record count.
bool WriteCount(DATA4* data) {
  TodayInHeader(data->header.data());
  PutU32(data->header.data() + 4, static_cast<unsigned long>(data->count));
  return WriteAt(data->fd, data->header.data() + 1, 7, 1);
}

// Records read per call where a whole table is read: a table of some
// megabytes is then a few dozen reads, not one per record.
constexpr long kReadBatch = 1024;

bool ReadRecord(DATA4* data, long n, std::vector<char>& out) {
  out.resize(static_cast<std::size_t>(data->rec_width));
  return ReadAt(data->fd, out.data(), out.size(), data->RecordOffset(n));
}

int BuildTags(DATA4* data) {
  for (auto& tag : data->tags) tag->entries.clear();
  data->deleted = 0;
  if (data->count == 0) return r4success;
  for (auto& tag : data->tags) tag->entries.reserve(static_cast<std::size_t>(data->count));
  std::vector<char> buffer;
  for (long first = 1; first <= data->count; first += kReadBatch) {
    long n = std::min(kReadBatch, data->count - first + 1);
    buffer.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(data->rec_width));
    if (!ReadAt(data->fd, buffer.data(), buffer.size(), data->RecordOffset(first)))
      return Fail(data, e4read, errno, "Cannot read the records of");
    for (long i = 0; i < n; ++i) {
      const char* rec = buffer.data() + static_cast<std::size_t>(i) * data->rec_width;
      if (rec[0] == kDeleted) ++data->deleted;
      for (auto& tag : data->tags) tag->entries.push_back(tag->KeyOf(rec, first + i));
    }
  }
  for (auto& tag : data->tags) tag->Sort();
  return r4success;
}

int AddTags(DATA4* data, const TAG4INFO* tags) {
  for (const TAG4INFO* t = tags; t != nullptr && t->name != nullptr; ++t) {
    if ((t->filter != nullptr && *t->filter != '\0') || t->unique != 0 || t->descending != 0)
      return Fail(data, e4parm, 0, "Unsupported tag options for " + std::string(t->name) + " in");
    FIELD4* key = d4field(data, t->expression != nullptr ? t->expression : "");
    if (key == nullptr || Upper(t->name).empty())
      return Fail(data, e4tagName, 0, "Tag " + std::string(t->name) + " names no field of");
    auto tag = std::make_unique<TAG4>();
    tag->data = data;
    tag->name = Upper(t->name);
    tag->key = key;
    data->tags.push_back(std::move(tag));
  }
  return r4success;
}

// Writes the current record back when a field of it was assigned.
int WriteChanged(DATA4* data) {
  if (!data->changed || data->appending || data->rec_no == 0) return r4success;
  std::vector<char> old;
  if (!ReadRecord(data, data->rec_no, old))
    return Fail(data, e4read, errno, "Cannot read a record of");
  if (!WriteAt(data->fd, data->record.data(), data->record.size(),
               data->RecordOffset(data->rec_no)))
    return Fail(data, e4write, errno, "Cannot write a record of");
  data->changed = false;
  for (auto& tag : data->tags) {
    TAG4::Entry before = tag->KeyOf(old.data(), data->rec_no);
    TAG4::Entry after = tag->KeyOf(data->record.data(), data->rec_no);
    if (!tag->Less(before, after) && !tag->Less(after, before)) continue;
    auto& entries = tag->entries;
    entries.erase(std::remove_if(entries.begin(), entries.end(),
                                 [&](const TAG4::Entry& e) { return e.rec_no == data->rec_no; }),
                  entries.end());
    tag->Insert(after);
  }
  return r4success;
}

void Unposition(DATA4* data) {
  data->rec_no = 0;
  data->tag_pos = 0;
  data->appending = false;
  data->changed = false;
}

// Positions on the record at `pos` of the current order (record numbers
// start at 1; tag places at 0).
int PositionAt(DATA4* data, long pos) {
  long rec_no = pos;
  if (data->selected != nullptr) {
    data->tag_pos = static_cast<std::size_t>(pos);
    rec_no = data->selected->entries[data->tag_pos].rec_no;
  }
  if (!ReadRecord(data, rec_no, data->record)) {
    Unposition(data);
    return Fail(data, e4read, errno, "Cannot read a record of");
  }
  data->rec_no = rec_no;
  data->appending = false;
  data->changed = false;
  return r4success;
}

long OrderSize(DATA4* data) {
  return data->selected != nullptr ? static_cast<long>(data->selected->entries.size())
                                   : data->count;
}

DATA4* OpenFile(CODE4* code, const std::string& path, const TAG4INFO* tags) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    Fail(code, e4open, errno, "Cannot open the table " + path);
    return nullptr;
  }
  auto data = std::make_unique<DATA4>();
  data->code = code;
  data->path = path;
  data->fd = fd;
  auto bad = [&](const std::string& why, int os_error = 0) -> DATA4* {
    Fail(code, e4data, os_error, "The file " + path + " " + why);
    ::close(data->fd);
    data->fd = -1;
    return nullptr;
  };

  unsigned char head[kFileHeader];
  if (!ReadAt(fd, head, sizeof(head), 0)) return bad("is too short for a dBASE header");
  if (head[0] != kVersion) return bad("is not a dBASE III table");
  unsigned header_len = GetU16(head + 8);
  int rec_width = static_cast<int>(GetU16(head + 10));
  if (header_len < kFileHeader + 1 || rec_width < 2) return bad("has a damaged header");
  data->header.resize(header_len);
  if (!ReadAt(fd, data->header.data(), header_len, 0)) return bad("is cut short in its header");

  int offset = 0;
  for (unsigned at = kFileHeader; at < header_len && data->header[at] != kHeaderEnd;
       at += kDescriptor) {
    if (at + kDescriptor > header_len) return bad("has a damaged field list");
    const unsigned char* d = data->header.data() + at;
    auto field = std::make_unique<FIELD4>();
    field->data = data.get();
    field->name.assign(reinterpret_cast<const char*>(d), strnlen(reinterpret_cast<const char*>(d), 11));
    field->type = static_cast<char>(d[11]);
    field->len = d[16];
    field->dec = d[17];
    field->offset = offset;
    if (field->len == 0) return bad("has a field of width 0");
    offset += field->len;
    data->fields.push_back(std::move(field));
  }
  if (data->fields.empty()) return bad("has no fields");
  {
    // The header ends with the field list's terminator (some writers add
    // one pad byte): any other length puts the first record where no
    // reader of the file looks for it.
    const unsigned end = kFileHeader + static_cast<unsigned>(data->fields.size()) * kDescriptor;
    if (end >= header_len || data->header[end] != kHeaderEnd ||
        (header_len != end + 1 && !(header_len == end + 2 && data->header[end + 1] == 0)))
      return bad("has a damaged header: its length (" + std::to_string(header_len) +
                 " bytes) does not match its " + std::to_string(data->fields.size()) +
                 " field descriptors");
  }
  if (offset + 1 != rec_width) return bad("has a record width that its fields do not add up to");
  data->rec_width = rec_width;

  struct stat st {};
  if (::fstat(fd, &st) != 0) return bad("cannot be examined", errno);
  off_t body = st.st_size - static_cast<off_t>(header_len);
  if (body < 0) return bad("is cut short in its header");
  long whole = static_cast<long>(body / rec_width);
  off_t rest = body % rec_width;
  unsigned char last = 0;
  if (rest == 1 && !ReadAt(fd, &last, 1, st.st_size - 1)) return bad("cannot be read", errno);
  // The file's length is the truth: a header count behind it (killed after
  // the record went out) or ahead of it (a file cut short) is set to the
  // whole records there are, and a partial record is dropped. Records the
  // count does not cover yet are the table's only when their flag was
  // written, the last step of an append; the first one without it (an end
  // marker there) ends the table, as it ends it for every other reader.
  code->repairText.clear();
  const unsigned long header_count = GetU32(head + 4);
  bool unflagged = false;
  // A count ahead of the length says nothing of where the last append
  // stopped: then every record is looked at.
  const long counted = static_cast<long>(header_count);
  for (long n = counted > whole ? 1 : counted + 1; n <= whole; ++n) {
    char flag = 0;
    if (!ReadAt(fd, &flag, 1, data->RecordOffset(n))) return bad("cannot be read", errno);
    if (flag != kLive && flag != kDeleted) {
      whole = n - 1;
      unflagged = true;
      break;
    }
  }
  data->count = whole;
  if (unflagged || static_cast<long>(header_count) != whole || rest != 1 || last != kEndOfData) {
    off_t end = data->RecordOffset(whole + 1);
    if (::ftruncate(fd, end) != 0 || !WriteAt(fd, &kEndOfData, 1, end) || !WriteCount(data.get()))
      return bad("cannot be repaired", errno);
    code->repairText = "The table " + path + " said it held " + std::to_string(header_count) +
                       " records where its length holds " + std::to_string(whole) +
                       (unflagged || rest > 1 || (rest == 1 && last != kEndOfData)
                            ? " and a partial record"
                            : "") +
                       "; it was set to the " + std::to_string(whole) + " whole records";
  }

  if (AddTags(data.get(), tags) != r4success || BuildTags(data.get()) != r4success) {
    ::close(data->fd);
    return nullptr;
  }
  data->record.assign(static_cast<std::size_t>(rec_width), ' ');
  DATA4* raw = data.release();
  code->tables.push_back(raw);
  return raw;
}

// Writes the table anew, with the records that `keep` accepts, beside the
// old one and renames it into place.
template <class Keep>
int Rewrite(DATA4* data, Keep keep) {
  if (int r = WriteChanged(data); r != r4success) return r;
  std::string temp = data->path + ".new";
  struct stat st {};
  mode_t mode = ::fstat(data->fd, &st) == 0 ? (st.st_mode & 07777) : 0600;
  int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0) return Fail(data, e4write, errno, "Cannot write a new copy of");
  auto failed = [&](int error, int os_error) {
    ::close(out);
    ::unlink(temp.c_str());
    return Fail(data, error, os_error, "Cannot write a new copy of");
  };

  // The kept records' keys are taken on the way: the new file's tags are
  // built from what passes through here, not from a second read of it.
  std::vector<std::vector<TAG4::Entry>> entries(data->tags.size());
  std::vector<char> body;
  std::vector<char> buffer;
  std::vector<char> rec(static_cast<std::size_t>(data->rec_width));
  const std::size_t width = static_cast<std::size_t>(data->rec_width);
  long kept = 0;
  long deleted = 0;
  off_t at = data->HeaderLength();
  for (long first = 1; first <= data->count; first += kReadBatch) {
    const long n = std::min(kReadBatch, data->count - first + 1);
    buffer.resize(static_cast<std::size_t>(n) * width);
    if (!ReadAt(data->fd, buffer.data(), buffer.size(), data->RecordOffset(first)))
      return failed(e4read, errno);
    for (long i = 0; i < n; ++i) {
      const char* from = buffer.data() + static_cast<std::size_t>(i) * width;
      std::memcpy(rec.data(), from, width);
      if (!keep(first + i, rec)) continue;
      body.insert(body.end(), from, from + width);
      ++kept;
      if (from[0] == kDeleted) ++deleted;
      for (std::size_t t = 0; t < data->tags.size(); ++t)
        entries[t].push_back(data->tags[t]->KeyOf(from, kept));
    }
    if (body.size() >= (1u << 20)) {
      if (!WriteAt(out, body.data(), body.size(), at)) return failed(e4write, errno);
      at += static_cast<off_t>(body.size());
      body.clear();
    }
  }
  body.push_back(static_cast<char>(kEndOfData));
  if (!WriteAt(out, body.data(), body.size(), at)) return failed(e4write, errno);
  std::vector<unsigned char> header = data->header;
  TodayInHeader(header.data());
  PutU32(header.data() + 4, static_cast<unsigned long>(kept));
  if (!WriteAt(out, header.data(), header.size(), 0) || ::fsync(out) != 0)
    return failed(e4write, errno);
  ::close(out);
  if (::rename(temp.c_str(), data->path.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return Fail(data, e4write, e, "Cannot replace");
  }
  int fd = ::open(data->path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail(data, e4open, errno, "Cannot open the new copy of");
  ::close(data->fd);
  data->fd = fd;
  data->header = std::move(header);
  data->count = kept;
  data->deleted = deleted;
  for (std::size_t t = 0; t < data->tags.size(); ++t) {
    data->tags[t]->entries = std::move(entries[t]);
    data->tags[t]->Sort();
  }
  Unposition(data);
  Written(data);
  return r4success;
}

}  // namespace

int code4init(CODE4* code) {
  if (code == nullptr) return e4parm;
  code->safety = 1;
  code->errorCode = 0;
  code->osError = 0;
  code->errorText.clear();
  code->initialised = true;
  return r4success;
}

int code4initUndo(CODE4* code) {
  if (code == nullptr) return e4parm;
  while (!code->tables.empty()) d4close(code->tables.back());
  code->initialised = false;
  return r4success;
}

DATA4* d4open(CODE4* code, const char* name, const TAG4INFO* tags) {
  if (code == nullptr || !code->initialised || name == nullptr) return nullptr;
  code->errorCode = 0;
  return OpenFile(code, name, tags);
}

DATA4* d4create(CODE4* code, const char* name, const FIELD4INFO* fields, const TAG4INFO* tags) {
  if (code == nullptr || !code->initialised || name == nullptr || fields == nullptr) return nullptr;
  code->errorCode = 0;
  std::string path = name;
  std::vector<unsigned char> header(kFileHeader);
  int width = 1;
  std::vector<std::string> names;
  for (const FIELD4INFO* f = fields; f->name != nullptr; ++f) {
    std::string field_name = Upper(f->name);
    if (!ValidFieldName(field_name) ||
        std::find(names.begin(), names.end(), field_name) != names.end()) {
      Fail(code, e4fieldName, 0, "Bad field name " + field_name + " for " + path);
      return nullptr;
    }
    bool fits = (f->type == r4str && f->len >= 1 && f->len <= 254 && f->dec == 0) ||
                (f->type == r4num && f->len >= 1 && f->len <= 20 &&
                 (f->dec == 0 || f->dec + 2 <= f->len));
    if (!fits) {
      Fail(code, e4parm, 0, "Bad type or width of field " + field_name + " for " + path);
      return nullptr;
    }
    names.push_back(field_name);
    unsigned char d[kDescriptor] = {};
    std::memcpy(d, field_name.data(), field_name.size());
    d[11] = static_cast<unsigned char>(f->type);
    d[16] = static_cast<unsigned char>(f->len);
    d[17] = static_cast<unsigned char>(f->dec);
    header.insert(header.end(), d, d + kDescriptor);
    width += f->len;
  }
  if (names.empty() || width > 65535) {
    Fail(code, e4parm, 0, "No fields, or records too wide, for " + path);
    return nullptr;
  }
  header.push_back(kHeaderEnd);
  header[0] = kVersion;
  TodayInHeader(header.data());
  PutU32(header.data() + 4, 0);
  PutU16(header.data() + 8, static_cast<unsigned>(header.size()));
  PutU16(header.data() + 10, static_cast<unsigned>(width));
  header[28] = 0;  // no production index: the tags live in memory
  header[29] = kLanguage1252;
  header.push_back(kEndOfData);

  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (code->safety != 0 ? O_EXCL : O_TRUNC);
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) {
    Fail(code, e4create, errno, "Cannot create the table " + path);
    return nullptr;
  }
  bool written = WriteAt(fd, header.data(), header.size(), 0) && ::fsync(fd) == 0;
  int e = errno;
  ::close(fd);
  if (!written) {
    ::unlink(path.c_str());
    Fail(code, e4write, e, "Cannot write the new table " + path);
    return nullptr;
  }
  DATA4* data = OpenFile(code, path, tags);
  if (data == nullptr) ::unlink(path.c_str());  // the file we just made, unusable
  return data;
}

int d4close(DATA4* data) {
  if (data == nullptr) return e4parm;
  int r = d4batchEnd(data);
  if (r == r4success) r = WriteChanged(data);
  if (data->fd >= 0) {
    if (::fsync(data->fd) != 0 && r == r4success) r = Fail(data, e4write, errno, "Cannot flush");
    ::close(data->fd);
  }
  auto& tables = data->code->tables;
  tables.erase(std::remove(tables.begin(), tables.end(), data), tables.end());
  delete data;
  return r;
}

FIELD4* d4field(DATA4* data, const char* name) {
  if (data == nullptr || name == nullptr) return nullptr;
  std::string wanted = Upper(name);
  for (auto& f : data->fields)
    if (Upper(f->name) == wanted) return f.get();
  return nullptr;
}

TAG4* d4tag(DATA4* data, const char* name) {
  if (data == nullptr || name == nullptr) return nullptr;
  std::string wanted = Upper(name);
  for (auto& t : data->tags)
    if (t->name == wanted) return t.get();
  return nullptr;
}

void d4tagSelect(DATA4* data, TAG4* tag) {
  if (data == nullptr) return;
  WriteChanged(data);
  data->selected = tag;
  Unposition(data);
}

int d4top(DATA4* data) {
  if (data == nullptr) return e4parm;
  if (int r = d4batchEnd(data); r != r4success) return r;
  if (int r = WriteChanged(data); r != r4success) return r;
  if (OrderSize(data) == 0) {
    Unposition(data);
    return r4eof;
  }
  return PositionAt(data, data->selected != nullptr ? 0 : 1);
}

int d4bottom(DATA4* data) {
  if (data == nullptr) return e4parm;
  if (int r = d4batchEnd(data); r != r4success) return r;
  if (int r = WriteChanged(data); r != r4success) return r;
  long size = OrderSize(data);
  if (size == 0) {
    Unposition(data);
    return r4eof;
  }
  return PositionAt(data, data->selected != nullptr ? size - 1 : size);
}

int d4skip(DATA4* data, long n) {
  if (data == nullptr) return e4parm;
  if (data->rec_no == 0) return r4eof;
  if (int r = WriteChanged(data); r != r4success) return r;
  long size = OrderSize(data);
  long first = data->selected != nullptr ? 0 : 1;
  long here = data->selected != nullptr ? static_cast<long>(data->tag_pos) : data->rec_no;
  long target = here + n;
  if (target >= first + size) {
    Unposition(data);
    return r4eof;
  }
  if (target < first) {
    int r = PositionAt(data, first);
    return r == r4success ? r4bof : r;
  }
  return PositionAt(data, target);
}

long d4recNo(DATA4* data) { return data != nullptr ? data->rec_no : 0; }

int d4delete(DATA4* data) {
  if (data == nullptr || data->rec_no == 0 || data->appending) return e4parm;
  if (data->record[0] != kDeleted) ++data->deleted;
  data->record[0] = kDeleted;
  data->changed = true;
  return WriteChanged(data);
}

int d4recWidth(DATA4* data) { return data != nullptr ? data->rec_width : 0; }
long d4recCount(DATA4* data) { return data != nullptr ? data->count : 0; }

namespace {

// Writes `records` (whole records) as records `first` on, after the last
// one. The end marker that stands at `first`'s flag byte is overwritten
// last, with a write of that one byte, so that up to then every reader
// ends the table where it ended before: a write that a kill cuts (the
// kernel stops a write to a file between pages) leaves the old table, its
// marker, and bytes after it that no reader looks at and the next open
// cuts off. The header's count follows (WriteCount), for readers that
// trust it.
int WriteAfterEnd(DATA4* data, const std::vector<char>& records, long first) {
  const off_t at = data->RecordOffset(first);
  std::vector<char> out(records.begin() + 1, records.end());
  out.push_back(static_cast<char>(kEndOfData));
  if (!WriteAt(data->fd, out.data(), out.size(), at + 1) ||
      !WriteAt(data->fd, records.data(), 1, at)) {
    int e = errno;
    // Whatever reached the file is cut off again; the marker stays.
    if (::ftruncate(data->fd, at + 1) == 0) WriteAt(data->fd, &kEndOfData, 1, at);
    return Fail(data, e4write, e, "Cannot append to");
  }
  return r4success;
}

}  // namespace

int d4appendStart(DATA4* data, int /*use_memo_entries*/) {
  if (data == nullptr) return e4parm;
  if (int r = WriteChanged(data); r != r4success) return r;
  data->record.assign(static_cast<std::size_t>(data->rec_width), ' ');
  data->record[0] = kLive;
  data->rec_no = 0;
  data->appending = true;
  data->changed = false;
  return r4success;
}

int d4append(DATA4* data) {
  if (data == nullptr || !data->appending) return e4parm;
  long n = data->count + 1;
  if (data->batching) {
    if (data->pending.empty()) data->batch_first = n;
    data->pending.insert(data->pending.end(), data->record.begin(), data->record.end());
    data->count = n;
    for (auto& tag : data->tags) tag->Insert(tag->KeyOf(data->record.data(), n));
    // Nothing of the batch is on disk yet to be current.
    Unposition(data);
    return r4success;
  }
  if (int r = WriteAfterEnd(data, data->record, n); r != r4success) return r;
  data->count = n;
  if (!WriteCount(data)) {
    // The record stands; the next open takes its count from the length.
    Fail(data, e4write, errno, "Cannot update the header of");
  } else {
    Written(data);
  }
  for (auto& tag : data->tags) tag->Insert(tag->KeyOf(data->record.data(), n));
  data->appending = false;
  data->rec_no = n;
  if (data->selected != nullptr) {
    auto& entries = data->selected->entries;
    for (std::size_t i = entries.size(); i-- > 0;)
      if (entries[i].rec_no == n) {
        data->tag_pos = i;
        break;
      }
  }
  return r4success;
}

int d4batchStart(DATA4* data) {
  if (data == nullptr) return e4parm;
  if (int r = d4batchEnd(data); r != r4success) return r;
  if (int r = WriteChanged(data); r != r4success) return r;
  data->batching = true;
  return r4success;
}

int d4batchEnd(DATA4* data) {
  if (data == nullptr) return e4parm;
  if (!data->batching) return r4success;
  data->batching = false;
  if (data->pending.empty()) return r4success;
  const long first = data->batch_first;
  std::vector<char> out;
  out.swap(data->pending);
  if (WriteAfterEnd(data, out, first) != r4success) {
    data->count = first - 1;
    for (auto& tag : data->tags) {
      auto& entries = tag->entries;
      entries.erase(std::remove_if(entries.begin(), entries.end(),
                                   [&](const TAG4::Entry& entry) { return entry.rec_no >= first; }),
                    entries.end());
    }
    return data->code->errorCode;
  }
  if (!WriteCount(data)) {
    // The records stand; the next open takes the count from the length.
    Fail(data, e4write, errno, "Cannot update the header of");
  } else {
    Written(data);
  }
  return r4success;
}

int d4zap(DATA4* data, long first, long last) {
  if (data == nullptr) return e4parm;
  if (int r = d4batchEnd(data); r != r4success) return r;
  first = std::max(first, 1L);
  last = std::min(last, data->count);
  if (first > last) return r4success;
  return Rewrite(data, [&](long n, const std::vector<char>&) { return n < first || n > last; });
}

int d4pack(DATA4* data) {
  if (data == nullptr) return e4parm;
  if (int r = d4batchEnd(data); r != r4success) return r;
  if (int r = WriteChanged(data); r != r4success) return r;
  if (data->deleted == 0) return r4success;
  return Rewrite(data, [](long, const std::vector<char>& rec) { return rec[0] != kDeleted; });
}

int d4reindex(DATA4* data) {
  if (data == nullptr) return e4parm;
  if (int r = d4batchEnd(data); r != r4success) return r;
  if (int r = WriteChanged(data); r != r4success) return r;
  Unposition(data);
  return BuildTags(data);
}

int d4unlock(DATA4* data) { return data != nullptr ? r4success : e4parm; }

int d4flush(DATA4* data) {
  if (data == nullptr) return e4parm;
  if (int r = d4batchEnd(data); r != r4success) return r;
  if (int r = WriteChanged(data); r != r4success) return r;
  if (::fdatasync(data->fd) != 0) return Fail(data, e4write, errno, "Cannot flush");
  return r4success;
}

long f4long(const FIELD4* field) {
  if (field == nullptr) return 0;
  const DATA4* data = field->data;
  return ParseLong(data->record.data() + 1 + field->offset, field->len);
}

namespace {

void Put(FIELD4* field, std::string_view text, bool right) {
  DATA4* data = field->data;
  char* p = data->record.data() + 1 + field->offset;
  std::size_t width = static_cast<std::size_t>(field->len);
  const std::size_t n = std::min(text.size(), width);
  std::memset(p, ' ', width);
  std::memcpy(p + (right ? width - n : 0), text.data(), n);
  data->changed = true;
}

}  // namespace

void f4assign(FIELD4* field, const char* text) {
  if (field == nullptr) return;
  std::string_view given = text != nullptr ? text : "";
  // Plain ASCII is the same in code page 1252: most texts need no copy.
  if (std::all_of(given.begin(), given.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    Put(field, given, field->type == 'N');
    return;
  }
  Put(field, trovane::platform::ToCodePage1252(given), field->type == 'N');
}

void f4assignLong(FIELD4* field, long value) {
  if (field == nullptr) return;
  std::string text = std::to_string(value);
  if (field->type == 'N') {
    if (field->dec > 0) text += "." + std::string(static_cast<std::size_t>(field->dec), '0');
    if (text.size() > static_cast<std::size_t>(field->len))
      text.assign(static_cast<std::size_t>(field->len), '*');
    Put(field, text, true);
  } else {
    Put(field, text, false);
  }
}

namespace trovane::platform {

namespace {

// Code page 1252's bytes 0x80 to 0x9F; 0 where the code page has none.
constexpr char32_t kHigh[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

char ByteOf(char32_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<char>(c);
  for (int i = 0; i < 32; ++i)
    if (kHigh[i] != 0 && kHigh[i] == c) return static_cast<char>(0x80 + i);
  return '?';
}

}  // namespace

std::string ToCodePage1252(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  auto cont = [&](std::size_t at, unsigned lo = 0x80, unsigned hi = 0xBF) {
    if (at >= utf8.size()) return false;
    auto b = static_cast<unsigned char>(utf8[at]);
    return b >= lo && b <= hi;
  };
  while (i < utf8.size()) {
    auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    char32_t c = 0;
    std::size_t n = 0;
    if (b >= 0xC2 && b <= 0xDF && cont(i + 1)) {
      c = b & 0x1F;
      n = 2;
    } else if (b >= 0xE0 && b <= 0xEF &&
               cont(i + 1, b == 0xE0 ? 0xA0 : 0x80, b == 0xED ? 0x9F : 0xBF) && cont(i + 2)) {
      c = b & 0x0F;
      n = 3;
    } else if (b >= 0xF0 && b <= 0xF4 &&
               cont(i + 1, b == 0xF0 ? 0x90 : 0x80, b == 0xF4 ? 0x8F : 0xBF) && cont(i + 2) &&
               cont(i + 3)) {
      c = b & 0x07;
      n = 4;
    } else {
      out.push_back('?');  // not well-formed UTF-8
      ++i;
      continue;
    }
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    out.push_back(ByteOf(c));
    i += n;
  }
  return out;
}

}  // namespace trovane::platform
