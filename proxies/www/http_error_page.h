// The HTML error pages the WWW session sends when it cannot serve a
// request. Titles and descriptions are read from "ErrorStrings\HTTP" each
// time a page is built, so administrators may replace them; each page's
// status line says what went wrong (400, 403, 404, 411, 501, 502, 504), so that
// clients and scripts do not take a failure for a document. Every text put
// into a page is HTML-escaped. Pure functions of their input and the
// registry; any thread.
#pragma once

#include <string>

enum class HttpErrorPage {
  kAccessDenied,
  kMalformedRequest,
  kProtocolError,
  kSocketError,
  kAnonymousAccessDenied,
  kGatewayTimeout,
  kFileAccessDenied,
  kMethodNotImplemented,
  kCgiDisabled,
  kLengthRequired,
};

// "&", "<", ">", '"' and "'" as character references.
std::string HtmlEscape(const std::string& text);

// The whole answer: status line, "Pragma: no-cache", content type, blank
// line and the page. `description` replaces the page's own description
// when given (the socket-error page always has it: the failure's text).
// `socket_error` picks the status of the socket-error page: a time-out
// (10060) is 504, a client past its share of the gateway's descriptors
// (10068) 503, anything else 502.
std::string BuildErrorPage(HttpErrorPage page, const std::string* description = nullptr,
                           int socket_error = 0);

// The status line text ("404 Not Found") of a page.
std::string ErrorPageStatus(HttpErrorPage page, int socket_error = 0);
