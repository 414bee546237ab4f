// Reading the shapes in which policy objects keep lists in the registry:
// the sub-keys of a section, numbered sub-keys ("Recipient0",
// "Recipient1", ...) and the value names of a key. Reads create nothing;
// a missing section reads as empty.
#pragma once

#include <string>
#include <vector>

#include "platform/os/win_types.h"

// Numbered sub-keys above this are not loaded: the number is a position in
// a list, and a stray huge one must not make the list that large.
inline constexpr DWORD kMaxListIndex = 100000;

// The names of the section's sub-keys, in the registry's order (names of
// at most 512 bytes; longer ones are passed over).
std::vector<std::string> SubKeyNames(const std::string& section);

// The names of the section's values, in the order they were first set.
std::vector<std::string> ValueNames(const std::string& section);

struct NumberedKey {
  DWORD number;
  std::string name;  // the sub-key's name as stored
};

// The sub-keys named `prefix` followed by a decimal number (the prefix
// compared without regard to case, as the registry compares names), in the
// order of their numbers, so that a list loads in the order it was saved
// whatever order the registry enumerates in. Names without a number, or
// with anything after it, and numbers above kMaxListIndex are left out.
// Two names with one number ("Filter1", "Filter01") keep the registry's
// order between them.
std::vector<NumberedKey> NumberedSubKeys(const std::string& section, const char* prefix);

// "<section>\<name>".
std::string SubSection(const std::string& section, const std::string& name);
