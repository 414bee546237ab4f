// FormatNamedArgs: fills a template whose placeholders carry names, such as
// "from #time1%s# to #time2%s#", so that a translated text may put its
// arguments in another order.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

#include "platform/os/win_types.h"

// One name/value pair. The value's kind must suit the conversion of the
// placeholder it fills (integers for d, u, x, X, c; text for s; a double
// for e, f, g, E, G); a mismatch gives the empty result, as an unsupported
// conversion does.
class NamedArg {
 public:
  enum class Kind { kInteger, kText, kDouble };

  NamedArg(const char* name, std::int32_t value) : name_(name), kind_(Kind::kInteger), int_(value) {}
  NamedArg(const char* name, std::uint32_t value)
      : name_(name), kind_(Kind::kInteger), int_(static_cast<std::int32_t>(value)) {}
  NamedArg(const char* name, const char* value)
      : name_(name), kind_(Kind::kText), text_(value != nullptr ? value : "") {}
  NamedArg(const char* name, const std::string& value)
      : name_(name), kind_(Kind::kText), text_(value.c_str()) {}
  NamedArg(const char* name, double value) : name_(name), kind_(Kind::kDouble), double_(value) {}

  const char* name() const { return name_; }
  Kind kind() const { return kind_; }
  std::int32_t integer() const { return int_; }
  const char* text() const { return text_; }
  double real() const { return double_; }

 private:
  const char* name_;
  Kind kind_;
  std::int32_t int_ = 0;
  const char* text_ = "";
  double double_ = 0;
};

// Fills `tmpl`: "#name%spec#" is replaced by the pair named `name` formatted
// with "%spec"; "##" is a literal "#". Every pair must name a placeholder;
// a name used twice is filled at its first place only; pairs may come in any
// order. `out` is empty after any failure: an unclosed "#", a placeholder
// without a "%" inside it, a pair naming no placeholder, an unsupported
// conversion, or a template over 1024 characters or 256 segments.
void FormatNamedArgs(std::string& out, const char* tmpl, std::initializer_list<NamedArg> args);

// The same with the template loaded from the string table by id.
void FormatNamedArgsRes(std::string& out, UINT id, std::initializer_list<NamedArg> args);
