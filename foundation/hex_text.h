// Hexadecimal renderings of byte strings.
#pragma once

#include <cstddef>
#include <string>

#include "platform/os/win_types.h"

// Each byte as "%x": lower case without a leading zero, so the result has
// no fixed length. This is the form the secure-channel login compares, so
// it must not be "corrected" to two digits.
void HexEncodeLower(const BYTE* bytes, std::size_t count, std::string& out);

// Each byte as "%02X".
void HexEncodeUpper(const BYTE* bytes, std::size_t count, std::string& out);
