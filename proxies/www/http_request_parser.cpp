#include "proxies/www/http_request_parser.h"

#include <cstring>

#include "platform/classlib/text.h"

namespace {

// Offset of `pattern` in data[0, length), or npos.
std::size_t FindBytes(const char* data, std::size_t length, const char* pattern) {
  const std::size_t n = std::strlen(pattern);
  if (n == 0 || length < n) return std::string::npos;
  const void* hit = memmem(data, length, pattern, n);
  return hit == nullptr ? std::string::npos
                        : static_cast<std::size_t>(static_cast<const char*>(hit) - data);
}

}  // namespace

RequestHeaderEnd FindRequestHeaderEnd(const char* data, std::size_t length, std::size_t& end) {
  const std::size_t first_line = FindBytes(data, length, "\n");
  if (first_line == std::string::npos ? length > kMaxRequestLine : first_line > kMaxRequestLine) {
    return RequestHeaderEnd::kTooLarge;
  }
  // The earliest of the terminators; two cannot start at the same offset.
  std::size_t best = std::string::npos;
  std::size_t best_length = 0;
  for (const char* terminator : {"\r\n\r\n", "\n\n", "\n\r\n"}) {
    const std::size_t at = FindBytes(data, length, terminator);
    if (at != std::string::npos && at < best) {
      best = at;
      best_length = std::strlen(terminator);
    }
  }
  if (best == std::string::npos && first_line != std::string::npos &&
      FindBytes(data, length, "HTTP/") == std::string::npos) {
    best = first_line;
    best_length = 1;
  }
  // A CR that a byte other than LF follows ends no line of any client's:
  // the header would never be seen to end, and a server reading it as a
  // line end would see lines this gateway never saw. The bytes after the
  // header are the body's own business.
  const std::size_t scanned = best == std::string::npos ? length : best + best_length;
  for (std::size_t at = 0; at < scanned; ++at) {
    const void* cr = std::memchr(data + at, '\r', scanned - at);
    if (cr == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const char*>(cr) - data);
    if (at + 1 < length && data[at + 1] != '\n') return RequestHeaderEnd::kBareCr;
  }
  if (best == std::string::npos) {
    return length > kMaxRequestHeader ? RequestHeaderEnd::kTooLarge : RequestHeaderEnd::kIncomplete;
  }
  end = best + best_length;
  return end > kMaxRequestHeader ? RequestHeaderEnd::kTooLarge : RequestHeaderEnd::kComplete;
}

void ParseRequestText(const char* data, std::size_t length, ParsedRequest& r) {
  int state = 0;
  CHTTPHeaderLineReader headers(r.Headers);
  for (std::size_t i = 0; i < length; ++i) {
    const char c = data[i];
    if (state == 7) {  // the header lines
      headers.Put(c);
      continue;
    }
    // A line end inside the request line ends it at once: the line's
    // fields must never carry CR or LF into the request sent on.
    if (state <= 5) {
      if (c == '\r') continue;
      if (c == '\n') {
        state = 7;
        continue;
      }
    }
    switch (state) {
      case 0:  // method
        if (c == ' ') {
          if (r.Method == "CONNECT") {
            r.SchemeText = "SSL";
            r.Request = "SSL: ";
            state = 2;
          } else {
            state = 1;
          }
        } else {
          r.Method += c;
        }
        break;
      case 1:  // start of the target
        if (c == '/') {
          r.IsNonProxyRequest = true;
          r.SchemeText = "http";
          r.Resource += '/';
          state = 4;
        } else if (c == ':') {
          i += 2;  // the "//" after the scheme
          state = 2;
        } else {
          r.SchemeText += c;
        }
        break;
      case 2:  // host and port
        if (c == '/') {
          r.Resource += '/';
          state = 4;
        } else if (c == ' ') {
          state = 6;
        } else {
          r.HostAndPort += c;
        }
        break;
      case 3:
      case 4:  // path
        if (c == '?') {
          state = 5;
        } else if (c == ' ') {
          state = 6;
        } else {
          r.Resource += c;
        }
        break;
      case 5:  // query
        if (c == ' ') {
          if (r.QueryString.empty()) r.Resource += '?';
          state = 6;
        } else {
          r.QueryString += c;
        }
        break;
      case 6:  // version
        if (c == '\r') break;
        if (c == '\n') {
          state = 7;
        } else {
          r.Version += c;
        }
        break;
      default:
        break;
    }
  }
}

int ClassifyScheme(const std::string& text) {
  if (text.empty()) return scheme::kNone;
  static const struct {
    const char* text;
    int number;
  } kSchemes[] = {{"HTTP", scheme::kHttp},     {"HTTPS", scheme::kHttps}, {"FTP", scheme::kFtp},
                  {"GOPHER", scheme::kGopher}, {"WAIS", scheme::kWais},   {"SSL", scheme::kSsl}};
  for (const auto& s : kSchemes) {
    if (cstr::EqualsNoCase(text, s.text)) return s.number;
  }
  return scheme::kOther;
}

bool ParsePortText(const std::string& text, unsigned& port) {
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  port = value;
  return true;
}

bool IsHostText(const std::string& host) {
  for (char c : host) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

bool IsHeaderName(const std::string& name) {
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return false;
  }
  return true;
}

RequestFault CheckRequest(const ParsedRequest& r, std::uint64_t& body_length) {
  body_length = 0;
  for (const std::string* field : {&r.Method, &r.Resource, &r.QueryString, &r.Version}) {
    if (field->find('\0') != std::string::npos) return RequestFault::kNul;
  }
  for (const CHTTPHeader& h : r.Headers) {
    if (!IsHeaderName(h.Name)) return RequestFault::kHeaderName;
    if (h.Value.find('\0') != std::string::npos) return RequestFault::kNul;
  }
  if (HasHeader(r.Headers, "Transfer-Encoding")) return RequestFault::kTransferEncoding;
  if (ReadContentLength(r.Headers, body_length) == ContentLength::kInvalid) {
    return RequestFault::kContentLength;
  }
  return RequestFault::kNone;
}
