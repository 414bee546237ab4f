// The WWW proxy's reading of a server's response header: where it ends in
// what has arrived, its status line, header lines and the body length they
// announce.
#include <cstdint>
#include <string>

#include "proxies/www/http_header.h"
#include "proxies/www/http_response_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const int end = FindResponseHeaderEnd(text, size);
  if (end > static_cast<int>(size)) __builtin_trap();
  std::string version, reason;
  CHTTPHeaderList headers;
  unsigned code = 0;
  ParseResponseText(text, end >= 0 ? static_cast<std::size_t>(end) : size, version, reason, headers,
                    code);
  std::uint64_t length = 0;
  ReadContentLength(headers, length);
  HasHeader(headers, "Transfer-Encoding");
  GetHeader(headers, "last-modified");
  RemoveAllHeaders(headers, "connection");
  return 0;
}
