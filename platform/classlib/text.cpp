#include "platform/classlib/text.h"

#include <cstdio>
#include <vector>

namespace cstr {
namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

}  // namespace

std::string Mid(const std::string& s, int first) {
  if (first < 0) first = 0;
  if (static_cast<std::size_t>(first) >= s.size()) return std::string();
  return s.substr(static_cast<std::size_t>(first));
}

std::string Mid(const std::string& s, int first, int count) {
  if (first < 0) first = 0;
  if (count <= 0 || static_cast<std::size_t>(first) >= s.size()) return std::string();
  return s.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(count));
}

std::string Left(const std::string& s, int count) {
  if (count <= 0) return std::string();
  return s.substr(0, static_cast<std::size_t>(count));
}

std::string Right(const std::string& s, int count) {
  if (count <= 0) return std::string();
  auto n = static_cast<std::size_t>(count);
  return n >= s.size() ? s : s.substr(s.size() - n);
}

int CompareNoCase(const std::string& a, const std::string& b) {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto ca = static_cast<unsigned char>(LowerAscii(a[i]));
    auto cb = static_cast<unsigned char>(LowerAscii(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

void MakeUpper(std::string& s) {
  for (char& c : s) c = UpperAscii(c);
}

void MakeLower(std::string& s) {
  for (char& c : s) c = LowerAscii(c);
}

int Find(const std::string& s, char what, int start) {
  if (start < 0) start = 0;
  std::size_t pos = s.find(what, static_cast<std::size_t>(start));
  return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

int Find(const std::string& s, const std::string& what, int start) {
  if (start < 0) start = 0;
  if (static_cast<std::size_t>(start) > s.size()) return -1;
  std::size_t pos = s.find(what, static_cast<std::size_t>(start));
  return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

int ReverseFind(const std::string& s, char what) {
  std::size_t pos = s.rfind(what);
  return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

void TrimLeft(std::string& s) {
  std::size_t i = 0;
  while (i < s.size() && IsSpace(s[i])) ++i;
  s.erase(0, i);
}

void TrimRight(std::string& s) {
  std::size_t n = s.size();
  while (n > 0 && IsSpace(s[n - 1])) --n;
  s.erase(n);
}

void TrimLeft(std::string& s, const std::string& chars) {
  std::size_t i = s.find_first_not_of(chars);
  s.erase(0, i == std::string::npos ? s.size() : i);
}

void TrimRight(std::string& s, const std::string& chars) {
  std::size_t i = s.find_last_not_of(chars);
  s.erase(i == std::string::npos ? 0 : i + 1);
}

std::string FormatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<std::size_t>(n) < sizeof small)
    return std::string(small, static_cast<std::size_t>(n));
  std::vector<char> big(static_cast<std::size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), format, args);
  return std::string(big.data(), static_cast<std::size_t>(n));
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = FormatV(format, args);
  va_end(args);
  return s;
}

}  // namespace cstr
