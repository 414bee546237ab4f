#include "proxies/www/www_cache.h"

#include <cerrno>
#include <set>
#include <utility>
#include <vector>

#include "engine/engine_owners.h"
#include "engine/log_manager.h"
#include "engine/nt_service.h"
#include "engine/product.h"
#include "engine/scheduler_link.h"
#include "engine/trovane_engine.h"
#include "foundation/registry_helpers.h"
#include "platform/os/registry.h"
#include "foundation/remote_message.h"
#include "foundation/resource_strings.h"
#include "foundation/setting_fields.h"
#include "foundation/tk_data_object.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/mem_file.h"
#include "platform/os/directory.h"
#include "platform/os/errors.h"
#include "platform/os/event_log.h"
#include "platform/os/file_ops.h"
#include "platform/os/home.h"
#include "platform/classlib/text.h"
#include "platform/classlib/win_thread.h"
#include "proxies/www/session_cache.h"
#include "proxies/www/www_cache_session.h"

IMPLEMENT_SERIAL(CCacheEntry, CObject, 1)
IMPLEMENT_SERIAL(CWWWCache, CObject, 1)

namespace {

constexpr double kMegabyte = 1048576.0;
constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
// The workers give way to every session.
constexpr int kLowestPriority = -2;
constexpr WORD kCacheOverLimitNotification = 131;
constexpr UINT kIndexBufferSize = 8192;
// The index is loaded by the engine's start-up, whose system events these
// are (the next code after the history table's).
constexpr int kDamagedIndexCategory = 2;
constexpr int kDamagedIndexEvent = 10;
constexpr UINT kSourceEngine = 32200;  // "Trovane Engine"

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return -1;
}

BOOL StartsWithNoCase(const std::string& text, const char* prefix) {
  std::size_t i = 0;
  for (; prefix[i] != '\0'; ++i) {
    if (i >= text.size()) return FALSE;
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return FALSE;
  }
  return TRUE;
}

std::string HeaderText(CPolicySession& session, const char* name) {
  CTKDataObject value;
  session.GetHeaderVariable(name, value);
  return value.DataType == CTKDataObject::kNone ? std::string() : value.strData;
}

std::string VariableText(CPolicySession& session, int id) {
  CTKDataObject value;
  session.GetVariable(id, value);
  return value.DataType == CTKDataObject::kNone ? std::string() : value.strData;
}

// An entry's columns as the purge criteria ask for them.
class EntryColumns : public CCacheEntryVariables {
 public:
  EntryColumns(const CCacheEntry& entry, const CCacheTotals& totals, CTime now)
      : entry_(entry), totals_(totals), now_(now) {}
  void GetVariable(int id, CTKDataObject& value) override {
    entry_.GetField(id, value, totals_, now_);
  }

 private:
  const CCacheEntry& entry_;
  const CCacheTotals& totals_;
  CTime now_;
};

void BroadcastOverLimit() {
  CRemoteMessage message;
  message.SetType(kCacheOverLimitNotification);
  GetEngine().BroadcastNotification(message);
}

}  // namespace

// ---- CCacheEntry ----------------------------------------------------------

void CCacheEntry::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar << URL << FileName;
    ar << GetValidated() << LastModified;
    ar << ContentType << static_cast<UINT>(Size) << static_cast<UINT>(GetHits());
    return;
  }
  ar >> URL;
  if (URL.size() > CWWWCache::kMaxURLLength) ar.Fail(CArchiveException::genericException);
  ar >> FileName;
  if (FileName.size() > CWWWCache::kFileNameLength) ar.Fail(CArchiveException::genericException);
  CTime validated;
  ar >> validated >> LastModified;
  SetValidated(validated);
  SetLastAccess(validated);
  ar >> ContentType;
  if (ContentType.size() > CWWWCache::kMaxContentTypeLength) {
    ar.Fail(CArchiveException::genericException);
  }
  UINT size = 0, hits = 0;
  ar >> size >> hits;
  Size = size;
  SetHits(hits);
}

