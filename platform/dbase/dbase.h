// A small dBASE table engine with the calls of the CodeBase kit that the
// history table needs, over a plain dBASE III+ file that any dBASE reader
// opens: version byte 0x03, the 32-byte header (date of the last update,
// record count, header and record length), 32-byte field descriptors ended
// by 0x0D, records flagged ' ' (live) or '*' (deleted), 0x1A after the last
// record, language driver 0x03 (code page 1252).
//
// Index tags are kept in memory: built when the table is opened or made,
// kept up to date by appends, zaps and packs, and never written to disk, so
// the production-index flag of the header stays 0 and readers look for no
// index file. Text fields hold code page 1252: UTF-8 text given to them is
// converted (characters the code page lacks become '?') and cut at the
// field's width.
//
// Crash safety: an append writes the record after the end marker, with a
// new marker behind it, then its flag over the old marker (one byte), and
// only then the header's record count. A write that a kill cuts (the kernel
// stops between pages) thus leaves the old marker where readers that read
// up to it (dbfread) end the table, and a count that readers that trust it
// (dbview) stop at. A table whose header count disagrees with its length
// (a process killed between the writes, a copy cut short) is repaired on
// open to the whole, flagged records that the file holds. Zap and pack write the table anew beside it and rename it into
// place, so a crash leaves either the old table or the new one.
//
// Threads: an environment and its tables belong to one thread at a time;
// nothing here is locked, the caller serialises use (the history table
// holds its named mutex around every call).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Results. 0 is success; r4 values are conditions, e4 values failures, in
// which case CODE4::errorCode, osError and errorText say what went wrong.
inline constexpr int r4success = 0;
inline constexpr int r4bof = 2;
inline constexpr int r4eof = 3;
inline constexpr int e4create = -20;
inline constexpr int e4open = -60;
inline constexpr int e4read = -70;
inline constexpr int e4write = -80;
inline constexpr int e4data = -120;
inline constexpr int e4fieldName = -210;
inline constexpr int e4tagName = -330;
inline constexpr int e4parm = -930;

// Field types this engine writes.
inline constexpr int r4str = 'C';
inline constexpr int r4num = 'N';

struct DATA4;
struct FIELD4;
struct TAG4;

// The environment of the open tables.
struct CODE4 {
  // Non-zero: d4create refuses to replace a file that already exists
  // (e4create, osError EEXIST). Set by code4init.
  int safety = 1;
  // The last failure: its code, the errno behind it (0 when none) and a
  // sentence naming the file and what went wrong.
  int errorCode = 0;
  int osError = 0;
  std::string errorText;
  // What the last successful d4open set right in the file (a record count
  // that disagreed with its length, a partial record); empty when nothing.
  // The caller reports it: a repaired table is never a silent one.
  std::string repairText;

  // The tables open in this environment; code4initUndo closes them.
  std::vector<DATA4*> tables;
  bool initialised = false;
};

// One field of a table to create; an entry with a null name ends the list.
struct FIELD4INFO {
  const char* name;
  int type;
  unsigned short len;
  unsigned short dec;
  unsigned short nulls;
};

// One index tag to create: the key is the field named by `expression`
// (compared as a number for N fields, as text otherwise). Filters, unique
// keys and descending order are not supported (e4parm). An entry with a
// null name ends the list.
struct TAG4INFO {
  const char* name;
  const char* expression;
  const char* filter;
  short unique;
  unsigned short descending;
};

// Makes the environment ready; 0 on success.
int code4init(CODE4* code);
// Closes every table still open in it; 0.
int code4initUndo(CODE4* code);

