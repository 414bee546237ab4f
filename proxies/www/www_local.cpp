// Requests the gateway answers from its own disk: the internal resources
// (listing icons, the login page's files) below the program's "Resources"
// and "Java" folders, and, with the non-proxy action of a local server,
// the files below "ServerRoot" with a default document for folders, their
// listings and the CGI programs below "CGIRoot".
//
// Every file served resolves inside its folder after the request has been
// decoded and after every symbolic link has been followed: a link inside
// the web server's folder that leads out of it serves nothing.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "engine/service.h"
#include "foundation/text_conversions.h"
#include "foundation/x1_socket_exception.h"
#include "platform/classlib/date_time.h"
#include "platform/classlib/text.h"
#include "platform/os/descriptor_budget.h"
#include "platform/os/file_ops.h"
#include "platform/os/home.h"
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

unsigned ThreadId() { return static_cast<unsigned>(GetCurrentThreadId()); }

// The path forms no request may use to leave the folder it names.
bool IsForbiddenPath(const std::string& path) {
  return path.find("..") != std::string::npos || path.find(':') != std::string::npos ||
         path.find("\\\\") != std::string::npos || path.find("/\\") != std::string::npos ||
         path.find("//") != std::string::npos || path.find('\0') != std::string::npos;
}

// Whether the real path `real` is `base` itself or lies below it.
bool IsInside(const std::string& base, const std::string& real) {
  if (base.empty() || real.empty()) return false;
  if (real == base) return true;
  const std::string prefix = base == "/" ? base : base + "/";
  return real.compare(0, prefix.size(), prefix) == 0;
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
    const std::string file = CanonicalPath(home + "/" + relative);
    if (file.empty() || !IsRegularFile(file) || !IsInside(base, file) || file == base) return "";
    return file;
  }
  return "";
}

// "ServerRoot" as the web server uses it: backslashes turned into "/" and
// no trailing "/" (a root of "/" itself stays "/").
std::string WebRoot(const std::string& server_root) {
  std::string root = server_root;
  BackslashToSlash(root);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

}  // namespace

std::string CWWWSession::ResolveServedPath(const std::string& path, BOOL want_directory) {
  // An empty root would make every path a path of the whole disk (or of
  // the gateway's own folder): it serves nothing.
  if (ServerRoot.empty()) return "";
  const std::string base = trovane::platform::CanonicalPath(WebRoot(ServerRoot));
  const std::string real = trovane::platform::CanonicalPath(path);
  if (!IsInside(base, real)) return "";
  const bool regular = trovane::platform::IsRegularFile(real);
  if (want_directory ? regular : !regular) return "";
  return real;
}

void CWWWSession::ServeLocalRequest() {
  std::string path;
  UrlDecode(Resource, path);
  if (IsForbiddenPath(Resource) || IsForbiddenPath(path)) {
    SendErrorPage(HttpErrorPage::kAccessDenied);
    Terminate(exit_code::kError);
    return;
  }
  const bool internal = path.find(kInternalLabel) != std::string::npos;
  // A CGI request names the label as the path's whole first segment.
  std::string label = CGILabel;
  BackslashToSlash(label);
  while (!label.empty() && label.back() == '/') label.pop_back();
  const bool cgi = !internal && !label.empty() && path.size() > label.size() &&
                   path[0] == '/' && path.compare(1, label.size(), label) == 0 &&
                   (path.size() == label.size() + 1 || path[label.size() + 1] == '/');
  if (cstr::EqualsNoCase(Method, "GET")) {
    if (cgi) {
      RunCGI();
      return;
    }
    ServeFile(path);
    Terminate(exit_code::kNormal);
    return;
  }
  if (cstr::EqualsNoCase(Method, "HEAD")) {
    HeadFile(path);
    Terminate(exit_code::kNormal);
    return;
  }
  if (cstr::EqualsNoCase(Method, "POST") && cgi) {
    RunCGI();
    return;
  }
  // A POST to a file has no program to take it: the client is told so
  // rather than left without an answer.
  SendErrorPage(HttpErrorPage::kMethodNotImplemented);
  Terminate(exit_code::kNormal);
}

