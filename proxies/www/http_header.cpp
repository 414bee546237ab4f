#include "proxies/www/http_header.h"

#include <algorithm>

#include "platform/classlib/text.h"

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

int RemoveHopByHopHeaders(CHTTPHeaderList& list) {
  std::vector<std::string> named = {"Connection", "Proxy-Connection"};
  for (const CHTTPHeader& h : list) {
    if (!cstr::EqualsNoCase(h.Name, "Connection") &&
        !cstr::EqualsNoCase(h.Name, "Proxy-Connection")) {
      continue;
    }
    std::size_t start = 0;
    while (start <= h.Value.size()) {
      std::size_t end = h.Value.find(',', start);
      if (end == std::string::npos) end = h.Value.size();
      std::string option = h.Value.substr(start, end - start);
      cstr::TrimLeft(option, " \t");
      cstr::TrimRight(option, " \t");
      if (!option.empty() && !cstr::EqualsNoCase(option, "Host") &&
          !cstr::EqualsNoCase(option, "Content-Length") &&
          !cstr::EqualsNoCase(option, "Transfer-Encoding")) {
        named.push_back(std::move(option));
      }
      start = end + 1;
    }
  }
  int removed = 0;
  for (const std::string& name : named) removed += RemoveAllHeaders(list, name);
  return removed;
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

void CHTTPHeaderLineReader::Put(char c) {
  if (c == '\r') return;
  const bool at_line_start = line_start_;
  line_start_ = c == '\n';
  switch (state_) {
    case State::kName:
      if (c == '\n') return;
      if (at_line_start && name_.empty() && !list_.empty() && (c == ' ' || c == '\t')) {
        state_ = State::kContinuation;
        return;
      }
      if (c == ':') {
        state_ = State::kValue;
      } else {
        name_ += c;
      }
      return;
    case State::kValue:
      if (c == '\n') {
        cstr::TrimLeft(value_);
        AddHeader(list_, name_, value_);
        name_.clear();
        value_.clear();
        state_ = State::kName;
      } else {
        value_ += c;
      }
      return;
    case State::kContinuation:
      if (c == '\n') {
        cstr::TrimLeft(value_);
        if (!value_.empty()) list_.back().Value += " " + value_;
        value_.clear();
        state_ = State::kName;
      } else {
        value_ += c;
      }
      return;
  }
}

ContentLength ReadContentLength(const CHTTPHeaderList& list, std::uint64_t& length) {
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  ContentLength result = ContentLength::kAbsent;
  for (const CHTTPHeader& h : list) {
    if (!cstr::EqualsNoCase(h.Name, "Content-Length")) continue;
    std::string text = h.Value;
    cstr::TrimLeft(text, " \t");
    cstr::TrimRight(text, " \t");
    if (text.empty()) return ContentLength::kInvalid;
    std::uint64_t value = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return ContentLength::kInvalid;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      if (value > (kLimit - 1 - digit) / 10) return ContentLength::kInvalid;
      value = value * 10 + digit;
    }
    if (result == ContentLength::kValid && value != length) return ContentLength::kInvalid;
    length = value;
    result = ContentLength::kValid;
  }
  return result;
}