void CCacheEntry::GetField(int column, CTKDataObject& value, const CCacheTotals& totals,
                           CTime now) const {
  const double hits = GetHits();
  switch (column) {
    case cache_variable::kURL:
      value.SetString(URL);
      break;
    case cache_variable::kFileName:
      value.SetString(FileName);
      break;
    case cache_variable::kFileSize:
      value.SetInt(static_cast<int>(Size));
      break;
    case cache_variable::kContentType:
      value.SetString(ContentType);
      break;
    case cache_variable::kHits:
      value.SetInt(static_cast<int>(GetHits()));
      break;
    case cache_variable::kHitBytes:
      value.SetInt(static_cast<int>(GetHits() * Size));
      break;
    case cache_variable::kEfficiency:
      value.SetDouble(totals.TotalHitBytes == 0
                          ? 100.0
                          : hits * totals.TotalSize * 100.0 / totals.TotalHitBytes);
      break;
    case cache_variable::kHoursSinceHit:
      value.SetInt(static_cast<int>((now - GetLastAccess()).GetTotalSeconds() / 3600));
      break;
    case cache_variable::kHoursSinceModified:
      value.SetInt(static_cast<int>((now - LastModified).GetTotalSeconds() / 3600));
      break;
    default:
      break;
  }
}

// ---- CCacheFile -----------------------------------------------------------

CCacheFile::~CCacheFile() {
  try {
    Close();
  } catch (...) {
  }
}

BOOL CCacheFile::Create() {
  if (file_.IsOpen()) Close();
  // Every cache file is made in the one cache directory, and the system
  // lets one creation at a time into a directory: sessions that create at
  // once otherwise spin for its lock on every processor. Taking turns here
  // makes them sleep instead.
  static std::mutex creating;
  std::lock_guard<std::mutex> guard(creating);
  // A download nobody reads keeps its file open: one such file per
  // session must count against its client as the session's sockets do.
  if (!charge_.ChargeOpened(1, false)) {
    SetLastError(ERROR_TOO_MANY_OPEN_FILES);
    return FALSE;
  }
  if (!file_.Open(Path, CFile::modeWrite | CFile::modeCreate)) {
    charge_.Release();
    return FALSE;
  }
  // A full disk fails every cache file: one report for the cache folder.
  const std::size_t slash = Path.rfind('/');
  file_.ReportRoomAs(slash == std::string::npos ? Path : Path.substr(0, slash + 1));
  return TRUE;
}

