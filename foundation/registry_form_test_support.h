// Test support for the stored form of settings: the values of a section
// below the application key, with their sub-keys, as one line each
// ("<path> | <name> | <type> | <data in hex>", the section itself as ".") in the order the registry
// lists them. A test saves an object, compares the lines with a list it
// keeps, and so sees a value renamed, retyped, re-encoded or written in a
// new order. Header only.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "foundation/registry_helpers.h"
#include "platform/os/registry.h"

namespace registry_form {

inline void AppendKeyForm(HKEY key, const std::string& path, std::vector<std::string>& lines) {
  for (DWORD i = 0;; ++i) {
    char name[300];
    BYTE data[4096];
    DWORD name_size = sizeof(name), type = 0, data_size = sizeof(data);
    if (RegEnumValue(key, i, name, &name_size, nullptr, &type, data, &data_size) != ERROR_SUCCESS) {
      break;
    }
    std::string line = (path.empty() ? "." : path) + " | " + std::string(name, name_size) + " | " + std::to_string(type) + " | ";
    for (DWORD b = 0; b < data_size; ++b) {
      char hex[3];
      std::snprintf(hex, sizeof(hex), "%02X", data[b]);
      line += hex;
    }
    lines.push_back(std::move(line));
  }
  std::vector<std::string> sub_keys;
  for (DWORD i = 0;; ++i) {
    char name[300];
    DWORD name_size = sizeof(name);
    if (RegEnumKeyEx(key, i, name, &name_size, nullptr, nullptr, nullptr, nullptr) !=
        ERROR_SUCCESS) {
      break;
    }
    sub_keys.emplace_back(name, name_size);
  }
  for (const std::string& sub : sub_keys) {
    HKEY child = nullptr;
    if (RegOpenKeyEx(key, sub.c_str(), 0, KEY_READ, &child) != ERROR_SUCCESS) continue;
    AppendKeyForm(child, path.empty() ? sub : path + "\\" + sub, lines);
    RegCloseKey(child);
  }
}

// The stored form of `section` (below the application key) and everything
// below it; empty when the section is missing.
inline std::vector<std::string> SectionForm(const char* section) {
  std::vector<std::string> lines;
  HKEY app = OpenAppKey();
  if (app == nullptr) return lines;
  HKEY key = nullptr;
  if (RegOpenKeyEx(app, section, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    AppendKeyForm(key, "", lines);
    RegCloseKey(key);
  }
  RegCloseKey(app);
  return lines;
}

// For a failure message: one line each.
inline std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += "    \"";
    for (char c : line) text += c == '\\' ? std::string("\\\\") : std::string(1, c);
    text += "\",\n";
  }
  return text;
}

}  // namespace registry_form
