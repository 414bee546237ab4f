// The HTTP request parser of the WWW proxy: finding the end of a request
// header as it arrives, and turning the request line and header lines into
// their parts in one pass of a nine-state machine. Pure functions of their
// input; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "proxies/www/http_header.h"

// A request header (request line and header lines) larger than this is
// refused: a client that never ends its header must not make the session
// grow without bound.
inline constexpr std::size_t kMaxRequestHeader = 64 * 1024;
// The request line alone may not be longer than this.
inline constexpr std::size_t kMaxRequestLine = 8 * 1024;

enum class RequestHeaderEnd {
  kIncomplete,  // more bytes are needed
  kComplete,    // `end` is the offset just after the header's terminator
  kTooLarge,    // the header passed a limit; the request is malformed
  kBareCr,      // a CR in the header is followed by something other than LF
};

// Where the request header in `data` ends: after the first "\r\n\r\n",
// "\n\n" or "\n\r\n" (whichever comes first), or, for a simple one-line
// request (no "HTTP/" anywhere in what arrived), after its first line end.
// A CR before that end that no LF follows makes the header malformed at
// once (a CR as the last byte that arrived may still get its LF).
RequestHeaderEnd FindRequestHeaderEnd(const char* data, std::size_t length, std::size_t& end);

// The parts of a request as the parser leaves them.
struct ParsedRequest {
  std::string Method;
  std::string SchemeText;
  std::string HostAndPort;
  std::string Resource;
  std::string QueryString;
  std::string Version;
  CHTTPHeaderList Headers;
  bool IsNonProxyRequest = false;  // the target began with "/": no host named
  std::string Request;             // "SSL: " for CONNECT, else ""
};

// One pass over the header bytes. No byte is refused: a request line
// without the expected separators leaves fields empty. A line end inside the
// request line ends it (so a simple request "GET /x\r\n" has the resource
// "/x", never one with CR or LF in it). The header lines are read as
// CHTTPHeaderLineReader reads them (a folded line joins its header).
void ParseRequestText(const char* data, std::size_t length, ParsedRequest& out);

// Protocol numbers of the scheme texts.
namespace scheme {
inline constexpr int kNone = 0;
inline constexpr int kOther = 1;
inline constexpr int kHttp = 2;
inline constexpr int kHttps = 3;
inline constexpr int kFtp = 4;
inline constexpr int kGopher = 5;
inline constexpr int kWais = 6;
inline constexpr int kSsl = 7;
}  // namespace scheme

// "" 0; "HTTP" 2, "HTTPS" 3, "FTP" 4, "GOPHER" 5, "WAIS" 6, "SSL" 7 in any
// case; anything else 1.
int ClassifyScheme(const std::string& text);

// A port text as the request gives it: TRUE with the number for 1 to 65535
// written in decimal digits only; FALSE for anything else.
bool ParsePortText(const std::string& text, unsigned& port);

// Whether `host` may name a server: no NUL and no other control byte. The
// resolver reads a name only up to its first NUL, so such a host would pass
// the access check under one name and connect under another.
bool IsHostText(const std::string& host);

// Whether `name` may be a header's name: no space, tab or control byte. A
// name like "Connection " would slip past the removal of the gateway's own
// hop-by-hop headers and still be read as "Connection" by a lenient server.
bool IsHeaderName(const std::string& name);

enum class RequestFault {
  kNone,
  kNul,               // a NUL in the method, path, query, version or a header value
  kHeaderName,        // a header name that IsHeaderName refuses
  kTransferEncoding,  // a body in transfer coding: its end cannot be found by length
  kContentLength,     // a Content-Length that ReadContentLength finds invalid
};

// What no server may be handed of a parsed request, checked after the
// parse, and the length of its body (0 when it announces none). A NUL
// would end the text early for one reader and not for another; a body
// whose length is in doubt (a bad Content-Length, or a Transfer-Encoding,
// with or without one) lets the bytes after it be read as a request of
// their own that no access check has seen.
RequestFault CheckRequest(const ParsedRequest& r, std::uint64_t& body_length);
