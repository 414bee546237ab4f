// The secure channel of X1Socket: the login by challenge and response and
// the keying of the stream cipher. The cipher's output step is
// X1CipherState::Next; Send and Receive apply it once CipherActive is set.
//
// Login messages travel in the clear, each a count byte and then that many
// bytes, starting with the protocol version. All strings inside them are
// NUL-terminated; a message whose string runs past its end is refused as
// malformed, never read beyond.
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "foundation/hex_text.h"
#include "foundation/md5.h"
#include "foundation/x1_login_messages.h"
#include "foundation/x1_secure_channel_table.h"
#include "foundation/x1_socket.h"
#include "foundation/x1_socket_exception.h"
#include "platform/os/clock.h"
#include "platform/os/computer_name.h"

namespace {

constexpr BYTE kMajorVersion = 1;
constexpr BYTE kMinorVersion = 17;
constexpr BYTE kKindChallenge = 1;
constexpr BYTE kKindResponse = 2;
constexpr BYTE kServerType = 0;
constexpr int kResponseFixed = static_cast<int>(X1LoginResponse::kFixedSize);
constexpr int kMaxBody = 255;

// A 32-bit challenge nobody can predict or see twice in practice: a login
// that reused or guessed one would let a recorded response be replayed.
std::string NewChallenge() {
  std::random_device random;
  char text[16];
  std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(random()));
  return text;
}

// The lower-case, unpadded hex of MD5(text): the login's response. Throws
// when no digest can be had, as a login without one could prove nothing.
void Digest(const std::string& text, BYTE out[16]) {
  MD5_CTX ctx;
  if (!MD5String(&ctx, text.c_str(), out)) {
    throw X1SocketException(0, "The secure channel cannot compute its digest");
  }
}

std::string Response(const std::string& challenge, const std::string& password) {
  BYTE digest[16];
  Digest(challenge + password, digest);
  std::string hex;
  HexEncodeLower(digest, sizeof digest, hex);
  return hex;
}

void KeyState(X1CipherState& state, const BYTE key[16]) {
  std::memcpy(state.s, kSecureChannelPermutation, sizeof state.s);
  BYTE j = 0;
  for (int i = 0; i < 256; ++i) {
    j = static_cast<BYTE>(j + state.s[i] + key[i % 16]);
    std::swap(state.s[i], state.s[j]);
  }
  state.i = 0;
  state.j = 0;
}

}  // namespace

void X1Socket::EnableSecureChannel(BYTE client_type, BOOL port_check, int fixed_user,
                                   const std::string& user, const std::string& password) {
  ClientType = client_type;
  PortCheck = port_check;
  FixedUser = fixed_user;
  LoginUser = user;
  LoginPassword = password;
  SecureEnabled = TRUE;
  if (!WorkBuffer) WorkBuffer.reset(new BYTE[kCipherPiece]);
}

void X1Socket::SetSendKey(const BYTE key[16]) { KeyState(SendState, key); }

void X1Socket::SetReceiveKey(const BYTE key[16]) { KeyState(ReceiveState, key); }

void X1Socket::ServerHandshake() {
  DisableAsync();
  CipherActive = FALSE;
  LoginNameSent.clear();

  // A refusal the client is told of: after the delay that keeps password
  // guessing slow, the status, then the code with its text.
  DWORD extra_delay_ms = 0;
  auto refuse = [this, &extra_delay_ms](BYTE status, std::string text) {
    const DWORD delay = RefusalDelayMs + extra_delay_ms;
    if (delay > 0) Sleep(delay);
    const BYTE message[5] = {4, kMajorVersion, kMinorVersion, kServerType, status};
    try {
      RawSend(message, sizeof message, 0);
    } catch (const X1SocketException&) {
      // The client is gone; the refusal below is what the owner needs.
    }
    throw X1SocketException(status, std::move(text));
  };
  LoginLockedOut = FALSE;

  LoginChallenge = NewChallenge();
  std::vector<BYTE> challenge;
  challenge.push_back(static_cast<BYTE>(LoginChallenge.size() + 5));
  challenge.insert(challenge.end(), {kMajorVersion, kMinorVersion, kServerType, kKindChallenge});
  challenge.insert(challenge.end(), LoginChallenge.begin(), LoginChallenge.end());
  challenge.push_back(0);
  RawSend(challenge.data(), static_cast<int>(challenge.size()), 0);

  BYTE count = 0;
  if (ReceiveExact(&count, 1, 0) != 1) {
    throw X1SocketException(100, "No response from client to challenge");
  }
  std::vector<BYTE> body(count);
  if (count < kResponseFixed || ReceiveExact(body.data(), count, 0) != count) {
    throw X1SocketException(101, "Bad Protocol");
  }
  X1LoginResponse message;
  ReadX1LoginResponse(body.data(), body.size(), message);
  const BYTE major = message.major;
  const BYTE minor = message.minor;
  const BYTE type = message.type;
  const DWORD reported_port = message.port;
  const BYTE kind = message.kind;

  BYTE rules = ClientType;
  if (type == ClientType) {
    rules = type;
  } else if (ClientType == 2 && type == 3) {
    rules = 3;
  } else {
    refuse(109, "Wrong client type");
  }
  const bool version_ok = rules == 2   ? (major == kMajorVersion && minor == kMinorVersion)
                          : rules == 3 ? major == kMajorVersion
                                       : true;
  // The client is told, so that it does not sit out its own wait.
  if (!version_ok) refuse(102, "Wrong protocol version");
  if (PortCheck && reported_port != GetPeerPort()) {
    refuse(110, "Port mismatch disallowed - direct connection required");
  }
  if (kind != kKindResponse) throw X1SocketException(101, "Wrong command");

  if (!message.strings_whole) throw X1SocketException(101, "Bad Protocol");
  const std::string& name = message.name;
  const std::string& response = message.response;
  if (minor >= X1LoginResponse::kMinorWithNames) {
    PeerComputerName = message.computer;
    PeerWindowsUser = message.windows_user;
  }
  LoginNameSent = name;

  // Every way the name or the password can be wrong is one failed login
  // for the owner's count; the first one found is what the client is told.
  BYTE failure = 0;
  std::string failure_text;
  auto fail = [&](BYTE status, std::string text) {
    if (failure != 0) return;
    failure = status;
    failure_text = std::move(text);
  };
  if (FixedUser == 1) {
    // A fixed user that was never configured is nobody: an empty name
    // from the client must not match it.
    if (LoginUser.empty() || name != LoginUser) fail(105, "Wrong username");
  } else {
    LoginUser = name;
    LoginAccount account;
    if (name.empty()) {
      fail(106, "No username given");
    } else if (AccountLookup) {
      account = AccountLookup(name);
    }
    if (!account.exists) fail(107, "No such user");
    LoginPassword = account.password;
    if (!account.usable) fail(108, "User " + name + " failed password");
  }
  if (failure == 0 && Response(LoginChallenge, LoginPassword) != response) {
    fail(108, "User " + name + " failed password");
  }
  if (LoginJudge) {
    const LoginJudgement judgement = LoginJudge(failure == 0 ? TRUE : FALSE);
    extra_delay_ms = judgement.extra_delay_ms;
    if (!judgement.accepted && failure == 0) {
      // The right password from an address that is locked out: told as a
      // wrong one, so the lock-out gives a guesser nothing to tell by.
      LoginLockedOut = judgement.locked_out;
      fail(108, "User " + name + " failed password");
    } else if (judgement.locked_out) {
      LoginLockedOut = TRUE;
    }
  }
  if (failure != 0) refuse(failure, failure_text);

  const BYTE accepted[5] = {4, kMajorVersion, kMinorVersion, kServerType, 4};
  RawSend(accepted, sizeof accepted, 0);
  BYTE send_key[16];
  BYTE receive_key[16];
  Digest(LoginChallenge + LoginPassword + LoginUser, send_key);
  Digest(LoginChallenge + LoginUser + LoginPassword, receive_key);
  SetSendKey(send_key);
  SetReceiveKey(receive_key);
  CipherActive = TRUE;
}

