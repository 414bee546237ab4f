// The installed services' entries in the registry store (internal to
// service control; callers include service_control.h): one key per service
// below HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services with its
// "Type", "Start", "ErrorControl", "ImagePath", "DisplayName", optionally
// "Environment" (REG_MULTI_SZ of NAME=value strings that the service's
// process gets over the starter's) and, for an entry deleted while its
// service runs, "DeleteFlag". Every function may be
// called from any thread; each returns ERROR_SUCCESS or the registry's
// error, and ERROR_SERVICE_DOES_NOT_EXIST for a name that has no entry.
// A write is one registry transaction: no reader sees an entry half made.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/os/errors.h"
#include "platform/os/service_control.h"

namespace trovane::platform::service_detail {

inline constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
inline constexpr std::size_t kMaxNameLength = 256;

// Service names (and display names) compare without regard to case.
bool EqualsNoCase(const std::string& a, const std::string& b);

struct Entry {
  DWORD type = SERVICE_WIN32_OWN_PROCESS;
  DWORD start = SERVICE_DEMAND_START;
  DWORD error_control = SERVICE_ERROR_NORMAL;
  std::string image_path;
  std::string display_name;
  std::vector<std::string> environment;  // read only: installers write it themselves
  bool delete_flag = false;
};

// ERROR_SUCCESS with *entry filled, ERROR_SERVICE_DOES_NOT_EXIST, or a store
// error. A key without "Type" is not a service (the event-log sources, for
// one, live below the same key).
LONG ReadEntry(const std::string& name, Entry* entry);

// Writes every value of the entry, creating its key when missing.
LONG WriteEntry(const std::string& name, const Entry& e);

// Deletes the entry's key with everything below it.
LONG RemoveEntry(const std::string& name);

// ERROR_DUPLICATE_SERVICE_NAME when `text` is the name or display name of
// an installed service other than `self`.
LONG CheckNameUnused(const std::string& text, const std::string& self);

// Removes an entry that was deleted while its service ran, once the
// service is stopped (see service_run_files.h). True when the entry went.
bool ReapDeletedEntry(const std::string& name, const Entry& e);

bool ValidName(const char* name);
bool ValidType(DWORD type);
bool ValidStart(DWORD start);
bool ValidErrorControl(DWORD error_control);

// The program of an image path: the quoted part when it starts with a
// quote (arguments may follow), else the whole text.
std::string ProgramOf(const std::string& image_path);

}  // namespace trovane::platform::service_detail
