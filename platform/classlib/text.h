// The behaviours of the class library's string that the system's code leans
// on, for std::string. Positions and counts are ints as there, and a
// position or count out of range never fails: Mid, Left and Right clip to
// the text, so asking past the end gives "".
//
// Case rules are those of the "C" locale: only A-Z and a-z have a case;
// other bytes compare as they are. No function keeps state.
#pragma once

#include <cstdarg>
#include <string>

namespace cstr {

// `count` characters from `first` (the rest of the text without `count`).
std::string Mid(const std::string& s, int first);
std::string Mid(const std::string& s, int first, int count);
std::string Left(const std::string& s, int count);
std::string Right(const std::string& s, int count);

// < 0, 0 or > 0 as a sorts before, equal to or after b, ignoring case.
int CompareNoCase(const std::string& a, const std::string& b);
inline bool EqualsNoCase(const std::string& a, const std::string& b) {
  return CompareNoCase(a, b) == 0;
}

void MakeUpper(std::string& s);
void MakeLower(std::string& s);

// Position of the first `what` at or after `start`, or -1.
int Find(const std::string& s, char what, int start = 0);
int Find(const std::string& s, const std::string& what, int start = 0);
// Position of the last `what`, or -1.
int ReverseFind(const std::string& s, char what);

// Remove white space (space, tab, CR, LF, VT, FF), or the characters of
// `chars`, from the start or the end.
void TrimLeft(std::string& s);
void TrimRight(std::string& s);
void TrimLeft(std::string& s, const std::string& chars);
void TrimRight(std::string& s, const std::string& chars);

// printf-style formatting of any length.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* format, va_list args);

}  // namespace cstr
