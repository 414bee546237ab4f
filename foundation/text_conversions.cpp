#include "foundation/text_conversions.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void UrlDecode(const std::string& text, std::string& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0) {
      // Both characters are taken; the value is read from the leading hex
      // digits of the two.
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      out += static_cast<char>(lo >= 0 ? hi * 16 + lo : hi);
      i += 2;
    } else {
      out += c;
    }
  }
}

void EscapeSpaces(const std::string& text, std::string& out) {
  out.clear();
  for (char c : text) {
    if (c == ' ')
      out += "%20";
    else
      out += c;
  }
}

void BackslashToSlash(std::string& text) {
  for (char& c : text)
    if (c == '\\') c = '/';
}
