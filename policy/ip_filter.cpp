#include "policy/ip_filter.h"

#include "foundation/ipv4_address.h"
#include "foundation/registry_helpers.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/text.h"

IMPLEMENT_SERIAL(CIPFilter, CObject, 1)

CIPFilter::CIPFilter(const std::string& text) : Filter(text) { Compile(); }

std::string CIPFilter::Compiled(const std::string& filter) {
  std::string compiled;
  std::string text = filter + ".";
  for (int dot = cstr::Find(text, '.'); dot >= 0; dot = cstr::Find(text, '.')) {
    const std::string part = cstr::Left(text, dot);
    text = cstr::Mid(text, dot + 1);
    const bool star = part.find('*') != std::string::npos;
    if (!star) {
      if (part.size() == 1) {
        compiled += "00" + part;
      } else if (part.size() == 2) {
        compiled += "0" + part;
      } else if (part.size() == 3) {
        compiled += part;
      }
    } else if (part.size() == 1) {
      compiled += "???";
    } else if (part.size() == 2) {
      if (part[0] == '*' && part[1] >= '0' && part[1] <= '9') {
        compiled += "??";
        compiled += part[1];
      } else {
        compiled += part[0];
        compiled += "??";
      }
    } else if (part.size() == 3) {
      std::string p = part;
      for (char& c : p) {
        if (c == '*') c = '?';
      }
      compiled += p;
    }
  }
  return compiled;
}

void CIPFilter::Compile() { InternalFilter = Compiled(Filter); }

BOOL CIPFilter::CheckPattern(const std::string& text, std::string* error) {
  auto refuse = [&](const std::string& why) {
    if (error != nullptr) *error = "Invalid address pattern \"" + text + "\": " + why;
    return FALSE;
  };
  // The empty pattern stands for every address, like "*".
  if (text.empty()) return TRUE;
  int parts = 0;
  std::string rest = text + ".";
  for (int dot = cstr::Find(rest, '.'); dot >= 0; dot = cstr::Find(rest, '.')) {
    const std::string part = cstr::Left(rest, dot);
    rest = cstr::Mid(rest, dot + 1);
    if (++parts > 4) return refuse("a pattern has at most four parts separated by dots");
    // A part of another length would add nothing to the compiled form, which
    // would then match more addresses than the text shows.
    if (part.empty() || part.size() > 3) {
      return refuse("each part must have one to three characters");
    }
    if (part.find_first_not_of("0123456789*") != std::string::npos) {
      return refuse("a part may hold only digits and \"*\"");
    }
    if (part.size() > 1 && part.find_first_not_of('*') == std::string::npos) {
      return refuse("a part is a number, a single \"*\", or digits mixed with \"*\"");
    }
  }
  return TRUE;
}

BOOL CIPFilter::SetFilter(const std::string& text, std::string* error) {
  if (!CheckPattern(text, error)) return FALSE;
  Filter = text;
  Compile();
  return TRUE;
}

BOOL CIPFilter::IsValid() const {
  return CheckPattern(Filter, nullptr) && InternalFilter == Compiled(Filter) ? TRUE : FALSE;
}

BOOL CIPFilter::Matches(DWORD address) const {
  std::string digits;
  for (int shift = 24; shift >= 0; shift -= 8) {
    digits += cstr::Format("%03u", (address >> shift) & 0xFF);
  }
  for (std::size_t i = 0; i < InternalFilter.size(); ++i) {
    const char c = InternalFilter[i];
    if (c == '?') continue;
    if (i >= digits.size() || c != digits[i]) return FALSE;
  }
  return TRUE;
}

void CIPFilter::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar << InternalFilter << Filter;
    return;
  }
  std::string internal;
  std::string filter;
  ar >> internal >> filter;
  if (!CheckPattern(filter, nullptr)) ar.Fail(CArchiveException::genericException);
  Filter = filter;
  Compile();
}

void CIPFilter::SaveToRegistry(const std::string& section) {
  WriteRegString(section.c_str(), "InternalFilter", InternalFilter.c_str());
  WriteRegString(section.c_str(), "Filter", Filter.c_str());
}

void CIPFilter::LoadFromRegistry(const std::string& section) {
  InternalFilter = GetRegString(section.c_str(), "InternalFilter", "");
  Filter = GetRegString(section.c_str(), "Filter", "");
}