BOOL CCacheFile::Write(const void* buffer, UINT length) {
  if (!file_.IsOpen()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  try {
    file_.Write(buffer, length);
    return TRUE;
  } catch (const CFileException& e) {
    SetLastError(trovane::platform::Win32ErrorFromErrno(e.m_lOsError));
    return FALSE;
  }
}

void CCacheFile::Close() {
  if (!file_.IsOpen()) return;
  try {
    file_.Close();
  } catch (const CFileException&) {
  }
  charge_.Release();
}

BOOL CCacheFile::Delete() {
  Close();
  return DeleteFile(Path.c_str());
}

ULONGLONG CCacheFile::GetSize() const { return file_.IsOpen() ? file_.GetLength() : 0; }

// ---- CWWWCache: settings --------------------------------------------------

CWWWCache::CWWWCache() : over_limit_handler_(BroadcastOverLimit) {}

CWWWCache::~CWWWCache() {
  WaitForWorkers(INFINITE);
  try {
    std::lock_guard<std::mutex> index_lock(IndexLock);
    if (IndexFile.IsOpen()) IndexFile.Close();
  } catch (...) {
  }
}

void CWWWCache::Serialize(CArchive& ar) {
  CScopedLock lock(*this);
  if (ar.IsStoring()) {
    ar << CacheDirectory << CacheOptions.load() << LimitCacheSize << SpecifyWhatToCache
       << MaxSize << AutoPurge << DaysBeforeCheckVolatile << DaysBeforeCheckNonVolatile
       << TotalSize << TotalHitBytes;
  } else {
    int options = 0;
    // The image's counters are what the console last read; the live ones
    // count what the cache holds and served since, and stay.
    double image_size = 0, image_hit_bytes = 0;
    ar >> CacheDirectory >> options >> LimitCacheSize >> SpecifyWhatToCache >> MaxSize >>
        AutoPurge >> DaysBeforeCheckVolatile >> DaysBeforeCheckNonVolatile >> image_size >>
        image_hit_bytes;
    CacheOptions.store(options);
    stopped_for_limit_ = FALSE;
  }
  CacheFilter.Serialize(ar);
  PurgeFilter.Serialize(ar);
}

namespace {

// The cache's own values, in the order they are stored; the two filters
// follow in sub-keys.
const SettingField<CWWWCache> kCacheFields[] = {
    {"SpecifyWhatToCache", &CWWWCache::SpecifyWhatToCache, 0},
    {"CacheDirectory", &CWWWCache::CacheDirectory, "cache"},
    {"CacheOptions", &CWWWCache::CacheOptions, 3},
    {"LimitCacheSize", &CWWWCache::LimitCacheSize, 1},
    {"MaxSize", &CWWWCache::MaxSize, 50},
    {"AutoPurge", &CWWWCache::AutoPurge, 1},
    {"DaysBeforeCheckVolatile", &CWWWCache::DaysBeforeCheckVolatile, 2},
    {"DaysBeforeCheckNonVolatile", &CWWWCache::DaysBeforeCheckNonVolatile, 60},
};

}  // namespace

BOOL CWWWCache::SaveToRegistry(const std::string& section) {
  // Several writes, stored together or not at all; begun before the
  // cache's lock, as every writer begins its transaction.
  trovane::platform::RegistryTransaction transaction;
  CScopedLock lock(*this);
  SaveSettingFields(section, *this, kCacheFields);
  CacheFilter.SaveToRegistry(section + "\\CacheFilter");
  PurgeFilter.SaveToRegistry(section + "\\PurgeFilter");
  return transaction.Commit() == ERROR_SUCCESS ? TRUE : FALSE;
}

void CWWWCache::LoadFromRegistry(const std::string& section) {
  CScopedLock lock(*this);
  LoadSettingFields(section, *this, kCacheFields);
  stopped_for_limit_ = FALSE;
  CacheFilter.LoadFromRegistry(section + "\\CacheFilter");
  PurgeFilter.LoadFromRegistry(section + "\\PurgeFilter");
}

std::string CWWWCache::GetCacheDirectory() {
  CScopedLock lock(*this);
  if (!CacheDirectory.empty() && CacheDirectory[0] == '/') return CacheDirectory;
  return trovane::platform::HomeFolder() + "/" + CacheDirectory;
}

std::string CWWWCache::GetCacheFilePath(const std::string& file_name) {
  return GetCacheDirectory() + "/" + file_name + ".tkc";
}

// ---- CWWWCache: the index -------------------------------------------------

BOOL CWWWCache::LoadIndex() {
  CScopedLock lock(*this);
  std::lock_guard<std::mutex> index_lock(IndexLock);
  const std::string directory = GetCacheDirectory();
  CreateDirectory(directory.c_str(), nullptr);  // an existing one is fine
  try {
    if (IndexFile.IsOpen()) IndexFile.Close();
  } catch (...) {
  }
  index_path_.clear();
  if (!IndexFile.Open(directory + "/cache.idx",
                      CFile::modeReadWrite | CFile::modeCreate | CFile::modeNoTruncate)) {
    CacheOptions &= ~(cache_option::kStore | cache_option::kServe);
    return FALSE;
  }
  index_path_ = IndexFile.GetFilePath();
  TotalSize = 0;
  TotalHitBytes = 0;
  ULONGLONG record_start = 0;
  UINT records_read = 0;
  try {
    const ULONGLONG length = IndexFile.GetLength();
    CArchive ar(&IndexFile, CArchive::load);
    while (ar.BytesRemaining() > 0) {
      record_start = length - ar.BytesRemaining();
      auto entry = std::make_shared<CCacheEntry>();
      entry->Serialize(ar);
      ++records_read;
      // A name the counter never gives could point outside the cache
      // directory, or at another entry's file.
      if (!IsValidFileName(entry->FileName)) continue;
      if (auto earlier = TakeEntry(entry->URL)) {
        // The later record of a URL wins; its earlier file is stale.
        if (earlier->FileName != entry->FileName) DeleteCacheFile(*earlier);
      }
      if (entry->FileName > LastFileName) LastFileName = entry->FileName;
      entries_[entry->URL] = std::move(entry);
    }
  } catch (...) {
    // A damaged record, typically one cut short by a crash during its
    // append: every record before it was written whole and stays; the rest
    // cannot be told apart from noise and goes. The rewrite below cuts the
    // file there, so that later appends follow a readable index and the
    // cache goes on as usual.
    ReportDamagedIndex(directory + "/cache.idx", record_start, records_read);
  }
  RemoveUnindexedFiles(directory);
  QueueRewriteLocked();
  WritePendingIndexLocked();
  return TRUE;
}

void CWWWCache::ReportDamagedIndex(const std::string& path, ULONGLONG offset, UINT records) {
  const std::string text = cstr::Format(
      "The cache index %s is damaged at byte %llu: the %u records before it are kept, the rest "
      "is dropped, and caching goes on",
      path.c_str(), static_cast<unsigned long long>(offset), records);
  try {
    HANDLE source = RegisterEventSource(nullptr, kEngineServiceName);
    if (source != nullptr) {
      const char* strings[] = {text.c_str()};
      ReportEvent(source, EVENTLOG_WARNING_TYPE, 0, kMsgText, nullptr, 1, 0, strings, nullptr);
      DeregisterEventSource(source);
    }
    GetLogManager().PostSystemEvent(kDamagedIndexCategory, kDamagedIndexEvent,
                                    LoadStringText(kSourceEngine).c_str(), text.c_str(), "SYSTEM");
  } catch (...) {
    // Reporting never keeps the cache from starting.
  }
}

void CWWWCache::RemoveUnindexedFiles(const std::string& directory) {
  // A session killed while it wrote a body leaves the file without an
  // index record: nothing would ever serve it, remove it or count it
  // against the size limit. At start-up no session writes, so every file
  // of the cache's naming that no entry names is such a leftover.
  std::vector<std::string> names;
  if (!ListFiles(directory.c_str(), names)) return;
  std::set<std::string> indexed;
  for (const auto& [url, entry] : entries_) indexed.insert(entry->FileName);
  constexpr std::size_t kNameLength = kFileNameLength + 4;  // "NNNNNNNN.tkc"
  for (const std::string& name : names) {
    if (name.size() != kNameLength || name.compare(kFileNameLength, 4, ".tkc") != 0) continue;
    const std::string file_name = name.substr(0, kFileNameLength);
    if (!IsValidFileName(file_name) || indexed.count(file_name) != 0) continue;
    DeleteFile((directory + "/" + name).c_str());
  }
}

void CWWWCache::WriteIndex() {
  {
    CScopedLock lock(*this);
    QueueRewriteLocked();
  }
  WritePendingIndex();
}

void CWWWCache::QueueRecordLocked(const CCacheEntry& entry) {
  CMemFile image(256);
  {
    CArchive ar(&image, CArchive::store);
    const_cast<CCacheEntry&>(entry).Serialize(ar);
    ar.Close();
  }
  const std::vector<BYTE>& bytes = image.GetData();
  std::lock_guard<std::mutex> guard(pending_mu_);
  pending_records_.insert(pending_records_.end(), bytes.begin(), bytes.end());
}

void CWWWCache::QueueRewriteLocked() {
  TotalSize = 0;
  TotalHitBytes = 0;
  CMemFile image(kIndexBufferSize);
  {
    CArchive ar(&image, CArchive::store, kIndexBufferSize);
    for (auto& [url, entry] : entries_) {
      TotalSize += entry->Size;
      TotalHitBytes += static_cast<double>(entry->GetHits()) * entry->Size;
      entry->Serialize(ar);
    }
    ar.Close();
  }
  std::lock_guard<std::mutex> guard(pending_mu_);
  // The image holds the map as it is now: every record queued before it
  // is in it already.
  pending_image_ = image.Detach();
  pending_rewrite_ = true;
  pending_records_.clear();
}

void CWWWCache::WritePendingIndex() {
  {
    index_waiters_.fetch_add(1);
    std::lock_guard<std::mutex> index_lock(IndexLock);
    // Lowered before this write takes the queue: a commit that saw it raised
    // queued its record before, and the write below takes that record.
    index_waiters_.fetch_sub(1);
    WritePendingIndexLocked();
  }
  // Records a commit queued while this write ran were left to it.
  WritePendingIndexUnlessWriting();
}

namespace {

// How many writes in a row one commit makes for the records others queued
// meanwhile before it leaves them to the next commit.
constexpr int kIndexWritesPerCommit = 64;

}  // namespace

bool CWWWCache::IsIndexPending() {
  std::lock_guard<std::mutex> guard(pending_mu_);
  return pending_rewrite_ || !pending_records_.empty();
}

void CWWWCache::WritePendingIndexUnlessWriting() {
  for (int round = 0; round < kIndexWritesPerCommit; ++round) {
    // A writer waiting for the lock writes what is queued once it has it.
    if (index_waiters_.load() > 0) return;
    std::unique_lock<std::mutex> index_lock(IndexLock, std::try_to_lock);
    // The thread writing now looks for more once it lets go, so a record
    // queued before this try is written by it or by this thread's next round.
    if (!index_lock.owns_lock()) return;
    WritePendingIndexLocked();
    index_lock.unlock();
    if (!IsIndexPending()) return;
  }
}

void CWWWCache::WritePendingIndexLocked() {
  std::vector<BYTE> image, records;
  bool rewrite;
  {
    std::lock_guard<std::mutex> guard(pending_mu_);
    rewrite = pending_rewrite_;
    pending_rewrite_ = false;
    image.swap(pending_image_);
    records.swap(pending_records_);
  }
  if (!rewrite && records.empty()) return;
  try {
    // A reopen after a rewrite that failed (no descriptor left, say) is
    // tried again at each write.
    if (!IndexFile.IsOpen() && !index_path_.empty()) {
      IndexFile.Open(index_path_, CFile::modeReadWrite | CFile::modeCreate |
                                      CFile::modeNoTruncate);
    }
    if (!IndexFile.IsOpen()) return;
    if (rewrite) {
      // Written aside and renamed over the index: a crash leaves the old
      // index or the new one, each whole, where a rewrite in place could
      // leave the start of the new one before the rest of the old.
      const std::string path = IndexFile.GetFilePath();
      const std::string aside = path + ".new";
      BOOL replaced = FALSE;
      {
        CFile next;
        if (next.Open(aside, CFile::modeWrite | CFile::modeCreate)) {
          if (!image.empty()) next.Write(image.data(), static_cast<UINT>(image.size()));
          next.Flush();
          next.Close();
          replaced = MoveFileReplacing(aside.c_str(), path.c_str());
        }
      }
      if (replaced) {
        try {
          IndexFile.Close();
        } catch (const CFileException&) {
          // The old index is gone by name already; nothing of it is kept.
        }
        if (!IndexFile.Open(path, CFile::modeReadWrite | CFile::modeCreate |
                                      CFile::modeNoTruncate)) {
          return;
        }
      } else {
        DeleteFile(aside.c_str());
        IndexFile.SeekToBegin();
        if (!image.empty()) IndexFile.Write(image.data(), static_cast<UINT>(image.size()));
        IndexFile.SetLength(IndexFile.GetPosition());
        IndexFile.Flush();
      }
    }
    if (!records.empty()) {
      // One write and one flush for all the records queued meanwhile: a
      // crash leaves each one whole or, for the last, cut short, which the
      // next load drops. The flush runs without the map lock, so sessions
      // storing meanwhile queue their records for the next write instead of
      // waiting for the disk one by one.
      IndexFile.SeekToEnd();
      IndexFile.Write(records.data(), static_cast<UINT>(records.size()));
      IndexFile.Flush();
    }
  } catch (...) {
    // The index is rewritten again at the next purge, verify or shutdown.
  }
}

void CWWWCache::AppendEntry(const CCacheEntry& entry) {
  QueueRecordLocked(entry);
  WritePendingIndex();
}

void CWWWCache::CloseIndex() {
  WaitForWorkers(30000);
  CScopedLock lock(*this);
  QueueRewriteLocked();
  entries_.clear();
  TotalSize = 0;
  TotalHitBytes = 0;
  std::lock_guard<std::mutex> index_lock(IndexLock);
  WritePendingIndexLocked();
  index_path_.clear();
  try {
    if (IndexFile.IsOpen()) IndexFile.Close();
  } catch (...) {
  }
}

// ---- CWWWCache: the session side ------------------------------------------

BOOL CWWWCache::IsCacheable(CPolicySession& session) {
  try {
    if (!cstr::EqualsNoCase(VariableText(session, 12), "HTTP")) return FALSE;
    if (!cstr::EqualsNoCase(VariableText(session, 13), "GET")) return FALSE;
    // Answers to a request that carried credentials or a cookie may be
    // meant for that user alone.
    if (!HeaderText(session, "Authorization").empty()) return FALSE;
    if (!HeaderText(session, "Cookie").empty()) return FALSE;
    if (VariableText(session, 15).size() > kMaxURLLength) return FALSE;
    BOOL specify;
    {
      CScopedLock lock(*this);
      specify = SpecifyWhatToCache;
    }
    if (specify && !CacheFilter.Matches(session)) return FALSE;
    return TRUE;
  } catch (...) {
    return FALSE;
  }
}

BOOL CWWWCache::Contains(const std::string& url) {
  CScopedLock lock(*this);
  return entries_.count(url) != 0;
}

std::shared_ptr<CCacheEntry> CWWWCache::Lookup(const std::string& url) {
  CScopedLock lock(*this);
  auto it = entries_.find(url);
  return it == entries_.end() ? nullptr : it->second;
}

int CWWWCache::GetExpiryDays(BOOL is_html) {
  CScopedLock lock(*this);
  return is_html ? DaysBeforeCheckVolatile : DaysBeforeCheckNonVolatile;
}

BOOL CWWWCache::IsStoring() const {
  return (CacheOptions.load() & cache_option::kStore) != 0 && !MaintenanceRunning.load();
}

BOOL CWWWCache::IsServing() const {
  return (CacheOptions.load() & cache_option::kServe) != 0 && !MaintenanceRunning.load();
}

std::shared_ptr<CCacheEntry> CWWWCache::CreateEntry(const std::string& url) {
  if (url.size() > kMaxURLLength) return nullptr;
  auto entry = std::make_shared<CCacheEntry>();
  std::shared_ptr<CCacheEntry> old;
  {
    CScopedLock lock(*this);
    LastFileName = NextFileName(LastFileName);
    entry->URL = url;
    if ((old = TakeEntry(url))) {
      // The new copy keeps the old one's type and hit count; the old object
      // itself stays with any session still sending it.
      TotalSize -= old->Size;
      TotalHitBytes -= static_cast<double>(old->GetHits()) * old->Size;
      entry->ContentType = old->ContentType;
      entry->SetHits(old->GetHits());
    }
    entry->FileName = LastFileName;
  }
  if (old) DeleteCacheFile(*old);
  const CTime now = CTime::GetCurrentTime();
  entry->SetValidated(now);
  entry->SetLastAccess(now);
  entry->LastModified = now;
  return entry;
}

void CWWWCache::CommitEntry(std::shared_ptr<CCacheEntry> entry) {
  if (!entry) return;
  BOOL start_purge = FALSE;
  std::shared_ptr<CCacheEntry> replaced;
  {
    CScopedLock lock(*this);
    // Another session may have committed the same URL meanwhile.
    if (auto other = TakeEntry(entry->URL)) {
      if (other->FileName != entry->FileName) replaced = other;
      TotalSize -= other->Size;
      TotalHitBytes -= static_cast<double>(other->GetHits()) * other->Size;
    }
    entries_[entry->URL] = entry;
    TotalSize += entry->Size;
    TotalHitBytes += static_cast<double>(entry->GetHits()) * entry->Size;
    if (LimitCacheSize && IsOverLimit()) {
      RemoveEntry(entry->URL, TRUE);
      if (AutoPurge) {
        start_purge = TRUE;
      } else {
        StopStoringForLimit();
      }
    } else {
      // Queued before the map lock is released, so records reach the index
      // in the order the map changed: the last record of a URL always names
      // the copy the map kept, never one another commit just replaced and
      // deleted.
      QueueRecordLocked(*entry);
    }
  }
  // A new copy need not wait for the disk: its session would hold its
  // connections and its thread meanwhile, and with the client already
  // answered, a client asking for new URLs as fast as it can would pile up
  // sessions until the process runs out of descriptors. A copy replaced, or
  // a purge to start, waits for the index to name the new one first.
  if (replaced || start_purge) {
    WritePendingIndex();
  } else {
    WritePendingIndexUnlessWriting();
  }
  // The copy replaced goes once the index names the new one.
  if (replaced) DeleteCacheFile(*replaced);
  if (start_purge) StartPurge();
}

BOOL CWWWCache::IsOverLimit() const { return TotalSize / kMegabyte > MaxSize; }

void CWWWCache::StopStoringForLimit() {
  CacheOptions &= ~cache_option::kStore;
  stopped_for_limit_ = TRUE;
}

std::shared_ptr<CCacheEntry> CWWWCache::TakeEntry(const std::string& url) {
  auto it = entries_.find(url);
  if (it == entries_.end()) return nullptr;
  auto entry = std::move(it->second);
  entries_.erase(it);
  return entry;
}

void CWWWCache::DeleteCacheFile(const CCacheEntry& entry) {
  if (!IsValidFileName(entry.FileName)) return;
  DeleteFile(GetCacheFilePath(entry.FileName).c_str());
}

void CWWWCache::DeleteCacheFiles(const std::vector<std::string>& file_names) {
  if (file_names.empty()) return;
  const std::string directory = GetCacheDirectory();
  for (const std::string& name : file_names) DeleteFile((directory + "/" + name + ".tkc").c_str());
}

// ---- CWWWCache: administration, purge and verify --------------------------

void CWWWCache::RemoveEntry(const std::string& url, BOOL reenable) {
  CScopedLock lock(*this);
  auto entry = TakeEntry(url);
  if (!entry) return;
  DeleteCacheFile(*entry);
  TotalSize -= entry->Size;
  TotalHitBytes -= static_cast<double>(entry->GetHits()) * entry->Size;
  if (reenable && stopped_for_limit_ && TotalSize / kMegabyte < MaxSize) {
    CacheOptions |= cache_option::kStore;
    stopped_for_limit_ = FALSE;
  }
}

void CWWWCache::RemoveByURL(const std::string& url_text) {
  RemoveEntry(StartsWithNoCase(url_text, "http://") ? url_text.substr(7) : url_text, TRUE);
}

BOOL CWWWCache::PurgeEntryIfMatched(const CCacheEntry& entry) {
  const CCacheTotals totals{TotalSize, TotalHitBytes};
  EntryColumns columns(entry, totals, CTime::GetCurrentTime());
  if (!PurgeFilter.MatchesEntry(columns)) return FALSE;
  RemoveEntry(entry.URL, FALSE);
  return TRUE;
}

void CWWWCache::Purge() {
  BOOL idle = FALSE;
  if (!MaintenanceRunning.compare_exchange_strong(idle, TRUE)) return;
  BOOL over_limit = FALSE;
  std::vector<std::string> removed;
  try {
    {
      // The map lock only for the decisions: the index is written and the
      // files deleted after it, so sessions look up URLs meanwhile.
      CScopedLock lock(*this);
      const CTime now = CTime::GetCurrentTime();
      for (auto it = entries_.begin(); it != entries_.end();) {
        // Each entry is measured against the totals left by the removals
        // before it, as removing them one by one gives.
        const CCacheEntry& entry = *it->second;
        const CCacheTotals totals{TotalSize, TotalHitBytes};
        EntryColumns columns(entry, totals, now);
        if (!PurgeFilter.MatchesEntry(columns)) {
          ++it;
          continue;
        }
        TotalSize -= entry.Size;
        TotalHitBytes -= static_cast<double>(entry.GetHits()) * entry.Size;
        if (IsValidFileName(entry.FileName)) removed.push_back(entry.FileName);
        it = entries_.erase(it);
      }
      QueueRewriteLocked();
      if (LimitCacheSize && IsOverLimit()) {
        StopStoringForLimit();
        over_limit = TRUE;
      }
    }
    WritePendingIndex();
    DeleteCacheFiles(removed);
  } catch (...) {
    // A purge that fails leaves the cache as it found it, apart from the
    // entries already removed.
  }
  // Sessions stored and served nothing while the purge ran (IsStoring and
  // IsServing look at this flag), so clearing it brings back exactly the
  // options in force now, including any the administrator set meanwhile.
  MaintenanceRunning = FALSE;
  if (over_limit) {
    std::function<void()> handler;
    {
      std::lock_guard<std::mutex> guard(handler_mu_);
      handler = over_limit_handler_;
    }
    try {
      if (handler) handler();
    } catch (...) {
    }
  }
}

void CWWWCache::Verify() {
  BOOL idle = FALSE;
  if (!MaintenanceRunning.compare_exchange_strong(idle, TRUE)) return;
  try {
    std::vector<std::shared_ptr<CCacheEntry>> all;
    std::string directory;
    {
      CScopedLock lock(*this);
      all.reserve(entries_.size());
      for (auto& [url, entry] : entries_) all.push_back(entry);
      directory = GetCacheDirectory();
    }
    // The files are looked at with no lock held; an entry the map no longer
    // holds as it was (removed, or replaced by a newer copy) is left alone.
    std::vector<std::shared_ptr<CCacheEntry>> gone;
    for (auto& entry : all) {
      if (!IsValidFileName(entry->FileName) ||
          !FileExists((directory + "/" + entry->FileName + ".tkc").c_str())) {
        gone.push_back(std::move(entry));
      }
    }
    {
      CScopedLock lock(*this);
      for (auto& entry : gone) {
        auto it = entries_.find(entry->URL);
        if (it != entries_.end() && it->second == entry) entries_.erase(it);
      }
      QueueRewriteLocked();
    }
    WritePendingIndex();
  } catch (...) {
  }
  MaintenanceRunning = FALSE;
}

namespace {

struct WorkerStart {
  CWWWCache* cache;
  void (CWWWCache::*step)();
};

}  // namespace

BOOL CWWWCache::StartWorker(void (CWWWCache::*step)()) {
  {
    std::lock_guard<std::mutex> guard(workers_mu_);
    ++workers_;
  }
  auto* start = new WorkerStart{this, step};
  CWinThread* thread = AfxBeginThread(
      [](void* parameter) -> UINT {
        std::unique_ptr<WorkerStart> own(static_cast<WorkerStart*>(parameter));
        own->cache->RunWorker(own->step);
        return 0;
      },
      start, kLowestPriority);
  if (thread == nullptr) {
    delete start;
    std::lock_guard<std::mutex> guard(workers_mu_);
    --workers_;
    workers_cv_.notify_all();
    return FALSE;
  }
  return TRUE;
}

void CWWWCache::RunWorker(void (CWWWCache::*step)()) {
  try {
    (this->*step)();
  } catch (...) {
  }
  // The cache may be destroyed as soon as this lock is released.
  std::lock_guard<std::mutex> guard(workers_mu_);
  --workers_;
  workers_cv_.notify_all();
}

BOOL CWWWCache::StartPurge() { return StartWorker(&CWWWCache::Purge); }
BOOL CWWWCache::StartVerify() { return StartWorker(&CWWWCache::Verify); }

BOOL CWWWCache::WaitForWorkers(DWORD timeout_ms) {
  std::unique_lock<std::mutex> guard(workers_mu_);
  if (timeout_ms == INFINITE) {
    workers_cv_.wait(guard, [this] { return workers_ == 0; });
    return TRUE;
  }
  return workers_cv_.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                              [this] { return workers_ == 0; });
}

