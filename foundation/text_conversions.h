// Small text rewrites shared by the web and FTP code.
#pragma once

#include <string>

// "+" becomes a space and "%" with two characters after it becomes the byte
// those characters give read as hexadecimal (as "%hx" reads them: leading
// hex digits of the two). A "%" with fewer than two characters after it, or
// whose next character is no hex digit, is copied as it stands.
void UrlDecode(const std::string& text, std::string& out);

// Each space becomes "%20".
void EscapeSpaces(const std::string& text, std::string& out);

// Each "\" becomes "/", in place.
void BackslashToSlash(std::string& text);
