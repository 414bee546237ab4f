// The two login messages of the secure channel that a side reads from its
// peer, taken apart: the server's challenge and the client's response.
// Each travels as a count byte and then that many bytes (the body), in the
// clear. Strings inside are NUL-terminated; one that runs past the body's
// end is never read beyond, and the message is then malformed. Pure
// functions of their input; any thread.
#pragma once

#include <cstddef>
#include <string>

#include "platform/os/win_types.h"

// A client's response: version, client type, the local port it reports
// (little-endian on the wire), the kind byte, then its user name and the
// response, and from minor version 13 on its computer and Windows user
// names.
struct X1LoginResponse {
  static constexpr std::size_t kFixedSize = 8;
  static constexpr BYTE kMinorWithNames = 13;

  BYTE major = 0;
  BYTE minor = 0;
  BYTE type = 0;
  DWORD port = 0;
  BYTE kind = 0;
  // Whether every string the version calls for ends inside the body.
  bool strings_whole = false;
  std::string name;
  std::string response;
  std::string computer;
  std::string windows_user;
};

// FALSE, with nothing read, for a body shorter than its fixed part.
bool ReadX1LoginResponse(const BYTE* body, std::size_t size, X1LoginResponse& out);

// A server's challenge: version, server type, the kind byte, then the
// challenge text.
struct X1LoginChallenge {
  static constexpr std::size_t kMinimumSize = 5;

  BYTE major = 0;
  BYTE minor = 0;
  BYTE type = 0;
  BYTE kind = 0;
  bool challenge_whole = false;  // the challenge ends inside the body
  std::string challenge;
};

// FALSE, with nothing read, for a body shorter than kMinimumSize.
bool ReadX1LoginChallenge(const BYTE* body, std::size_t size, X1LoginChallenge& out);
