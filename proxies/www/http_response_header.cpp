#include "proxies/www/http_response_header.h"

#include <string_view>

int FindResponseHeaderEnd(const char* data, std::size_t length) {
  const std::string_view text(data, length);
  int end = -1;
  for (std::string_view terminator : {"\r\n\r\n", "\n\n", "\n\r\n"}) {
    const std::size_t at = text.find(terminator);
    if (at == std::string_view::npos) continue;
    const int after = static_cast<int>(at + terminator.size());
    if (end < 0 || after < end) end = after;
  }
  return end;
}

void ParseResponseText(const char* data, std::size_t length, std::string& version,
                       std::string& reason, CHTTPHeaderList& headers, unsigned& code) {
  int state = 0;
  std::string code_text;
  CHTTPHeaderLineReader lines(headers);
  for (std::size_t i = 0; i < length; ++i) {
    const char c = data[i];
    switch (state) {
      case 0:
        if (c == ' ') {
          state = 1;
        } else {
          version += c;
        }
        break;
      case 1:
        if (c == '\r') break;
        if (c == '\n') {
          state = 3;
        } else if (c == ' ') {
          state = 2;
        } else {
          code_text += c;
        }
        break;
      case 2:
        if (c == '\r') break;
        if (c == '\n') {
          state = 3;
        } else {
          reason += c;
        }
        break;
      default:  // the header lines
        lines.Put(c);
        break;
    }
  }
  code = 0;
  bool digits = !code_text.empty() && code_text.size() <= 9;
  for (char c : code_text) {
    if (c < '0' || c > '9') digits = false;
  }
  if (digits) code = static_cast<unsigned>(std::stoul(code_text));
}