// Opens the table `name` for reading and writing and builds the in-memory
// `tags` (none when null) from its records, repairing a record count that
// disagrees with the file's length first (CODE4::repairText says so). A
// header length other than its field list's (a damaged header, which would
// put the records where no reader looks) is refused, never repaired, since
// either could be the wrong one. Returns the table, owned by the
// environment until d4close, or nullptr with errorCode e4open (the file is
// missing or cannot be opened; osError says which, ENOENT for a missing
// one), e4data (it is no dBASE III table this engine can use) or e4tagName
// (a tag names no field).
DATA4* d4open(CODE4* code, const char* name, const TAG4INFO* tags = nullptr);
// Makes the table `name` with `fields` and `tags` and opens it; nullptr on
// failure (e4create, e4fieldName, e4tagName, e4parm, e4write).
DATA4* d4create(CODE4* code, const char* name, const FIELD4INFO* fields, const TAG4INFO* tags);
// Writes the current record when it was changed, flushes and closes the
// file and frees the table; 0, or e4write when the last writes failed.
int d4close(DATA4* data);

// A field or a tag by name (case-insensitive); nullptr when the table has
// none of that name. Owned by the table.
FIELD4* d4field(DATA4* data, const char* name);
TAG4* d4tag(DATA4* data, const char* name);
// Navigation follows the tag's order; nullptr selects record order.
void d4tagSelect(DATA4* data, TAG4* tag);

// Moves to the first or last record: 0 when positioned on one, r4eof for
// an empty table; e4read when the record cannot be read.
int d4top(DATA4* data);
int d4bottom(DATA4* data);
// Moves `n` records on (or back for a negative n): 0 when a record was
// reached, r4eof past the end, r4bof before the start.
int d4skip(DATA4* data, long n);

// The current record's number (1 is the first), 0 when none.
long d4recNo(DATA4* data);
// Flags the current record deleted; d4pack removes it. 0, or e4parm
// without a current record.
int d4delete(DATA4* data);

// The record width in bytes (the deletion flag and every field) and the
// number of records.
int d4recWidth(DATA4* data);
long d4recCount(DATA4* data);

// Starts a new record with every field blank; 0. Fill it with f4assign
// and f4assignLong, then d4append writes it after the last record (0, or
// e4write when it could not be written; the table is then unchanged).
int d4appendStart(DATA4* data, int use_memo_entries);
int d4append(DATA4* data);

// A batch of appends: between d4batchStart and d4batchEnd, d4append keeps
// the records in memory (the table counts them and the tags hold them, but
// no record is current after an append), and d4batchEnd writes them all,
// with the end marker, in one write and then the header's count once: a
// crash leaves whole records only, as with single appends. d4batchEnd
// returns 0, or e4write when the records could not be written (the table
// is then as it was before the batch). Any other call that reads or
// rewrites records ends a pending batch first.
int d4batchStart(DATA4* data);
int d4batchEnd(DATA4* data);

// Removes the records `first` to `last` (clamped to the table), keeping
// the order of the others; 0 or e4write.
int d4zap(DATA4* data, long first, long last);
// Removes every record flagged deleted; 0 or e4write.
int d4pack(DATA4* data);
// Rebuilds every tag from the records; 0 or e4read.
int d4reindex(DATA4* data);
// Record locks are the caller's (a named mutex); nothing to release. 0.
int d4unlock(DATA4* data);
// Writes the current record when it was changed and hands the file's data
// to the disk; 0 or e4write.
int d4flush(DATA4* data);

// The field's value as a number: the integer part of its text, 0 for a
// blank or unreadable one.
long f4long(const FIELD4* field);
// Puts `text` (UTF-8) into the current record: C fields left-justified,
// N fields right-justified, space-padded and cut at the width.
void f4assign(FIELD4* field, const char* text);
// Puts a number: right-justified in N fields (asterisks when it does not
// fit, as dBASE writes them), left-justified in C fields.
void f4assignLong(FIELD4* field, long value);

namespace trovane::platform {

// UTF-8 text in code page 1252: every character that the code page holds
// becomes its byte, any other character (and any byte that is not part of
// well-formed UTF-8) becomes '?'.
std::string ToCodePage1252(std::string_view utf8);

}  // namespace trovane::platform
