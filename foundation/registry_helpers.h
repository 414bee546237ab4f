// Settings in the registry: single values read and written in a "section"
// (a sub-key path such as "Services\WWW" or "ErrorStrings\SocketErrors")
// below the application key HKEY_LOCAL_MACHINE\SOFTWARE\<company>\<product>,
// and the same below any open key for the operating system's own keys.
//
// Every load function is a list of reads with defaults: a read of a missing
// section or value gives the caller's default and never creates the
// section; a write creates the section it needs. Each helper opens and
// closes its keys within the call and keeps no handle, so another process
// changing the store is seen at once. No helper throws; a store that cannot
// be opened makes reads give their defaults and writes return FALSE.
//
// Any thread may call any helper. "None" for a section, value name or text
// is a null pointer.
//
// Encodings: integers (int, DWORD, BOOL) as REG_DWORD of 4 little-endian
// bytes; text as REG_SZ with its terminating NUL; doubles as REG_BINARY of
// the 8 bytes of the IEEE 754 value; blocks as REG_BINARY; string lists are
// read from REG_MULTI_SZ. The stored type is not checked on reading: any
// value of the right size is taken.
#pragma once

#include <string>
#include <vector>

#include "platform/os/registry.h"
#include "platform/os/win_types.h"

// ---- the application key ----

// Sets the company and product names of the application key (initially
// "Vorn Software" and "Trovane"). Later calls of every thread use the new
// names; a helper running meanwhile uses either the old or the new pair.
void SetRegistryRoot(const char* company, const char* product);

// Opens HKEY_LOCAL_MACHINE\SOFTWARE and below it creates or opens the
// company key and the product key. Returns the product key, which the
// caller closes with RegCloseKey, or nullptr on failure (also when a root
// name is empty).
HKEY OpenAppKey();

// No section: the application key itself; otherwise the section below it,
// created when missing. The caller closes the key; nullptr on failure.
HKEY OpenAppSubKey(const char* section);

// No path: `key` itself, and nothing new is opened (so the caller must not
// close the result separately); otherwise the sub-key, created when
// missing, which the caller closes. nullptr on failure.
HKEY OpenRegSubKey(HKEY key, const char* sub_key);

// TRUE when `sub_key` is given and opens for reading below `key`.
BOOL RegKeyExists(HKEY key, const char* sub_key);
// TRUE when `section` is given and exists below the application key;
// nothing is created.
BOOL RegSectionExists(const char* section);

// Deletes the section with every level below it, all in one step. A
// sub-key that cannot be deleted stops the walk and stays with the rest.
// With no section every sub-key of the application key is deleted and then
// the application key itself.
void DeleteRegTree(const char* section);

// ---- values below the application key ----
// Each opens the application key, works through the key-based helper of
// the same kind and closes it again.

int GetRegInt(const char* section, const char* entry, int default_value);
std::string GetRegString(const char* section, const char* entry, const char* default_value);
double GetRegDouble(const char* section, const char* entry, double default_value);
// Copies the value into `buffer`; returns the number of bytes, or 0 when it
// is missing or does not fit in `size` bytes.
UINT GetRegBinary(const char* section, const char* entry, BYTE* buffer, UINT size);

BOOL WriteRegInt(const char* section, const char* entry, int value);
// No text deletes the value; no value name deletes the section key itself
// (which fails while it has sub-keys).
BOOL WriteRegString(const char* section, const char* entry, const char* value);
BOOL WriteRegDouble(const char* section, const char* entry, double value);
BOOL WriteRegBinary(const char* section, const char* entry, const BYTE* data, UINT count);

BOOL RegValueExists(const char* section, const char* entry);
// Creates the section when it is missing, then deletes the value. TRUE when
// the value was deleted; FALSE when there was none or the section could not
// be opened.
BOOL DeleteRegValue(const char* section, const char* entry);

// ---- values below an open key ----
// The same rules with `key` in place of the application key. `key` stays
// open: only the keys a helper opens itself are closed by it.

int GetRegIntFrom(HKEY key, const char* section, const char* entry, int default_value);
std::string GetRegStringFrom(HKEY key, const char* section, const char* entry,
                             const char* default_value);
double GetRegDoubleFrom(HKEY key, const char* section, const char* entry, double default_value);
UINT GetRegBinaryFrom(HKEY key, const char* section, const char* entry, BYTE* buffer, UINT size);

BOOL WriteRegIntTo(HKEY key, const char* section, const char* entry, int value);
BOOL WriteRegStringTo(HKEY key, const char* section, const char* entry, const char* value);
BOOL WriteRegDoubleTo(HKEY key, const char* section, const char* entry, double value);
BOOL WriteRegBinaryTo(HKEY key, const char* section, const char* entry, const BYTE* data,
                      UINT count);

BOOL RegValueExistsIn(HKEY key, const char* section, const char* entry);
BOOL DeleteRegValueIn(HKEY key, const char* section, const char* entry);

// Appends each string of a multi-string value to `list` (which is not
// emptied first). The walk stops at an empty string or at the end of the
// data, whichever comes first; a last string without its NUL is taken up to
// the end of the data.
void ReadRegStringList(HKEY key, const char* section, const char* entry,
                       std::vector<std::string>& list);
