#include "proxies/www/ftp_listing.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "platform/classlib/text.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The offset where the text after `fields` blank-separated fields begins,
// or npos when the line has fewer fields before some text.
std::size_t AfterFields(const std::string& line, int fields) {
  std::size_t i = 0;
  for (int f = 0; f < fields; ++f) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i == line.size()) return std::string::npos;
    while (i < line.size() && !IsBlank(line[i])) ++i;
  }
  // One blank separates the last field from the name; a name may itself
  // begin with blanks only in listings no client can tell apart anyway.
  while (i < line.size() && IsBlank(line[i])) ++i;
  return i < line.size() ? i : std::string::npos;
}

bool IsDosListing(const std::string& line) {
  return !line.empty() && std::isdigit(static_cast<unsigned char>(line[0])) &&
         line.find('-') != std::string::npos && line.find('-') < 5;
}

}  // namespace

BOOL ParseFtpListingLine(const std::string& raw, FtpListingEntry& entry) {
  std::string line = raw;
  cstr::TrimRight(line);
  if (line.empty()) return FALSE;
  std::string lower = line;
  cstr::MakeLower(lower);
  // The block count of a Unix listing; a file whose name merely contains
  // the word is listed like any other.
  if (lower.compare(0, 6, "total ") == 0 || lower == "total") return FALSE;
  if (line.find(' ') == std::string::npos) return FALSE;
  const bool link = line[0] == 'l';
  entry.IsDirectory = lower.find("<dir>") != std::string::npos || line[0] == 'd' || link;

  std::size_t name_at = std::string::npos;
  if (IsDosListing(line)) {
    name_at = AfterFields(line, 3);
  } else if (line.size() >= 10 && std::string("-dlcbps").find(line[0]) != std::string::npos) {
    name_at = AfterFields(line, 8);
  }
  if (name_at == std::string::npos) name_at = line.rfind(' ') + 1;
  std::string name = line.substr(name_at);
  std::string rest = line.substr(0, name_at);
  cstr::TrimRight(rest);
  if (link) {
    const std::size_t arrow = name.find(" -> ");
    if (arrow != std::string::npos) name.resize(arrow);
  }
  cstr::TrimRight(name);
  if (name.empty()) return FALSE;
  for (char& c : rest) {
    if (c == '<' || c == '>') c = '"';
  }
  entry.Name = name;
  entry.Rest = rest;
  return TRUE;
}

BOOL ParsePassiveReply(const std::string& line, DWORD& address, UINT& port) {
  unsigned n[6];
  if (std::sscanf(line.c_str(), "%*[^(](%u,%u,%u,%u,%u,%u)", &n[0], &n[1], &n[2], &n[3], &n[4],
                  &n[5]) != 6) {
    return FALSE;
  }
  for (unsigned v : n) {
    if (v > 255) return FALSE;
  }
  address = (n[0] << 24) | (n[1] << 16) | (n[2] << 8) | n[3];
  port = n[4] * 256 + n[5];
  return TRUE;
}

std::string PwdReplyDirectory(const std::string& line) {
  const std::size_t open = line.find('"');
  if (open == std::string::npos) return "";
  const std::size_t close = line.find('"', open + 1);
  if (close == std::string::npos) return "";
  std::string directory = line.substr(open + 1, close - open - 1);
  for (char& c : directory) {
    if (c == '\\') c = '/';
  }
  const std::size_t colon = directory.find(':');
  if (colon != std::string::npos) directory = directory.substr(colon + 1);
  return directory;
}

std::string ResourceForLoginDirectory(const std::string& resource, const std::string& directory,
                                      BOOL credentials_given) {
  if (directory.empty() || directory == "/" || resource.empty() || !credentials_given ||
      resource[0] != '/') {
    return resource;
  }
  if (cstr::EqualsNoCase(resource.substr(0, directory.size()), directory)) return resource;
  return resource.substr(1);
}
