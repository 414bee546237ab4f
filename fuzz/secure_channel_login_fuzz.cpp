// The secure channel's login messages as each side reads its peer's: the
// body of a client's response (server side) and of a server's challenge
// (client side). The first byte picks the side, as both share one corpus.
#include <algorithm>
#include <cstdint>
#include <string>

#include "foundation/x1_login_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const BYTE* body = data + 1;
  // The count byte limits a body to 255 bytes.
  const std::size_t length = std::min<std::size_t>(size - 1, 255);
  if (data[0] & 1) {
    X1LoginChallenge challenge;
    if (ReadX1LoginChallenge(body, length, challenge) && challenge.challenge_whole &&
        challenge.challenge.size() + 5 > length) {
      __builtin_trap();  // a challenge longer than the body it came in
    }
  } else {
    X1LoginResponse response;
    if (ReadX1LoginResponse(body, length, response) && response.strings_whole) {
      const std::size_t text = response.name.size() + response.response.size() +
                               response.computer.size() + response.windows_user.size();
      if (text + X1LoginResponse::kFixedSize > length) __builtin_trap();
    }
  }
  return 0;
}
