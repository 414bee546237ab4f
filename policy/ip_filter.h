// CIPFilter: a client-address pattern such as 192.168.1.*, kept as typed
// and compiled into twelve characters (three per part, each a digit or
// "?") that are compared position by position with the client's address
// written as twelve digits.
#pragma once

#include <string>

#include "platform/classlib/runtime_class.h"
#include "platform/os/win_types.h"

// A plain value; its owner (a location, a recipient, a mapping) guards it.
class CIPFilter : public CObject {
  DECLARE_SERIAL(CIPFilter)

 public:
  CIPFilter() = default;
  // Filter := text, compiled; the text is not checked (the system's own
  // callers build patterns from checked text).
  explicit CIPFilter(const std::string& text);

  // TRUE when `text` is a pattern an administrator may set: empty (every
  // address), or one to four parts separated by dots, each a number of one
  // to three digits, a single "*", or two or three characters of digits
  // mixed with "*". A pattern of fewer parts compares a prefix of the
  // address ("10" is every 10.x.y.z). Otherwise FALSE with the reason in
  // `error` when given: a pattern outside this form would silently match
  // more, or other, addresses than it shows.
  static BOOL CheckPattern(const std::string& text, std::string* error);

  // Sets a pattern that comes from outside: checked, then compiled. FALSE
  // (nothing changed, `error` says why) for a malformed one.
  BOOL SetFilter(const std::string& text, std::string* error);

  // Builds InternalFilter from Filter.
  void Compile();
  // The compiled form of `filter`: 192.168.*.* gives 192168??????, 10
  // gives 010, 1* gives 1??, *5 gives ??5, 1*3 gives 1?3; a part of an
  // unusable length adds nothing.
  static std::string Compiled(const std::string& filter);

  // TRUE when Filter is a well-formed pattern and InternalFilter is its
  // compiled form.
  BOOL IsValid() const;

  // Whether the compiled pattern matches `address` (host order). An empty
  // pattern matches every address and a shorter one compares a prefix;
  // positions beyond the twelve digits of an address match only "?".
  BOOL Matches(DWORD address) const;

  // InternalFilter, then Filter. Loading refuses a malformed Filter
  // (CArchiveException::genericException) and compiles the one it accepts,
  // so the pattern matches what its text says.
  void Serialize(CArchive& ar) override;

  // "InternalFilter" and "Filter" in the owner's section; loading takes
  // both as stored (default "").
  virtual void SaveToRegistry(const std::string& section);
  virtual void LoadFromRegistry(const std::string& section);

  std::string Filter;
  std::string InternalFilter;
};
