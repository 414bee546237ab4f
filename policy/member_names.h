// The rule for user and group names. A name becomes a registry key
// ("UserDatabase\<name>") and part of an audit file's name, so it must be
// usable as both, and the registry does not tell names apart by letter case.
#pragma once

#include <cstddef>
#include <string>

#include "platform/os/win_types.h"

// Long enough for any person's name, short enough that "<name>.05Sep99.log"
// is a legal file name and "<name>" a legal registry key.
inline constexpr std::size_t kMaxMemberName = 200;

// TRUE when `name` may name a user or group: not empty, at most
// kMaxMemberName bytes, without "\", "/", ".." or control characters.
// Otherwise FALSE, with the reason in `error` when given.
BOOL IsValidMemberName(const std::string& name, std::string* error);
