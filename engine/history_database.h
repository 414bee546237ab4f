// CHistoryDatabase: the history table "history.dbf", one record per
// finished session (who, from where, what, when, how long, how many
// bytes), kept under a size limit on every append and purged of old
// records by a schedule action. One global object owns it.
//
// Threads: records are appended and flushed on the log-writer thread, the
// purge runs on the scheduler thread, the settings are read and replaced
// by the configuration and the administration commands on theirs. Every
// access to the table (open, append, flush, trim, purge, close) runs under
// the named mutex "TK HistoryDB Lock", so a purge never meets an append
// half done; an in-process mutex taken first guards the fields.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/log_manager.h"
#include "engine/message.h"
#include "platform/dbase/dbase.h"
#include "platform/classlib/runtime_class.h"
#include "platform/os/win_types.h"

class CArchive;

class CHistoryDatabase : public CObject {
  DECLARE_SERIAL(CHistoryDatabase)

 public:
  static constexpr const char* kLockName = "TK HistoryDB Lock";
  static constexpr const char* kFileName = "history.dbf";
  static constexpr long long kMegabyte = 1048576;

  CHistoryDatabase();
  CHistoryDatabase(const CHistoryDatabase&) = delete;
  CHistoryDatabase& operator=(const CHistoryDatabase&) = delete;
  // Closes the table.
  ~CHistoryDatabase() override;

  // Opens "history.dbf" in the folder `Path` (made when missing), creating
  // the table when there is none, and sets LastId to the highest ID in it.
  // FALSE when already open, and when it cannot be opened: GetOpenError
  // then says why. A file of that name that exists but cannot be used is
  // never replaced: history stays off for the run and the file is kept.
  // Called once, by the engine's start-up.
  BOOL Open();

  // Appends the record (ID LastId + 1) and then trims the table to
  // MaxSize. The new ID, or -1 when the table is closed, appending is off
  // or the write failed (its ID is used up then). Log-writer thread.
  int AppendRecord(const CHistoryMessage& record);
  // The records of one log-writer pass, in order: one hold of the named
  // mutex, one write of all of them (whole records only reach the file),
  // one trim to MaxSize and one sync. The last new ID, or -1 as above.
  // Log-writer thread.
  int AppendRecords(const std::vector<const CHistoryMessage*>& records);
  // Hands the table's writes to the disk, when open. Log-writer thread,
  // once per batch that appended records.
  void Flush();
  // Removes every record whose STARTTIME is more than MaxDays whole days
  // before now, wherever it stands in the file. Scheduler thread; nothing
  // when the table is closed, and a failure leaves the table as it was.
  void Purge();
  // Closes the table and the named mutex when open. Only once no append
  // or purge can still run (program exit).
  void Close();

  // The four settings of `section` ("HistoryDB"). An empty "Path" becomes
  // the home folder, which is stored at once.
  void LoadFromRegistry(const char* section);
  // The four settings in one registry transaction: all of them are stored
  // or none. FALSE when the store refused them.
  BOOL SaveToRegistry(const char* section);
  // LastId, Enabled, MaxSize, MaxDays, Path; reading replaces all five.
  void Serialize(CArchive& ar) override;
  // Enabled, MaxSize, MaxDays and Path of `other` (an image an
  // administrator sent); LastId stays: it numbers the records the table
  // holds, and another value would give two records one ID.
  void TakeSettingsFrom(const CHistoryDatabase& other);
  // TakeSettingsFrom, stored into `section` in the same step: the store's
  // write transaction is held from before the change until it has been
  // stored, so of two replacements the later one is the one that both the
  // store and this object keep. When the store refuses, the settings stay
  // as they were and the answer is FALSE.
  BOOL ReplaceSettings(const CHistoryDatabase& other, const char* section);

  // Why the last Open failed; empty after one that succeeded.
  std::string GetOpenError() const;
  // What the last successful Open set right in a damaged file (its record
  // count, a partial record); empty when the file was whole.
  std::string GetOpenRepair() const;
  // The table's file: `Path` (against the home folder when relative) and
  // "history.dbf".
  std::string GetFileName() const;
  // What the log writer appends through: this object's AppendRecord and
  // Flush. Lives as long as the object.
  CHistorySink& Sink() { return sink_; }

  // ---- settings and state; the in-process mutex guards them ----
  int LastId = 0;
  BOOL Enabled = TRUE;
  int MaxSize = 20;  // megabytes of records; below 1 counts as 1
  int MaxDays = 7;
  BOOL IsOpen = FALSE;
  int RecordWidth = 0;
  std::string Path;
  HANDLE Lock = nullptr;

 private:
  class HistorySink : public CHistorySink {
   public:
    explicit HistorySink(CHistoryDatabase& owner) : owner_(owner) {}
    void AppendRecord(const CHistoryMessage& record) override { owner_.AppendRecord(record); }
    void Flush() override { owner_.Flush(); }
    void AppendBatch(const std::vector<const CHistoryMessage*>& records) override {
      owner_.AppendRecords(records);
    }

   private:
    CHistoryDatabase& owner_;
  };
  class TableLock;

  BOOL Fail(std::string text);
  // Fills the new record's fields and appends it (LastId + 1); the ID, or
  // -1. Under both locks.
  int AppendOne(const CHistoryMessage& record);
  std::string FolderLocked() const;
  // Removes the oldest records when the records exceed MaxSize; the table
  // then holds about 80 % of it. Under both locks.
  void Trim();

  mutable std::recursive_mutex mu_;
  std::string open_error_;
  std::string open_repair_;
  CODE4 code_;
  DATA4* data_ = nullptr;
  FIELD4* id_ = nullptr;
  FIELD4* compname_ = nullptr;
  FIELD4* username_ = nullptr;
  FIELD4* tkusername_ = nullptr;
  FIELD4* ip_number_ = nullptr;
  FIELD4* appname_ = nullptr;
  FIELD4* type_ = nullptr;
  FIELD4* desc_ = nullptr;
  FIELD4* starttime_ = nullptr;
  FIELD4* duration_ = nullptr;
  FIELD4* bytesin_ = nullptr;
  FIELD4* bytesout_ = nullptr;
  TAG4* tag_ = nullptr;
  HistorySink sink_{*this};
};

// The process's one history table; lives as long as the process.
CHistoryDatabase& GetHistoryDatabase();
