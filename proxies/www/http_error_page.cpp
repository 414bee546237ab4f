#include "proxies/www/http_error_page.h"

#include "foundation/registry_helpers.h"
#include "platform/os/errors.h"
#include "platform/classlib/text.h"

namespace {

const char kSection[] = "ErrorStrings\\HTTP";

struct PageRow {
  HttpErrorPage page;
  const char* status;
  const char* title_value;  // nullptr: the title is fixed
  const char* title;
  const char* description_value;  // nullptr: fixed, or the caller's text
  const char* description;
};

const PageRow kPages[] = {
    {HttpErrorPage::kAccessDenied, "403 Forbidden", "AccessDeniedTitle", "Access Denied",
     "AccessDeniedDescription", "You do not have sufficient rights for access to this resource"},
    {HttpErrorPage::kMalformedRequest, "400 Bad Request", "MalformedRequestTitle", "Browser Error",
     "MalformedRequestDescription", "Your Browser sent a malformed request"},
    {HttpErrorPage::kProtocolError, "501 Not Implemented", "ProtocolErrorTitle", "Protocol Error",
     "ProtocolErrorDescription", "Only HTTP, FTP and SSL are currently supported"},
    {HttpErrorPage::kSocketError, "502 Bad Gateway", "SocketErrorTitle", "Socket Error", nullptr,
     ""},
    {HttpErrorPage::kAnonymousAccessDenied, "403 Forbidden", "AnonymousAccessDeniedTitle",
     "Access Denied", "AnonymousAccessDeniedDescription", "Anonymous Access Denied"},
    {HttpErrorPage::kGatewayTimeout, "504 Gateway Timeout", "GatewayTimeoutTitle", "FTP Error",
     "GatewayTimeoutDescription", "FTP Session has timed out"},
    {HttpErrorPage::kFileAccessDenied, "404 Not Found", "FileAccessDeniedTitle", "Access Denied",
     "FileAccessDeniedDescription", "File not found or access denied"},
    {HttpErrorPage::kMethodNotImplemented, "501 Not Implemented", nullptr,
     "Method not implemented", nullptr, "This HTTP server does not support this method"},
    {HttpErrorPage::kCgiDisabled, "403 Forbidden", nullptr, "Access Denied", nullptr,
     "CGI is not enabled on this server"},
    {HttpErrorPage::kLengthRequired, "411 Length Required", nullptr, "Length Required", nullptr,
     "A request body must be sent with its Content-Length"},
};

const PageRow& Row(HttpErrorPage page) {
  for (const PageRow& row : kPages) {
    if (row.page == page) return row;
  }
  return kPages[0];
}

}  // namespace

std::string HtmlEscape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c; break;
    }
  }
  return out;
}

std::string ErrorPageStatus(HttpErrorPage page, int socket_error) {
  if (page == HttpErrorPage::kSocketError && socket_error == WSAETIMEDOUT) {
    return "504 Gateway Timeout";
  }
  // The client's share of the gateway's connections is spent: the gateway
  // is busy for it, not broken, and a later try may well succeed.
  if (page == HttpErrorPage::kSocketError && socket_error == WSAEUSERS) {
    return "503 Service Unavailable";
  }
  return Row(page).status;
}

std::string BuildErrorPage(HttpErrorPage page, const std::string* description, int socket_error) {
  const PageRow& row = Row(page);
  const std::string title =
      row.title_value != nullptr ? GetRegString(kSection, row.title_value, row.title) : row.title;
  std::string text;
  if (description != nullptr) {
    text = *description;
  } else if (row.description_value != nullptr) {
    text = GetRegString(kSection, row.description_value, row.description);
  } else {
    text = row.description;
  }
  const std::string t = HtmlEscape(title);
  return "HTTP/1.0 " + ErrorPageStatus(page, socket_error) +
         "\r\nPragma: no-cache\r\nContent-type: text/html\r\n\r\n<HTML><HEAD><TITLE>" + t +
         "</TITLE></HEAD>\r\n<BODY><H1>" + t + "</H1><P><P>" + HtmlEscape(text) +
         "\r\n</BODY></HTML>\r\n";
}
