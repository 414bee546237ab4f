#include "foundation/x1_login_messages.h"

namespace {

// Reads the next NUL-terminated string of body[pos, size); false when it
// is not terminated inside the message.
bool TakeString(const BYTE* body, std::size_t size, std::size_t& pos, std::string& out) {
  for (std::size_t k = pos; k < size; ++k) {
    if (body[k] == 0) {
      out.assign(reinterpret_cast<const char*>(body + pos), k - pos);
      pos = k + 1;
      return true;
    }
  }
  return false;
}

}  // namespace

bool ReadX1LoginResponse(const BYTE* body, std::size_t size, X1LoginResponse& out) {
  if (size < X1LoginResponse::kFixedSize) return false;
  out.major = body[0];
  out.minor = body[1];
  out.type = body[2];
  out.port = static_cast<DWORD>(body[3]) | static_cast<DWORD>(body[4]) << 8 |
             static_cast<DWORD>(body[5]) << 16 | static_cast<DWORD>(body[6]) << 24;
  out.kind = body[7];
  std::size_t pos = X1LoginResponse::kFixedSize;
  out.strings_whole =
      TakeString(body, size, pos, out.name) && TakeString(body, size, pos, out.response);
  if (out.strings_whole && out.minor >= X1LoginResponse::kMinorWithNames) {
    out.strings_whole =
        TakeString(body, size, pos, out.computer) && TakeString(body, size, pos, out.windows_user);
  }
  return true;
}

bool ReadX1LoginChallenge(const BYTE* body, std::size_t size, X1LoginChallenge& out) {
  if (size < X1LoginChallenge::kMinimumSize) return false;
  out.major = body[0];
  out.minor = body[1];
  out.type = body[2];
  out.kind = body[3];
  std::size_t pos = 4;
  out.challenge_whole = TakeString(body, size, pos, out.challenge);
  return true;
}
