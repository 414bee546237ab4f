#include "www/http_header.h"

#include <algorithm>

#include "platform/text.h"

void AddHeader(CHTTPHeaderList& list, const std::string& name, const std::string& value) {
  list.push_back(CHTTPHeader{name, value});
}

bool RemoveHeader(CHTTPHeaderList& list, const std::string& name) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (cstr::EqualsNoCase(it->Name, name)) {
      list.erase(it);
      return true;
    }
  }
  return false;
}

int RemoveAllHeaders(CHTTPHeaderList& list, const std::string& name) {
  const auto before = list.size();
  list.erase(std::remove_if(list.begin(), list.end(),
                            [&](const CHTTPHeader& h) { return cstr::EqualsNoCase(h.Name, name); }),
             list.end());
  return static_cast<int>(before - list.size());
}

std::string GetHeader(const CHTTPHeaderList& list, const std::string& name) {
  for (const CHTTPHeader& h : list) {
    if (cstr::EqualsNoCase(h.Name, name)) return h.Value;
  }
  return "";
}

bool HasHeader(const CHTTPHeaderList& list, const std::string& name) {
  for (const CHTTPHeader& h : list) {
    if (cstr::EqualsNoCase(h.Name, name)) return true;
  }
  return false;
}

void SetHeader(CHTTPHeaderList& list, const std::string& name, const std::string& value) {
  bool found = false;
  for (CHTTPHeader& h : list) {
    if (cstr::EqualsNoCase(h.Name, name)) {
      h.Value = value;
      found = true;
    }
  }
  if (!found) AddHeader(list, name, value);
}
