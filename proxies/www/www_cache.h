// The gateway's one disk cache of HTTP responses, shared by every WWW
// session: CWWWCache (the URL-to-entry map, the settings of the "Cache"
// section, the index file "cache.idx", purge and verify), CCacheEntry (one
// cached response) and CCacheFile (the body file a session writes).
//
// Every cached body is a file of its own in the cache directory, named by an
// eight-character base-36 counter with the extension ".tkc"; the index is a
// plain sequence of entry images. Commits append to the index; whole
// rewrites happen at start-up, shutdown, purge and verify only, and put a
// new file in place of the old in one rename, so that a crash at any moment
// leaves an index of whole records (a torn last append is dropped by the
// next load).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/descriptor_budget.h"

#include "foundation/lockable_containers.h"
#include "platform/classlib/date_time.h"
#include "platform/os/file.h"
#include "platform/classlib/runtime_class.h"
#include "platform/os/win_types.h"
#include "policy/policy_session.h"
#include "policy/request_filter.h"

class CArchive;
class CTKDataObject;

// Bits of CWWWCache::CacheOptions.
namespace cache_option {
inline constexpr int kStore = 1;  // store responses
inline constexpr int kServe = 2;  // serve from the cache
}  // namespace cache_option

// The totals column 6 of an entry is measured against.
struct CCacheTotals {
  double TotalSize = 0;
  double TotalHitBytes = 0;
};

// One cached response. URL, FileName, ContentType, LastModified and Size
// are written only by the session that fills the entry, before it commits
// it; from the commit on they are fixed. Validated, LastAccess and Hits
// change on session threads while a purge may read them, so they are
// atomic. Sessions hold entries by shared_ptr: a purge, a removal or a
// newer copy of the URL takes an entry out of the cache, never out from
// under a session using it.
//
// Two times: Validated, when the copy was fetched or the server last
// confirmed it (a 304 to the cache's own conditional request), from which
// freshness counts; and LastAccess, its last use (a decision on it, a send),
// which the purge columns show. Only Validated is kept in the index, in the
// record's time-of-use field: a copy read every day must still be checked
// with the server when its period since the fetch ends, also across a
// restart, so that is the time the record must not lose. After a load,
// LastAccess starts at it.
class CCacheEntry : public CObject {
  DECLARE_SERIAL(CCacheEntry)

 public:
  CCacheEntry() = default;

  // The index record: URL, FileName (strings), Validated, LastModified
  // (32-bit seconds since 1970), ContentType (string), Size, Hits (32 bits).
  // Loading sets LastAccess to Validated, and refuses (CArchiveException
  // genericException) a string longer than the index allows, so a damaged
  // index cannot make it allocate without bound.
  void Serialize(CArchive& ar) override;

  // The value of cache-entry variable `column` (cache_variable) at `now`;
  // other columns leave `value` unset. Any thread.
  void GetField(int column, CTKDataObject& value, const CCacheTotals& totals, CTime now) const;

  CTime GetLastAccess() const { return CTime(static_cast<std::time_t>(last_access_.load())); }
  void SetLastAccess(CTime time) { last_access_.store(static_cast<std::int64_t>(time.GetTime())); }
  CTime GetValidated() const { return CTime(static_cast<std::time_t>(validated_.load())); }
  void SetValidated(CTime time) { validated_.store(static_cast<std::int64_t>(time.GetTime())); }
  DWORD GetHits() const { return hits_.load(); }
  void SetHits(DWORD hits) { hits_.store(hits); }
  // One more time the cached copy was sent.
  void AddHit() { hits_.fetch_add(1); }

  std::string URL;
  std::string FileName;
  CTime LastModified;
  std::string ContentType;
  DWORD Size = 0;

 private:
  std::atomic<std::int64_t> validated_{0};
  std::atomic<std::int64_t> last_access_{0};
  std::atomic<DWORD> hits_{0};
};

// The body file of one entry, written by the session that fills it. Owned by
// that session; not locked.
class CCacheFile {
 public:
  explicit CCacheFile(std::string path) : Path(std::move(path)) {}
  CCacheFile(const CCacheFile&) = delete;
  CCacheFile& operator=(const CCacheFile&) = delete;
  // Closes the file when open; errors are ignored.
  ~CCacheFile();

  // Creates or truncates the file for writing; FALSE when it cannot. The
  // file is a descriptor of the client the calling thread works for
  // (platform/os/descriptor_budget.h), charged for as long as it is open:
  // FALSE when that client, or all clients, hold all they may.
  BOOL Create();
  // TRUE only when every byte was written; the last error says why not.
  BOOL Write(const void* buffer, UINT length);
  void Close();
  // Deletes the file by its path (closing it first).
  BOOL Delete();
  // The bytes written so far; 0 when the file is not open.
  ULONGLONG GetSize() const;
  BOOL IsOpen() const { return file_.IsOpen(); }

  std::string Path;

 private:
  CFile file_;
  trovane::platform::DescriptorCharge charge_;
};