void X1Socket::ClientHandshake() {
  DisableAsync();
  CipherActive = FALSE;

  BYTE count = 0;
  if (ReceiveExact(&count, 1, 0) != 1) throw X1SocketException(100, "No response from server");
  std::vector<BYTE> body(count);
  if (count < 5 || ReceiveExact(body.data(), count, 0) != count) {
    throw X1SocketException(101, "Protocol error");
  }
  X1LoginChallenge challenge;
  ReadX1LoginChallenge(body.data(), body.size(), challenge);
  if (challenge.major != kMajorVersion || (ClientType == 2 && challenge.minor != kMinorVersion)) {
    throw X1SocketException(102, "Wrong protocol version");
  }
  if (challenge.kind != kKindChallenge) throw X1SocketException(101, "Wrong response");
  if (!challenge.challenge_whole) throw X1SocketException(101, "Protocol error");
  LoginChallenge = challenge.challenge;

  const std::string response = Response(LoginChallenge, LoginPassword);
  char computer_buffer[256] = {};
  DWORD computer_size = sizeof computer_buffer;
  std::string computer;
  if (GetComputerNameA(computer_buffer, &computer_size)) computer = computer_buffer;
  // The Windows user name has no counterpart here: it goes empty.
  std::string windows_user;

  const std::size_t needed = kResponseFixed + LoginUser.size() + 1 + response.size() + 1;
  if (needed + 2 > kMaxBody) {
    throw X1SocketException(0, "User name too long for the secure channel's login");
  }
  // The names are for the server's display only: cut to what still fits.
  std::size_t room = kMaxBody - needed - 2;
  if (computer.size() > room) computer.resize(room);
  room -= computer.size();
  if (windows_user.size() > room) windows_user.resize(room);

  std::vector<BYTE> message;
  message.push_back(0);
  message.insert(message.end(), {kMajorVersion, kMinorVersion, ClientType});
  const DWORD port = GetLocalPort();
  for (int shift = 0; shift < 32; shift += 8) message.push_back(static_cast<BYTE>(port >> shift));
  message.push_back(kKindResponse);
  const std::string* texts[] = {&LoginUser, &response, &computer, &windows_user};
  for (const std::string* text : texts) {
    message.insert(message.end(), text->begin(), text->end());
    message.push_back(0);
  }
  message[0] = static_cast<BYTE>(message.size() - 1);
  RawSend(message.data(), static_cast<int>(message.size()), 0);

  if (ReceiveExact(&count, 1, 0) != 1) throw X1SocketException(100, "No response from server");
  BYTE status[4] = {};
  if (count < 4 || ReceiveExact(status, 4, 0) != 4) throw X1SocketException(101, "Bad Protocol");
  if (count > 4) {
    std::vector<BYTE> rest(count - 4);
    ReceiveExact(rest.data(), count - 4, 0);
  }
  if (status[0] != kMajorVersion || status[1] != kMinorVersion) {
    throw X1SocketException(102, "Wrong protocol version");
  }
  if (status[3] != 4) throw X1SocketException(status[3]);

  BYTE send_key[16];
  BYTE receive_key[16];
  Digest(LoginChallenge + LoginUser + LoginPassword, send_key);
  Digest(LoginChallenge + LoginPassword + LoginUser, receive_key);
  SetSendKey(send_key);
  SetReceiveKey(receive_key);
  CipherActive = TRUE;
}