void CWWWSession::ServeFile(const std::string& path) {
  if (path.find(kInternalLabel) != std::string::npos) {
    ServeInternalResource(path);
    return;
  }
  if (!(IsNonProxyRequest && NonProxyRequestAction == non_proxy_action::kLocalServer)) {
    SendErrorPage(HttpErrorPage::kFileAccessDenied);
    return;
  }
  std::string mime;
  const std::string file_name = FindServedFile(path, mime);
  if (file_name.empty()) {
    // No file and no default document: a folder may still be listed.
    const std::string full = WebRoot(ServerRoot) + path;
    if (AllowDirectoryBrowsing && !ResolveServedPath(full, TRUE).empty()) {
      std::string directory = full;
      if (directory.back() != '/') directory += '/';
      BrowseDirectory(directory);
      return;
    }
    SendErrorPage(HttpErrorPage::kFileAccessDenied);
    return;
  }
  SendServedFile(file_name, mime, TRUE);
}

std::string CWWWSession::FindServedFile(const std::string& path, std::string& mime) {
  if (ServerRoot.empty()) return "";
  const std::string full = WebRoot(ServerRoot) + path;
  std::string file = ResolveServedPath(full, FALSE);
  if (!file.empty()) {
    mime = GetMimeType(full);
    return file;
  }
  if (DefaultFilename.empty() || ResolveServedPath(full, TRUE).empty()) return "";
  std::string directory = full;
  if (!directory.empty() && directory.back() != '/' && directory.back() != '\\') directory += '/';
  file = ResolveServedPath(directory + DefaultFilename, FALSE);
  if (!file.empty()) mime = GetMimeType(DefaultFilename);
  return file;
}

bool CWWWSession::ChargeServedFile(trovane::platform::DescriptorCharge& charge) {
  // A file the session sends from counts against its client as the
  // session's sockets do; a client past its share hears so (503).
  if (charge.ChargeOpened(1, true)) return true;
  SendSocketErrorPage(X1SocketException(WSAEUSERS));
  return false;
}

void CWWWSession::SendServedFile(const std::string& file_name, const std::string& mime,
                                 BOOL with_body) {
  // The file stays open while a client that may never read is sent it.
  trovane::platform::DescriptorCharge charge;
  if (!ChargeServedFile(charge)) return;
  trovane::platform::StdioFile file = trovane::platform::OpenFileForReading(file_name);
  if (!file) {
    SendErrorPage(HttpErrorPage::kFileAccessDenied);
    return;
  }
  try {
    const auto size = trovane::platform::FileSizeOf(file_name);
    const std::string modified =
        FormatGmtDate(CTime(trovane::platform::FileWriteTimeOf(file_name)));
    std::string status = with_body ? "200 Document Follows" : "200 OK";
    bool body = with_body != FALSE;
    if (with_body && !cstr::EqualsNoCase(GetRequestHeader("Pragma"), "NO-CACHE")) {
      CTime asked;
      CTime written;
      if (ParseHTTPDate(GetRequestHeader("If-Modified-Since"), asked) &&
          ParseHTTPDate(modified, written) && asked == written) {
        status = "304 Use cached copy";
        body = false;
      }
    }
    Send(cstr::Format("HTTP/1.0 %s\r\nDate: %s\r\nServer: %s\r\nContent-Type: %s\r\n"
                      "Content-Length: %llu\r\nLast-Modified: %s\r\n\r\n",
                      status.c_str(), FormatGmtDate(CTime::GetCurrentTime()).c_str(),
                      "Trovane Engine", mime.c_str(), static_cast<unsigned long long>(size),
                      modified.c_str()));
    if (body) ClientSocket.SendFile(file.get());
    if (with_body) {
      WriteSessionLog(log_level::kDebug, "Served File %s in thread %x\n", file_name.c_str(),
                      ThreadId());
    } else {
      WriteSessionLog(log_level::kDebug, "HEAD command for File %s in thread %x\n",
                      file_name.c_str(), ThreadId());
    }
    DrainClient();
  } catch (...) {
    // The client went away; the session ends either way.
  }
}

void CWWWSession::HeadFile(const std::string& path) {
  if (path.find(kInternalLabel) != std::string::npos) {
    ServeInternalResource(path);
    return;
  }
  std::string mime;
  const std::string file_name =
      IsNonProxyRequest && NonProxyRequestAction == non_proxy_action::kLocalServer
          ? FindServedFile(path, mime)
          : std::string();
  if (file_name.empty()) {
    // The status a GET would have had, without its page.
    try {
      AnswerClient("HTTP/1.0 " + ErrorPageStatus(HttpErrorPage::kFileAccessDenied) +
                   "\r\nServer: Trovane Engine\r\nContent-Type: text/html\r\n\r\n");
    } catch (...) {
    }
    return;
  }
  SendServedFile(file_name, mime, FALSE);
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
  trovane::platform::DescriptorCharge charge;
  if (!ChargeServedFile(charge)) return;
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
                    ThreadId());
    DrainClient();
  } catch (...) {
    // The client went away; the session ends either way.
  }
}
