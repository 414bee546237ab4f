// Requests the gateway answers from its own disk: the internal resources
// (listing icons, the login page's files) below the program's "Resources"
// and "Java" folders. The local web server and its CGI programs answer with
// the file-access-denied page in this version.
#include <cstdio>
#include <memory>

#include "engine/service.h"
#include "foundation/text_conversions.h"
#include "platform/classlib/date_time.h"
#include "platform/os/file_ops.h"
#include "platform/os/home.h"
#include "platform/classlib/text.h"
#include "platform/os/threads.h"
#include "proxies/www/http_date.h"
#include "proxies/www/mime_types.h"
#include "proxies/www/www_session.h"

namespace {

const char kInternalLabel[] = "trovane-internal";
// The only folders of the program's directory that the internal address
// reaches; everything else there (the registry, logs, the history table)
// stays private.
const char* const kInternalFolders[] = {"Resources", "Java"};

// The path forms no request may use to leave the folder it names.
bool IsForbiddenPath(const std::string& path) {
  return path.find("..") != std::string::npos || path.find(':') != std::string::npos ||
         path.find("\\\\") != std::string::npos || path.find("/\\") != std::string::npos ||
         path.find("//") != std::string::npos || path.find('\0') != std::string::npos;
}

// The file below one of the internal folders that `relative` names, or ""
// when it names none (a directory, a missing file, a link leading out).
std::string InternalFile(const std::string& relative) {
  using namespace trovane::platform;
  const std::string home = HomeFolder();
  for (const char* folder : kInternalFolders) {
    const std::string prefix = std::string(folder) + "/";
    if (relative.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string base = CanonicalPath(home + "/" + folder);
    if (base.empty()) return "";
    const std::string file = CanonicalPath(home + "/" + relative);
    if (file.empty() || !IsRegularFile(file)) return "";
    const std::string b = base + "/";
    if (file.compare(0, b.size(), b) != 0) return "";
    return file;
  }
  return "";
}

}  // namespace

void CWWWSession::ServeLocalRequest() {
  std::string path;
  UrlDecode(Resource, path);
  if (IsForbiddenPath(Resource) || IsForbiddenPath(path)) {
    SendErrorPage(HttpErrorPage::kAccessDenied);
    Terminate(exit_code::kError);
    return;
  }
  if (path.find(kInternalLabel) != std::string::npos &&
      (cstr::EqualsNoCase(Method, "GET") || cstr::EqualsNoCase(Method, "HEAD"))) {
    ServeInternalResource(path);
    Terminate(exit_code::kNormal);
    return;
  }
  // The local web server and CGI come in a later version.
  SendErrorPage(HttpErrorPage::kFileAccessDenied);
  Terminate(exit_code::kError);
}

void CWWWSession::ServeInternalResource(const std::string& resource) {
  std::string path;
  UrlDecode(resource, path);
  const std::size_t label = path.find(kInternalLabel);
  std::string relative;
  if (label != std::string::npos) {
    const std::size_t after = label + sizeof kInternalLabel - 1 + 1;  // and the "/" after it
    if (after <= path.size()) relative = path.substr(after);
  }
  const std::string file_name =
      IsForbiddenPath(resource) || IsForbiddenPath(path) ? std::string() : InternalFile(relative);
  trovane::platform::StdioFile file =
      file_name.empty() ? nullptr : trovane::platform::OpenFileForReading(file_name);
  if (!file) {
    SendErrorPage(HttpErrorPage::kFileAccessDenied);
    return;
  }
  try {
    const auto size = trovane::platform::FileSizeOf(file_name);
    const std::time_t written = trovane::platform::FileWriteTimeOf(file_name);
    const std::string header = cstr::Format(
        "HTTP/1.0 200 Document Follows\r\nDate: %s\r\nServer: %s\r\nContent-Type: %s\r\n"
        "Content-Length: %u\r\nLast-Modified: %s\r\n\r\n",
        FormatGmtDate(CTime::GetCurrentTime()).c_str(), "Trovane Engine",
        GetMimeType(relative).c_str(), static_cast<unsigned>(size),
        FormatGmtDate(CTime(written)).c_str());
    Send(header);
    if (!cstr::EqualsNoCase(Method, "HEAD")) ClientSocket.SendFile(file.get());
    WriteSessionLog(log_level::kDebug, "Served File %s in thread %x\n", file_name.c_str(),
                    static_cast<unsigned>(GetCurrentThreadId()));
    DrainClient();
  } catch (...) {
    // The client went away; the session ends either way.
  }
}