void CWWWCache::SetOverLimitHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> guard(handler_mu_);
  over_limit_handler_ = std::move(handler);
}

std::size_t CWWWCache::GetCount() {
  CScopedLock lock(*this);
  return entries_.size();
}

CCacheTotals CWWWCache::GetTotals() {
  CScopedLock lock(*this);
  return CCacheTotals{TotalSize, TotalHitBytes};
}

// ---- file names -----------------------------------------------------------

std::string CWWWCache::NextFileName(const std::string& name) {
  std::string next = IsValidFileName(name) ? name : std::string(kFileNameLength, '0');
  for (std::size_t i = next.size(); i-- > 0;) {
    if (next[i] != 'Z') {
      next[i] = kDigits[DigitValue(next[i]) + 1];
      break;
    }
    next[i] = '0';
  }
  if (next == std::string(kFileNameLength, 'Z')) next = std::string(kFileNameLength, '0');
  return next;
}

BOOL CWWWCache::IsValidFileName(const std::string& name) {
  if (name.size() != kFileNameLength) return FALSE;
  for (char c : name) {
    if (DigitValue(c) < 0) return FALSE;
  }
  return TRUE;
}

CWWWCache& GetWWWCache() {
  static auto* cache = new CWWWCache;
  return *cache;
}

namespace {

// The engine reaches the cache's index through its owners; the program
// links this library whole, so this runs before main.
// Sessions use the cache from the start-up's index step on; it is taken
// from them before the index closes.
const bool kIndexStepsInstalled = (SetCacheIndexSteps(
                                       [] {
                                         GetWWWCache().LoadIndex();
                                         SetSessionCache(&GetWWWCacheSession());
                                       },
                                       [] {
                                         SetSessionCache(nullptr);
                                         GetWWWCache().CloseIndex();
                                       }),
                                   true);
const bool kSettingsStepsInstalled =
    (SetCacheSettingsSteps([] { GetWWWCache().LoadFromRegistry("Cache"); },
                           [] { return GetWWWCache().SaveToRegistry("Cache"); }),
     true);
const bool kAdministrationInstalled =
    (SetCacheAdministration(CacheAdministration{
         [] { return static_cast<CObject*>(&GetWWWCache()); },
         [] { return GetWWWCache().StartPurge(); },
         [](const std::string& url) { GetWWWCache().RemoveByURL(url); },
         [] { GetWWWCache().StartVerify(); }}),
     true);

}  // namespace
