// The HTML listings the WWW session sends: the local web server's folder
// listings and the parts they share with the listings of ftp:// folders
// (icons and footer). Every name and text from a disk or a server is
// HTML-escaped, and links carry names %-encoded.
#include <algorithm>

#include "engine/product.h"
#include "engine/service.h"
#include "foundation/registry_helpers.h"
#include "platform/classlib/date_time.h"
#include "platform/classlib/text.h"
#include "platform/os/file_ops.h"
#include "platform/os/home.h"
#include "platform/os/threads.h"
#include "proxies/www/http_date.h"
#include "proxies/www/local_pages.h"
#include "proxies/www/www_session.h"

namespace {

// The maker's web address in every listing's footer: "MakerURL" of
// "Settings".
const char kDefaultMakerURL[] = "http://www.vorn.example/";

bool ReadableResource(const std::string& relative) {
  return trovane::platform::IsRegularFile(trovane::platform::HomeFolder() + "/" + relative);
}

// Only names of letters and digits can name an icon file.
bool IsPlainExtension(const std::string& extension) {
  if (extension.empty() || extension.size() > 16) return false;
  return std::all_of(extension.begin(), extension.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

}  // namespace

std::string CWWWSession::GetIconURL(const std::string& name, BOOL is_directory) {
  std::string base;
  if (HandedOver) {
    base = cstr::Format("http://%s:%u/trovane-internal", HandedOverHost.c_str(),
                        static_cast<unsigned>(HandedOverPort));
  } else {
    base = cstr::Format("http://%s:%u/trovane-internal", ClientSocket.GetLocalAddressString().c_str(),
                        ClientSocket.GetLocalPort());
  }
  if (is_directory) {
    if (ReadableResource("Resources/Directory.gif")) return base + "/Resources/Directory.gif";
    return "internal-gopher-menu";
  }
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    const std::string extension = name.substr(dot + 1);
    if (IsPlainExtension(extension) && ReadableResource("Resources/" + extension + ".gif")) {
      return base + "/Resources/" + extension + ".gif";
    }
  }
  if (ReadableResource("Resources/Default.gif")) return base + "/Resources/Default.gif";
  return "internal-gopher-unknown";
}

void CWWWSession::SendListingFooter() {
  const std::string maker = GetRegString("Settings", "MakerURL", kDefaultMakerURL);
  Send(std::string("</PRE><HR><FONT COLOR=BLUE SIZE=2><I><B>") + HtmlEscape(kProductName) +
       " Proxy Server by <A HREF=\"" + HtmlEscape(maker) + "\">Vorn Limited</A>" +
       "</B></I></FONT></BODY></HTML>" + "\r\n");
}

void CWWWSession::SendDirectoryHeader(const std::string& directory) {
  const std::string shown = HtmlEscape(directory);
  Send(cstr::Format("HTTP/1.0 200 Document Follows\r\nDate: %s\r\nServer: %s\r\n"
                    "Content-Type: text/html\r\n\r\n",
                    FormatGmtDate(CTime::GetCurrentTime()).c_str(), "Trovane Engine"));
  Send("<HTML><HEAD><TITLE>Directory of " + shown + "</TITLE></HEAD><BODY BGCOLOR=white>\r\n" +
       "<H2>Directory of " + shown + "</H2><PRE>\r\n");
}

void CWWWSession::SendDirectoryEntry(const trovane::platform::DirectoryEntry& entry) {
  std::string attributes;
  if (entry.read_only) attributes += "R";
  if (entry.hidden) attributes += "H";
  const std::string details =
      cstr::Format("%12llu\t%s\t%s", static_cast<unsigned long long>(entry.size),
                   CTime(entry.write_time).Format("%m/%d/%Y %H:%M:%S").c_str(), attributes.c_str());
  const std::string icon = GetIconURL(entry.is_directory ? "" : entry.name, entry.is_directory);
  // The folder's own address without its trailing "/", so that links never
  // hold "//"; "." links to the folder itself and ".." to its parent, which
  // a request may not name with "..".
  std::string folder = Resource;
  while (!folder.empty() && folder.back() == '/') folder.pop_back();
  std::string link;
  if (entry.name == ".") {
    link = folder + "/";
  } else if (entry.name == "..") {
    const std::size_t slash = folder.rfind('/');
    link = (slash == std::string::npos ? std::string() : folder.substr(0, slash)) + "/";
  } else {
    link = folder + "/" + EncodeUrlSegment(entry.name);
  }
  Send("<A HREF=\"" + HtmlEscape(link) + "\"><IMG BORDER=0 ALIGN=absbottom SRC=\"" +
       HtmlEscape(icon) + "\"><B>" + HtmlEscape(entry.name) + "</B></A>" +
       ListingPadding(entry.name) + "\t" + HtmlEscape(details) + "\r\n");
}

void CWWWSession::BrowseDirectory(const std::string& directory) {
  std::vector<trovane::platform::DirectoryEntry> entries;
  if (!trovane::platform::ListDirectory(directory, entries)) {
    SendErrorPage(HttpErrorPage::kFileAccessDenied);
    return;
  }
  // The order a browser's user expects: by name, as the system the listing
  // format comes from lists them.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.name < b.name; });
  try {
    SendDirectoryHeader(directory);
    for (const auto& e : entries) {
      if (e.is_directory) SendDirectoryEntry(e);
    }
    for (const auto& e : entries) {
      if (!e.is_directory) SendDirectoryEntry(e);
    }
    SendListingFooter();
    WriteSessionLog(log_level::kDebug, "Browsing directory %s\n", directory.c_str());
    DrainClient();
  } catch (...) {
    // The client went away; the session ends either way.
  }
}