// The cache. Sessions call IsCacheable, Contains, Lookup, CreateEntry,
// CommitEntry, IsStoring, IsServing and the path helpers from their own
// threads; the engine, the administration sessions, the scheduler and the
// purge and verify workers call the rest.
//
// Locks: the map lock (the object's CLockableBase) guards the map, the
// totals, LastFileName and the settings other than CacheOptions; IndexLock
// guards the index file; pending_mu_ guards what waits to be written to
// it. Order: the map lock, then IndexLock, then pending_mu_; nothing is
// taken while pending_mu_ is held, and nothing takes the map lock while it
// holds IndexLock. A change of the map queues its record (or a whole new
// image) under the map lock, so the queue holds them in the order the map
// changed; the file is written from the queue under IndexLock alone once
// the map lock is released, so no session waits for the disk to look up
// a URL. Cache files are deleted with no lock held, after the index that
// no longer names them. CacheOptions is atomic: sessions read it without
// a lock.
class CWWWCache : public CObject, public CLockableBase {
  DECLARE_SERIAL(CWWWCache)

 public:
  // Strings of the index above these lengths are damage, not data; a URL
  // longer than kMaxURLLength is never stored.
  static constexpr std::size_t kMaxURLLength = 16384;
  static constexpr std::size_t kMaxContentTypeLength = 1024;
  static constexpr std::size_t kFileNameLength = 8;

  CWWWCache();
  // Waits for a running purge or verify, then frees the entries.
  ~CWWWCache() override;

  // The settings image of the administration program: CacheDirectory,
  // CacheOptions, LimitCacheSize, SpecifyWhatToCache, MaxSize, AutoPurge,
  // DaysBeforeCheckVolatile, DaysBeforeCheckNonVolatile, TotalSize,
  // TotalHitBytes, then CacheFilter and PurgeFilter. Under the map lock.
  void Serialize(CArchive& ar) override;
  // The values of `section` ("Cache") and its sub-sections
  // "<section>\CacheFilter" and "<section>\PurgeFilter"; loading gives the
  // defaults for missing values. Under the map lock.
  // Whether the store holds the settings afterwards.
  virtual BOOL SaveToRegistry(const std::string& section);
  virtual void LoadFromRegistry(const std::string& section);

  // ---- start-up and shutdown (engine) ----

  // Creates the cache directory when missing, opens "cache.idx" (creating
  // it), reads its records into the map, deletes the cache files that no
  // record names (left by sessions that never committed, such as those of
  // a killed process) and rewrites the index. A damaged record ends the
  // reading: the entries before it stay, the rest of the index is dropped,
  // a warning goes to the event log and to the administrators (a system
  // event), and the cache works on. FALSE when the index cannot be opened;
  // the cache is then neither filled nor used.
  BOOL LoadIndex();
  // Waits for a running purge or verify, rewrites the index, frees every
  // entry and closes the index.
  void CloseIndex();

  // ---- session side ----

  // TRUE for an HTTP GET (variables 12 and 13) without "Authorization" or
  // "Cookie" whose URL the index can hold and, with SpecifyWhatToCache,
  // that CacheFilter matches. FALSE when anything throws.
  BOOL IsCacheable(CPolicySession& session);
  BOOL Contains(const std::string& url);
  // The committed entry of `url`, shared with the cache, or nullptr.
  std::shared_ptr<CCacheEntry> Lookup(const std::string& url);
  int GetExpiryDays(BOOL is_html);
  // Storing (bit 0) or serving (bit 1) is on and no purge or verify runs.
  BOOL IsStoring() const;
  BOOL IsServing() const;
  // A new entry for `url` with the next file name, not yet in the map, or
  // nullptr for a URL that cannot be stored. The caller fills it and hands
  // it to CommitEntry, or drops it.
  std::shared_ptr<CCacheEntry> CreateEntry(const std::string& url);
  // Puts the filled entry into the map in place of an older copy of its
  // URL (whose file is deleted), appends its record to the index (both
  // under the map lock) and applies the size limit.
  void CommitEntry(std::shared_ptr<CCacheEntry> entry);
  // The absolute cache directory, and the path of a cache file in it.
  std::string GetCacheDirectory();
  std::string GetCacheFilePath(const std::string& file_name);

  // ---- administration, scheduler ----

  // Removes the entry of `url` and its file; with `reenable`, storing that
  // the cache itself switched off for the size limit comes on again once
  // the total is below it.
  void RemoveEntry(const std::string& url, BOOL reenable);
  // The administration's removal: a leading "http://" (any case) is
  // dropped first.
  void RemoveByURL(const std::string& url_text);
  // Starts a worker thread at the lowest priority that runs Purge or Verify
  // and ends; FALSE when the thread cannot be started.
  BOOL StartPurge();
  BOOL StartVerify();
  // Waits until no worker of this cache runs; FALSE after `timeout_ms`.
  BOOL WaitForWorkers(DWORD timeout_ms);

  // ---- the steps, public for the workers and the tests ----

