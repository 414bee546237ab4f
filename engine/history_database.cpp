#include "engine/history_database.h"

#include <algorithm>
#include <climits>
#include <system_error>

#include "foundation/local_time.h"
#include "foundation/registry_helpers.h"
#include "platform/classlib/archive.h"
#include "platform/os/directory.h"
#include "platform/os/handles.h"
#include "platform/os/home.h"
#include "platform/os/sync.h"

IMPLEMENT_SERIAL(CHistoryDatabase, CObject, 1)

namespace {

const FIELD4INFO kFields[] = {
    {"ID", r4num, 10, 0, 0},        {"COMPNAME", r4str, 20, 0, 0},
    {"USERNAME", r4str, 20, 0, 0},  {"TKUSERNAME", r4str, 20, 0, 0},
    {"IP_NUMBER", r4str, 15, 0, 0}, {"APPNAME", r4str, 15, 0, 0},
    {"TYPE", r4num, 2, 0, 0},       {"DESC", r4str, 100, 0, 0},
    {"STARTTIME", r4num, 10, 0, 0}, {"DURATION", r4num, 10, 0, 0},
    {"BYTESIN", r4num, 10, 0, 0},   {"BYTESOUT", r4num, 10, 0, 0},
    {nullptr, 0, 0, 0, 0},
};
const TAG4INFO kTags[] = {{"ID", "ID", nullptr, 0, 0}, {nullptr, nullptr, nullptr, 0, 0}};

constexpr long long kSecondsPerDay = 86400;

// Now as seconds since 1970, from the engine's local clock (which tests
// set).
long long NowSeconds() {
  COleDateTime now = GetLocalNow();
  CTime t(now.GetYear(), now.GetMonth(), now.GetDay(), now.GetHour(), now.GetMinute(),
          now.GetSecond());
  return static_cast<long long>(t.GetTime());
}

}  // namespace

// Holds the named mutex of the table for one piece of work. The caller
// holds the object's mutex, so the handle stays.
class CHistoryDatabase::TableLock {
 public:
  explicit TableLock(HANDLE lock) : lock_(lock) {
    if (lock_ != nullptr && WaitForSingleObject(lock_, INFINITE) == WAIT_FAILED) lock_ = nullptr;
  }
  ~TableLock() {
    if (lock_ != nullptr) ReleaseMutex(lock_);
  }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;

 private:
  HANDLE lock_;
};

CHistoryDatabase::CHistoryDatabase() = default;

CHistoryDatabase::~CHistoryDatabase() { Close(); }

BOOL CHistoryDatabase::Fail(std::string text) {
  open_error_ = std::move(text);
  if (data_ != nullptr) d4close(data_);
  data_ = nullptr;
  code4initUndo(&code_);
  return FALSE;
}

std::string CHistoryDatabase::FolderLocked() const {
  std::string folder = Path;
  if (folder.empty()) folder = trovane::platform::HomeFolder();
  else if (folder[0] != '/') folder = trovane::platform::HomeFolder() + "/" + folder;
  return folder;
}

std::string CHistoryDatabase::GetFileName() const {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  return FolderLocked() + "/" + kFileName;
}

std::string CHistoryDatabase::GetOpenError() const {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  return open_error_;
}

std::string CHistoryDatabase::GetOpenRepair() const {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  return open_repair_;
}

