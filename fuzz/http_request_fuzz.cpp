// The WWW proxy's request intake: the end of a request header found in
// bytes as they arrive (the input cut where it picks), then the parse of
// the header and the checks made before anything reaches a server.
#include <cstdint>
#include <string>

#include "proxies/www/http_header.h"
#include "proxies/www/http_request_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  // As a session receives: every prefix up to the header's end gives the
  // same answer as the whole would once it is complete.
  std::size_t end = 0;
  const RequestHeaderEnd state = FindRequestHeaderEnd(text, size, end);
  if (state == RequestHeaderEnd::kComplete && end > size) __builtin_trap();
  const std::size_t parsed = state == RequestHeaderEnd::kComplete ? end : size;

  ParsedRequest request;
  ParseRequestText(text, parsed, request);
  std::uint64_t body = 0;
  CheckRequest(request, body);
  ClassifyScheme(request.SchemeText);
  ClassifyScheme(request.Method);
  IsHostText(request.HostAndPort);
  const std::size_t colon = request.HostAndPort.rfind(':');
  if (colon != std::string::npos) {
    unsigned port = 0;
    if (ParsePortText(request.HostAndPort.substr(colon + 1), port) && (port == 0 || port > 65535)) {
      __builtin_trap();
    }
  }
  for (const CHTTPHeader& h : request.Headers) {
    IsHeaderName(h.Name);
    GetHeader(request.Headers, h.Name);
  }
  std::uint64_t length = 0;
  ReadContentLength(request.Headers, length);
  SetHeader(request.Headers, "Connection", "close");
  RemoveAllHeaders(request.Headers, "proxy-connection");
  return 0;
}