  // Rewrites the index from the map and recomputes the totals; errors are
  // swallowed.
  void WriteIndex();
  // Appends one record to the index, after whatever is queued. A caller
  // holding the map lock keeps it for the write; commits queue their
  // records instead and write them once the lock is released.
  void AppendEntry(const CCacheEntry& entry);
  // Removes every entry that PurgeFilter matches, then applies the limit.
  // Returns at once when a purge or verify runs.
  void Purge();
  BOOL PurgeEntryIfMatched(const CCacheEntry& entry);
  // Drops every entry whose file has vanished. Returns at once when a
  // purge or verify runs.
  void Verify();

  // The name that follows `name` in the base-36 counter.
  static std::string NextFileName(const std::string& name);
  // Whether `name` is a name the counter gives: eight of "0"-"9", "A"-"Z".
  static BOOL IsValidFileName(const std::string& name);

  // What the cache does when a purge leaves it over its limit, besides
  // switching storing off: by default notification 131 to every monitor.
  // Tests install their own.
  void SetOverLimitHandler(std::function<void()> handler);

  std::size_t GetCount();
  CCacheTotals GetTotals();

  // ---- settings ----
  BOOL SpecifyWhatToCache = FALSE;
  CRequestFilterCollection CacheFilter;
  CRequestFilterCollection PurgeFilter;
  std::string CacheDirectory = "cache";
  std::atomic<int> CacheOptions{0};
  BOOL LimitCacheSize = FALSE;
  int MaxSize = 50;
  BOOL AutoPurge = TRUE;
  int DaysBeforeCheckVolatile = 2;
  int DaysBeforeCheckNonVolatile = 60;

  // The lock the index is written under, for a test to hold as a writer
  // that is slow to finish.
  std::mutex& IndexLockForTesting() { return IndexLock; }

  // ---- state ----
  double TotalSize = 0;
  double TotalHitBytes = 0;
  std::atomic<BOOL> MaintenanceRunning{FALSE};
  std::string LastFileName = "00000000";

 private:
  using EntryMap = std::map<std::string, std::shared_ptr<CCacheEntry>>;

  BOOL IsOverLimit() const;  // map lock held
  // Takes the entry out of the map and deletes its file; the map lock is
  // held. nullptr when there is none.
  std::shared_ptr<CCacheEntry> TakeEntry(const std::string& url);
  void DeleteCacheFile(const CCacheEntry& entry);
  void DeleteCacheFiles(const std::vector<std::string>& file_names);
  // Queue the entry's record, or the image of the whole map in place of the
  // index (recomputing the totals); the map lock is held.
  void QueueRecordLocked(const CCacheEntry& entry);
  void QueueRewriteLocked();
  // Writes what is queued: a new image first (written aside, handed to the
  // disk and renamed over the index), then the records, appended in one
  // write. The Locked form runs with IndexLock held. Errors are swallowed:
  // records lost here reach the index at its next rewrite.
  void WritePendingIndex();
  void WritePendingIndexLocked();
  // The same unless another thread is writing the index this moment: that
  // one then writes what this thread queued. Records still queued after a
  // run of writes wait for the next write (a crash before it loses them
  // from the index; their files are then unnamed, and go at the next load).
  void WritePendingIndexUnlessWriting();
  bool IsIndexPending();
  // The warning of a damaged index at byte `offset` of `path`, after
  // `records` whole records.
  void ReportDamagedIndex(const std::string& path, ULONGLONG offset, UINT records);
  // Deletes the files of the cache's own naming in `directory` that no
  // entry names; both locks held, at start-up only.
  void RemoveUnindexedFiles(const std::string& directory);
  void StopStoringForLimit();
  void RunWorker(void (CWWWCache::*step)());
  BOOL StartWorker(void (CWWWCache::*step)());

  EntryMap entries_;
  // The cache itself switched storing off for the size limit; new settings
  // clear it. Only then does a removal switch storing on again.
  BOOL stopped_for_limit_ = FALSE;
  std::mutex IndexLock;
  // Writers waiting for IndexLock in WritePendingIndex. A commit that only
  // tries the lock leaves it to them, so that sessions committing as fast
  // as they can never starve a writer that must wait (a purge, a verify).
  std::atomic<int> index_waiters_{0};
  CFile IndexFile;  // guarded by IndexLock; open from LoadIndex to CloseIndex
  std::string index_path_;  // guarded by IndexLock; set while the index is in use
  std::mutex pending_mu_;
  std::vector<BYTE> pending_records_;  // guarded by pending_mu_
  std::vector<BYTE> pending_image_;    // guarded by pending_mu_
  bool pending_rewrite_ = false;       // guarded by pending_mu_
  std::mutex workers_mu_;
  std::condition_variable workers_cv_;
  int workers_ = 0;
  std::mutex handler_mu_;
  std::function<void()> over_limit_handler_;
};

// The engine's one cache; lives as long as the process. The engine owners
// load and close its index, and the configuration loads and saves its
// "Cache" section through it.
CWWWCache& GetWWWCache();
