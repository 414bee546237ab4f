#include "foundation/named_args.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "foundation/resource_strings.h"

namespace {

constexpr std::size_t kMaxTemplate = 1024;
constexpr std::size_t kMaxSegments = 256;

struct Segment {
  std::string literal;
  bool has_placeholder = false;
  std::string name;
  std::string spec;  // without the "%"
};

// Splits the template; false for a malformed one.
bool Split(const std::string& t, std::vector<Segment>& segments) {
  Segment current;
  std::size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    if (c != '#') {
      current.literal += c;
      ++i;
      continue;
    }
    if (i + 1 < t.size() && t[i + 1] == '#') {
      current.literal += '#';
      i += 2;
      continue;
    }
    std::size_t close = t.find('#', i + 1);
    if (close == std::string::npos) return false;
    std::string inner = t.substr(i + 1, close - i - 1);
    std::size_t pct = inner.find('%');
    if (pct == std::string::npos || pct == 0 || pct == inner.size() - 1) return false;
    current.has_placeholder = true;
    current.name = inner.substr(0, pct);
    current.spec = inner.substr(pct + 1);
    segments.push_back(std::move(current));
    current = Segment();
    if (segments.size() > kMaxSegments) return false;
    i = close + 1;
  }
  if (!current.literal.empty()) segments.push_back(std::move(current));
  return segments.size() <= kMaxSegments;
}

// Formats one value with "%spec"; false for a spec this formatter does not
// take (only flags, width and precision before the conversion) or a value
// of the wrong kind.
bool FormatValue(const std::string& spec, const NamedArg& arg, std::string& out) {
  std::size_t i = 0;
  while (i + 1 < spec.size() && std::strchr("-+ 0", spec[i]) != nullptr) ++i;
  while (i + 1 < spec.size() && spec[i] >= '0' && spec[i] <= '9') ++i;
  if (i + 1 < spec.size() && spec[i] == '.') {
    ++i;
    while (i + 1 < spec.size() && spec[i] >= '0' && spec[i] <= '9') ++i;
  }
  if (i != spec.size() - 1) return false;
  char conv = spec.back();
  std::string fmt = "%" + spec;
  char buf[512];
  int n;
  switch (conv) {
    case 'd':
      if (arg.kind() != NamedArg::Kind::kInteger) return false;
      n = std::snprintf(buf, sizeof(buf), fmt.c_str(), arg.integer());
      break;
    case 'u':
    case 'x':
    case 'X':
      if (arg.kind() != NamedArg::Kind::kInteger) return false;
      n = std::snprintf(buf, sizeof(buf), fmt.c_str(), static_cast<unsigned>(arg.integer()));
      break;
    case 'c':
      if (arg.kind() != NamedArg::Kind::kInteger) return false;
      n = std::snprintf(buf, sizeof(buf), fmt.c_str(), arg.integer() & 0xFF);
      break;
    case 's': {
      if (arg.kind() != NamedArg::Kind::kText) return false;
      // Texts may be longer than any fixed buffer.
      int len = std::snprintf(nullptr, 0, fmt.c_str(), arg.text());
      if (len < 0) return false;
      std::string s(static_cast<std::size_t>(len) + 1, '\0');
      std::snprintf(s.data(), s.size(), fmt.c_str(), arg.text());
      s.resize(static_cast<std::size_t>(len));
      out += s;
      return true;
    }
    case 'e':
    case 'f':
    case 'g':
    case 'E':
    case 'G':
      if (arg.kind() != NamedArg::Kind::kDouble) return false;
      n = std::snprintf(buf, sizeof(buf), fmt.c_str(), arg.real());
      break;
    default:
      return false;
  }
  if (n < 0) return false;
  out.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof(buf) - 1));
  return true;
}

}  // namespace

void FormatNamedArgs(std::string& out, const char* tmpl, std::initializer_list<NamedArg> args) {
  out.clear();
  if (tmpl == nullptr) return;
  std::string t(tmpl);
  if (t.size() > kMaxTemplate) return;
  std::vector<Segment> segments;
  if (!Split(t, segments)) return;

  std::size_t placeholders = 0;
  for (const Segment& s : segments) placeholders += s.has_placeholder ? 1 : 0;

  std::string result;
  for (std::size_t current = 0; current < segments.size(); ++current) {
    const Segment& seg = segments[current];
    result += seg.literal;
    if (!seg.has_placeholder) continue;
    std::size_t examined = 0;
    for (const NamedArg& arg : args) {
      if (examined++ == placeholders) break;
      std::size_t found = segments.size();
      for (std::size_t k = 0; k < segments.size(); ++k) {
        if (segments[k].has_placeholder && segments[k].name == (arg.name() ? arg.name() : "")) {
          found = k;
          break;
        }
      }
      if (found == segments.size()) return;  // a pair that names no placeholder
      if (found == current) {
        if (!FormatValue(seg.spec, arg, result)) return;
        break;
      }
      // Every pair is checked against the conversion of its own placeholder,
      // so a wrong kind fails even before that placeholder's turn.
      std::string scratch;
      if (!FormatValue(segments[found].spec, arg, scratch)) return;
    }
  }
  out = std::move(result);
}

void FormatNamedArgsRes(std::string& out, UINT id, std::initializer_list<NamedArg> args) {
  std::string tmpl;
  LoadString(id, tmpl);
  FormatNamedArgs(out, tmpl.c_str(), args);
}