BOOL CHistoryDatabase::Open() {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  if (IsOpen) return FALSE;
  open_error_.clear();
  open_repair_.clear();
  if (Lock == nullptr) Lock = CreateMutex(nullptr, FALSE, kLockName);
  if (Lock == nullptr)
    return Fail(std::string("The history table's lock \"") + kLockName + "\" cannot be made");
  TableLock table(Lock);
  if (code4init(&code_) != r4success) return Fail("The table engine cannot start");

  // The folder is made when missing; a name that is something else, or
  // that cannot be made, is refused before any file is touched.
  const std::string folder = FolderLocked();
  std::string folder_error;
  if (!trovane::platform::EnsureFolder(folder, folder_error))
    return Fail("The history path \"" + Path + "\" is not a usable folder: " + folder_error);

  const std::string file = folder + "/" + kFileName;
  data_ = d4open(&code_, file.c_str(), kTags);
  if (data_ == nullptr) {
    if (code_.errorCode != e4open || code_.osError != ENOENT) {
      // What is there is kept for whoever repairs it; this run records no
      // history.
      return Fail("The history table " + file + " exists but cannot be opened (" +
                  code_.errorText + "); it is left as it is and no history is recorded");
    }
    data_ = d4create(&code_, file.c_str(), kFields, kTags);
    if (data_ == nullptr) return Fail("The history table cannot be created: " + code_.errorText);
  }
  open_repair_ = code_.repairText;

  struct {
    const char* name;
    FIELD4** handle;
  } fields[] = {{"ID", &id_},
                {"COMPNAME", &compname_},
                {"USERNAME", &username_},
                {"TKUSERNAME", &tkusername_},
                {"IP_NUMBER", &ip_number_},
                {"APPNAME", &appname_},
                {"TYPE", &type_},
                {"DESC", &desc_},
                {"STARTTIME", &starttime_},
                {"DURATION", &duration_},
                {"BYTESIN", &bytesin_},
                {"BYTESOUT", &bytesout_}};
  for (auto& f : fields) {
    *f.handle = d4field(data_, f.name);
    if (*f.handle == nullptr)
      return Fail("The history table " + file + " has no field " + f.name +
                  "; it is left as it is and no history is recorded");
  }
  tag_ = d4tag(data_, "ID");
  if (tag_ == nullptr) return Fail("The history table " + file + " has no tag ID");

  d4tagSelect(data_, tag_);
  LastId = d4bottom(data_) == r4success ? static_cast<int>(f4long(id_)) : 0;
  RecordWidth = d4recWidth(data_);
  IsOpen = TRUE;
  return TRUE;
}

int CHistoryDatabase::AppendOne(const CHistoryMessage& record) {
  if (d4appendStart(data_, 0) != r4success) return -1;
  // An ID image from the administration program may have set the
  // highest int; the IDs then start again rather than overflow.
  LastId = LastId == INT_MAX ? 1 : LastId + 1;
  f4assignLong(id_, LastId);
  f4assign(compname_, record.ComputerName.c_str());
  f4assign(username_, record.UserName.c_str());
  f4assign(tkusername_, record.AccountName.c_str());
  f4assign(ip_number_, record.ClientAddress.c_str());
  f4assign(appname_, record.ApplicationName.c_str());
  f4assignLong(type_, record.SessionKind);
  f4assign(desc_, record.Description.c_str());
  f4assignLong(starttime_, static_cast<long>(record.StartTime.GetTime()));
  f4assignLong(duration_, record.Duration);
  // Counts past 2 GB are still counts: never written as negative numbers.
  f4assignLong(bytesin_, static_cast<long>(static_cast<unsigned long>(record.BytesIn)));
  f4assignLong(bytesout_, static_cast<long>(static_cast<unsigned long>(record.BytesOut)));
  return d4append(data_) == r4success ? LastId : -1;
}

int CHistoryDatabase::AppendRecord(const CHistoryMessage& record) {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  if (!IsOpen || !Enabled) return -1;
  TableLock table(Lock);
  int answer = AppendOne(record);
  Trim();
  d4unlock(data_);
  return answer;
}

int CHistoryDatabase::AppendRecords(const std::vector<const CHistoryMessage*>& records) {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  if (!IsOpen || !Enabled || records.empty()) return -1;
  TableLock table(Lock);
  int answer = -1;
  d4batchStart(data_);
  for (const CHistoryMessage* record : records) answer = AppendOne(*record);
  // A batch that could not be written loses its records (their IDs stay
  // used), as a single failed append does.
  if (d4batchEnd(data_) != r4success) answer = -1;
  // The size limit once per batch: the trim rewrites the file, which is
  // no work for every record.
  Trim();
  d4flush(data_);
  d4unlock(data_);
  return answer;
}

void CHistoryDatabase::Trim() {
  const long long width = RecordWidth;
  const long long count = d4recCount(data_);
  const long long limit = static_cast<long long>(std::max(MaxSize, 1)) * kMegabyte;
  const long long size = width * count;
  if (width <= 0 || size <= limit) return;
  long long n = (size - static_cast<long long>(0.8 * static_cast<double>(limit))) / width;
  n = std::min(n, count);
  if (n <= 0) return;
  d4zap(data_, 1, static_cast<long>(n));
  d4pack(data_);
  d4reindex(data_);
  d4tagSelect(data_, tag_);
}

void CHistoryDatabase::Flush() {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  if (!IsOpen) return;
  TableLock table(Lock);
  d4flush(data_);
}

