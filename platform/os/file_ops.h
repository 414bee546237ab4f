// Files by name: deleting or renaming one, asking whether one exists and
// listing a directory's files, the calls the cache needs besides CFile; reading or
// writing a whole small file (language files, registry exports); opening a
// file for a reader that streams it (served files); and the real path, size
// and time of a file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "platform/os/win_types.h"

// Deletes the file `path`. FALSE with the last error set when it cannot be
// deleted (ERROR_FILE_NOT_FOUND for a missing file, ERROR_ACCESS_DENIED, and
// so on). Any thread.
BOOL DeleteFile(const char* path);

// TRUE when `path` names an existing regular file. Any thread.
BOOL FileExists(const char* path);

// Gives the file `from` the name `to` in one step, replacing a file of that
// name: a reader opening `to` meanwhile finds the old file or the new one
// whole, never a mix. Both names lie on one file system. FALSE with the last
// error set when it cannot be renamed (`from` then stays). Any thread.
BOOL MoveFileReplacing(const char* from, const char* to);

// The names (without the directory) of the regular files in `directory`, in
// no particular order, into `names` (replacing what it held). Directories,
// symbolic links and every other kind are left out, so a caller that
// deletes what it lists deletes only files of that directory itself. FALSE
// with the last error set when the directory cannot be read. Any thread.
BOOL ListFiles(const char* directory, std::vector<std::string>& names);

namespace trovane::platform {

// Reads the whole file `path` as bytes into `out` (replacing what it held).
// false with errno set when it cannot be opened or read. Any thread.
bool ReadWholeFile(const std::string& path, std::string& out);

// Writes `data` as the whole file `path`, made or truncated first. false
// with errno set when it cannot be opened or written. Any thread.
bool WriteWholeFile(const std::string& path, const std::string& data);

// A file open for reading by a C stream; the pointer closes it.
struct StdioCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using StdioFile = std::unique_ptr<std::FILE, StdioCloser>;

// Opens `path` for reading in binary mode; null (errno set) when it cannot
// be opened. A directory is not a file: it fails with EISDIR. The caller
// owns the stream. Any thread.
StdioFile OpenFileForReading(const std::string& path);

// One entry of a directory as a listing shows it.
struct DirectoryEntry {
  std::string name;           // without the directory
  bool is_directory = false;  // following a symbolic link
  std::uintmax_t size = 0;    // bytes of a regular file, else 0
  std::time_t write_time = 0; // last write, seconds since 1970 (UTC)
  bool read_only = false;     // the owner may not write it
  bool hidden = false;        // its name begins with "." ("." and ".." are not)
};

// The entries of `directory`, "." and ".." included, in the order the
// system lists them, into `entries` (replacing what it held). false with
// errno set when the directory cannot be read. Any thread.
bool ListDirectory(const std::string& directory, std::vector<DirectoryEntry>& entries);

// The absolute path of `path` with every symbolic link, "." and ".."
// resolved; "" when it does not exist or cannot be resolved. Any thread.
std::string CanonicalPath(const std::string& path);

// TRUE when `path` names a regular file, following symbolic links. Any
// thread.
bool IsRegularFile(const std::string& path);

// The size of the file `path` in bytes; UINTMAX_MAX when it cannot be
// read. Any thread.
std::uintmax_t FileSizeOf(const std::string& path);

// The time `path` was last written, in seconds since 1 January 1970 (UTC);
// an unspecified far-past value when it cannot be read. Any thread.
std::time_t FileWriteTimeOf(const std::string& path);

}  // namespace trovane::platform
