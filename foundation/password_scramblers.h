// The two scramblers that keep stored passwords out of plain text: a
// position-keyed text scrambler (passwords in archive images, the TCP
// mapping's passwords, and the older registry form) and a block scrambler
// (user and dial-up passwords in the registry, 80 upper-case hex digits).
//
// Each is one fixed rule shared with the administration program and other
// gateways. The key bytes live in one place each, the settings "TextKey"
// and "BlockKey" of the section "Settings\PasswordScramblers" (binary),
// whose defaults are the built-in keys; an unusable stored key (wrong size,
// or for the text key a byte outside 1..31) falls back to the built-in one.
// Safe from any thread.
#pragma once

#include <string>

#include "platform/os/win_types.h"

// The longest password the block form holds.
inline constexpr std::size_t kMaxBlockPassword = 37;

// XORs each character with a key byte chosen by its position; applied to
// its own output it gives the text back. Every key byte lies in 1..31, so a
// character from space upwards never scrambles to NUL.
void ScrambleString(std::string& text);

// Replaces `text` with its 80-digit block form, different on every call
// (random filler and seed). FALSE, with `text` unchanged, for a password of
// more than 37 characters: callers refuse such a password where it is set.
BOOL ScramblePassword(std::string& text);

// Replaces an 80-digit block form with the password. FALSE, with `text`
// unchanged, for a text that is not exactly 80 hex digits or whose length
// byte is above 37.
BOOL UnscramblePassword(std::string& text);