void CHistoryDatabase::Purge() {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  if (!IsOpen) return;
  TableLock table(Lock);
  try {
    const long long cutoff = NowSeconds() - static_cast<long long>(MaxDays) * kSecondsPerDay;
    // Records are appended when sessions end, so a long session's record
    // stands after younger ones: every record is looked at.
    long removed = 0;
    d4tagSelect(data_, tag_);
    for (int r = d4top(data_); r == r4success; r = d4skip(data_, 1)) {
      if (f4long(starttime_) < cutoff && d4delete(data_) == r4success) ++removed;
    }
    if (removed > 0) {
      d4pack(data_);
      d4reindex(data_);
      d4unlock(data_);
    }
    d4tagSelect(data_, tag_);
  } catch (...) {
    // The table stays as the engine left it.
  }
}

void CHistoryDatabase::Close() {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  if (IsOpen) {
    TableLock table(Lock);
    d4close(data_);
    data_ = nullptr;
    code4initUndo(&code_);
    IsOpen = FALSE;
  }
  if (Lock != nullptr) CloseHandle(Lock);
  Lock = nullptr;
}

void CHistoryDatabase::LoadFromRegistry(const char* section) {
  bool path_defaulted = false;
  {
    std::lock_guard<std::recursive_mutex> guard(mu_);
    Enabled = GetRegInt(section, "Enabled", 1);
    MaxSize = GetRegInt(section, "MaxSize", 10);
    MaxDays = GetRegInt(section, "MaxDays", 7);
    Path = GetRegString(section, "Path", "");
    if (Path.empty()) {
      Path = trovane::platform::HomeFolder();
      while (Path.size() > 1 && Path.back() == '/') Path.pop_back();
      path_defaulted = true;
    }
  }
  // Written outside the table's lock: a whole-configuration save holds the
  // registry's transaction while it waits for this lock, so writing the
  // registry under it would make the two wait for each other.
  if (path_defaulted) SaveToRegistry(section);
}

BOOL CHistoryDatabase::SaveToRegistry(const char* section) {
  // Begun before the fields' mutex, as every registry transaction comes
  // before the locks of what it writes.
  trovane::platform::RegistryTransaction transaction;
  if (transaction.status() != ERROR_SUCCESS) return FALSE;
  int enabled, max_size, max_days;
  std::string path;
  {
    std::lock_guard<std::recursive_mutex> guard(mu_);
    enabled = Enabled;
    max_size = MaxSize;
    max_days = MaxDays;
    path = Path;
  }
  // The registry is written outside the table's lock (see LoadFromRegistry).
  WriteRegInt(section, "Enabled", enabled);
  WriteRegInt(section, "MaxSize", max_size);
  WriteRegInt(section, "MaxDays", max_days);
  WriteRegString(section, "Path", path.c_str());
  return transaction.Commit() == ERROR_SUCCESS ? TRUE : FALSE;
}

void CHistoryDatabase::Serialize(CArchive& ar) {
  std::lock_guard<std::recursive_mutex> guard(mu_);
  if (ar.IsStoring()) {
    ar << LastId << Enabled << MaxSize << MaxDays << Path;
  } else {
    int last_id = 0;
    int enabled = 0;
    int max_size = 0;
    int max_days = 0;
    std::string path;
    ar >> last_id >> enabled >> max_size >> max_days >> path;
    LastId = last_id;
    Enabled = enabled;
    MaxSize = max_size;
    MaxDays = max_days;
    Path = path;
  }
}

void CHistoryDatabase::TakeSettingsFrom(const CHistoryDatabase& other) {
  if (&other == this) return;
  std::scoped_lock guard(mu_, other.mu_);
  Enabled = other.Enabled;
  MaxSize = other.MaxSize;
  MaxDays = other.MaxDays;
  Path = other.Path;
}

BOOL CHistoryDatabase::ReplaceSettings(const CHistoryDatabase& other, const char* section) {
  if (&other == this) return TRUE;
  trovane::platform::RegistryTransaction transaction;
  if (transaction.status() != ERROR_SUCCESS) return FALSE;
  int enabled, max_size, max_days;
  std::string path;
  {
    std::lock_guard<std::recursive_mutex> guard(mu_);
    enabled = Enabled;
    max_size = MaxSize;
    max_days = MaxDays;
    path = Path;
  }
  TakeSettingsFrom(other);
  if (SaveToRegistry(section) && transaction.Commit() == ERROR_SUCCESS) return TRUE;
  std::lock_guard<std::recursive_mutex> guard(mu_);
  Enabled = enabled;
  MaxSize = max_size;
  MaxDays = max_days;
  Path = path;
  return FALSE;
}

CHistoryDatabase& GetHistoryDatabase() {
  static CHistoryDatabase* history = new CHistoryDatabase;  // lives as long as the process
  return *history;
}
