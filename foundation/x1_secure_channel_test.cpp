// The secure channel: the server's login against a hand-written client on a
// plain socket (every refusal and its status on the wire), and the two
// sides of X1Socket against each other with the cipher on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "foundation/hex_text.h"
#include "foundation/md5.h"
#include "foundation/x1_secure_channel_table.h"
#include "foundation/x1_socket.h"
#include "foundation/x1_socket_exception.h"
#include "foundation/x1_socket_test_support.h"
#include "test_support/x1_socket_test_key.h"

namespace {

using namespace trovane::test_support;

std::string Md5Hex(const std::string& text) {
  MD5_CTX ctx;
  BYTE digest[16];
  EXPECT_TRUE(MD5String(&ctx, text.c_str(), digest));
  std::string hex;
  HexEncodeLower(digest, 16, hex);
  return hex;
}

// Blocking reads of exactly `n` bytes from a plain socket; what arrived.
std::vector<BYTE> ReadN(SOCKET s, int n) {
  std::vector<BYTE> out(n);
  int got = 0;
  while (got < n) {
    int r = winsock::recv(s, reinterpret_cast<char*>(out.data()) + got, n - got, 0);
    if (r <= 0) break;
    got += r;
  }
  out.resize(got);
  return out;
}

void SendAll(SOCKET s, const std::vector<BYTE>& bytes) {
  ASSERT_EQ(static_cast<int>(bytes.size()),
            winsock::send(s, reinterpret_cast<const char*>(bytes.data()),
                          static_cast<int>(bytes.size()), 0));
}

struct Challenge {
  std::vector<BYTE> header;
  std::string text;
};

Challenge ReadChallenge(SOCKET s) {
  Challenge c;
  std::vector<BYTE> count = ReadN(s, 1);
  if (count.empty()) return c;
  std::vector<BYTE> body = ReadN(s, count[0]);
  c.header.assign(body.begin(), body.begin() + std::min<std::size_t>(4, body.size()));
  if (body.size() > 4) c.text.assign(reinterpret_cast<const char*>(body.data() + 4));
  return c;
}

struct ResponseFields {
  BYTE major = 1;
  BYTE minor = 17;
  BYTE type = 2;
  int port_delta = 0;  // added to the real local port
  BYTE kind = 2;
  std::string user = "alice";
  std::string password = "secret";
  bool names = true;
  bool terminate_last = true;
};

std::vector<BYTE> BuildResponse(const ResponseFields& f, const std::string& challenge,
                                unsigned port) {
  std::vector<BYTE> m{0, f.major, f.minor, f.type};
  const unsigned p = port + f.port_delta;
  for (int k = 0; k < 4; ++k) m.push_back(static_cast<BYTE>(p >> (8 * k)));
  m.push_back(f.kind);
  std::vector<std::string> strings{f.user, Md5Hex(challenge + f.password)};
  if (f.names) {
    strings.push_back("PC1");
    strings.push_back("winuser");
  }
  for (std::size_t k = 0; k < strings.size(); ++k) {
    m.insert(m.end(), strings[k].begin(), strings[k].end());
    if (f.terminate_last || k + 1 < strings.size()) m.push_back(0);
  }
  m[0] = static_cast<BYTE>(m.size() - 1);
  return m;
}

// A server socket on an accepted connection, with a user database of one
// user "alice" / "secret", and the client's plain socket.
struct ServerPair {
  X1Socket server;
  SOCKET client = INVALID_SOCKET;

  ServerPair() {
    unsigned short port;
    SOCKET l = Listener(&port);
    client = ConnectTo(port);
    SOCKET accepted = winsock::accept(l, nullptr, nullptr);
    winsock::closesocket(l);
    server.Attach(accepted);
    server.EnableSecureChannel(2, TRUE, 0, "", "");
    server.RefusalDelayMs = 0;
    server.AccountLookup = [](const std::string& name) {
      X1Socket::LoginAccount a;
      if (name == "alice") {
        a.exists = TRUE;
        a.password = "secret";
      } else if (name == "locked") {
        a.exists = TRUE;
        a.usable = FALSE;
      }
      return a;
    };
  }
  ~ServerPair() {
    if (client != INVALID_SOCKET) winsock::closesocket(client);
  }

  // Runs the server's login while the client answers the challenge with
  // `fields`; the code thrown (4 on success) and the status byte the
  // client read (-1 when none came before the close).
  std::pair<int, int> Login(const ResponseFields& fields) {
    int status = -1;
    std::thread peer([&] {
      Challenge c = ReadChallenge(client);
      if (c.header.size() < 4) return;
      SendAll(client, BuildResponse(fields, c.text, LocalPort(client)));
      std::vector<BYTE> reply = ReadN(client, 5);
      if (reply.size() == 5) status = reply[4];
    });
    int code = 4;
    try {
      server.ServerHandshake();
    } catch (const X1SocketException& e) {
      code = e.ErrorCode;
      winsock::shutdown(server.Socket, SD_BOTH);
    }
    peer.join();
    return {code, status};
  }
};

TEST(SecureChannelServer, ChallengeIsAnUnpredictableDecimalNumber) {
  std::vector<std::string> seen;
  for (int k = 0; k < 3; ++k) {
    ServerPair pair;
    std::string text;
    std::vector<BYTE> header;
    std::thread peer([&] {
      Challenge c = ReadChallenge(pair.client);
      text = c.text;
      header = c.header;
      winsock::closesocket(pair.client);
      pair.client = INVALID_SOCKET;
    });
    EXPECT_THROW(pair.server.ServerHandshake(), X1SocketException);
    peer.join();
    EXPECT_EQ((std::vector<BYTE>{1, 17, 0, 1}), header);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(std::string::npos, text.find_first_not_of("0123456789")) << text;
    EXPECT_LE(std::stoull(text), 0xFFFFFFFFull);
    seen.push_back(text);
  }
  // A tick count would repeat or climb by a few milliseconds from one
  // login to the next; random numbers all but never do both times.
  auto climbs_a_little = [&](int k) {
    const long long step = std::stoll(seen[k + 1]) - std::stoll(seen[k]);
    return step >= 0 && step < 100000;
  };
  EXPECT_FALSE(climbs_a_little(0) && climbs_a_little(1))
      << seen[0] << " " << seen[1] << " " << seen[2];
}

TEST(SecureChannelServer, EachLoginOutcomeHasItsCodeAndStatus) {
  struct Case {
    const char* what;
    ResponseFields fields;
    int code;
    int status;  // -1: no status before the close
  };
  auto with = [](auto change) {
    ResponseFields f;
    change(f);
    return f;
  };
  const Case cases[] = {
      {"right password", ResponseFields{}, 4, 4},
      {"wrong password", with([](auto& f) { f.password = "guess"; }), 108, 108},
      {"unknown user", with([](auto& f) { f.user = "mallory"; }), 107, 107},
      {"no user name", with([](auto& f) { f.user = ""; }), 106, 106},
      {"account not usable", with([](auto& f) { f.user = "locked"; }), 108, 108},
      {"wrong client type", with([](auto& f) { f.type = 1; }), 109, 109},
      // Told, so that the console does not wait for a status that never comes.
      {"wrong minor version", with([](auto& f) { f.minor = 16; }), 102, 102},
      {"wrong major version", with([](auto& f) { f.major = 2; }), 102, 102},
      {"port seen through a router", with([](auto& f) { f.port_delta = 1; }), 110, 110},
      {"not a response", with([](auto& f) { f.kind = 3; }), 101, -1},
      {"string not terminated", with([](auto& f) { f.terminate_last = false; }), 101, -1},
      {"older console without names", with([](auto& f) {
         f.type = 3;
         f.minor = 12;
         f.names = false;
       }),
       4, 4},
  };
  for (const Case& c : cases) {
    ServerPair pair;
    auto [code, status] = pair.Login(c.fields);
    EXPECT_EQ(c.code, code) << c.what;
    EXPECT_EQ(c.status, status) << c.what;
    if (code == 4) {
      EXPECT_TRUE(pair.server.CipherActive) << c.what;
      EXPECT_EQ("alice", pair.server.LoginUser) << c.what;
    } else {
      EXPECT_FALSE(pair.server.CipherActive) << c.what;
    }
  }
}

TEST(SecureChannelServer, TheOwnersCountOfFailedLoginsJudgesEveryNameAndPassword) {
  // The judge hears whether name and password were right, for every way
  // they can be wrong; a lock-out refuses the right password as a wrong
  // one, and a refusal waits the judge's delay on top of the channel's.
  struct Case {
    const char* what;
    const char* user;
    const char* password;
    BOOL judge_accepts;
    int judged;  // -1: the judge is not asked
    int code;
    BOOL locked;
  };
  const Case cases[] = {
      {"right, not locked out", "alice", "secret", TRUE, TRUE, 4, FALSE},
      {"right, locked out", "alice", "secret", FALSE, TRUE, 108, TRUE},
      {"wrong password", "alice", "guess", FALSE, FALSE, 108, FALSE},
      {"wrong password, locked out", "alice", "guess", FALSE, FALSE, 108, TRUE},
      {"unknown user", "mallory", "secret", FALSE, FALSE, 107, FALSE},
      {"account not usable", "locked", "", FALSE, FALSE, 108, FALSE},
      {"no user name", "", "secret", FALSE, FALSE, 106, FALSE},
  };
  for (const Case& c : cases) {
    ServerPair pair;
    int judged = -1;
    int calls = 0;
    pair.server.LoginJudge = [&](BOOL right) {
      ++calls;
      judged = right;
      X1Socket::LoginJudgement j;
      j.accepted = c.judge_accepts;
      j.locked_out = c.locked;
      j.extra_delay_ms = c.code == 4 ? 0 : 150;
      return j;
    };
    ResponseFields f;
    f.user = c.user;
    f.password = c.password;
    const auto started = std::chrono::steady_clock::now();
    const int code = pair.Login(f).first;
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(c.code, code) << c.what;
    EXPECT_EQ(1, calls) << c.what;
    EXPECT_EQ(c.judged, judged) << c.what;
    EXPECT_EQ(c.locked, pair.server.LoginLockedOut) << c.what;
    if (code != 4) {
      EXPECT_GE(took, std::chrono::milliseconds(150)) << c.what;
    }
  }
}

TEST(SecureChannelServer, ReportsTheNamesAndTheUserNamed) {
  ServerPair pair;
  ResponseFields f;
  f.password = "bad";
  EXPECT_EQ(108, pair.Login(f).first);
  EXPECT_EQ("alice", pair.server.LoginNameSent);
  ServerPair ok;
  EXPECT_EQ(4, ok.Login(ResponseFields{}).first);
  EXPECT_EQ("PC1", ok.server.PeerComputerName);
  EXPECT_EQ("winuser", ok.server.PeerWindowsUser);
}

TEST(SecureChannelServer, ShortResponseIsBadProtocol) {
  ServerPair pair;
  std::thread peer([&] {
    ReadChallenge(pair.client);
    SendAll(pair.client, {3, 1, 17, 2});
    winsock::shutdown(pair.client, SD_SEND);
  });
  try {
    pair.server.ServerHandshake();
    ADD_FAILURE() << "accepted";
  } catch (const X1SocketException& e) {
    EXPECT_EQ(101, e.ErrorCode);
    EXPECT_EQ("Bad Protocol", e.ErrorText);
  }
  peer.join();
}

TEST(SecureChannelServer, ClientThatClosesWithoutAResponseIsCode100) {
  ServerPair pair;
  std::thread peer([&] {
    ReadChallenge(pair.client);
    winsock::closesocket(pair.client);
    pair.client = INVALID_SOCKET;
  });
  try {
    pair.server.ServerHandshake();
    ADD_FAILURE() << "accepted";
  } catch (const X1SocketException& e) {
    EXPECT_EQ(100, e.ErrorCode);
    EXPECT_EQ("No response from client to challenge", e.ErrorText);
  }
  peer.join();
}

TEST(SecureChannelServer, FixedUserModeAcceptsOnlyTheConfiguredUser) {
  struct Case {
    const char* fixed_user;
    const char* sent_user;
    const char* password;
    int code;
  };
  const Case cases[] = {
      {"gw", "gw", "pw", 4},
      {"gw", "GW", "pw", 105},
      {"gw", "gw", "other", 108},
      // Nobody was configured: nobody gets in, not even a client with an
      // empty name and an empty password.
      {"", "", "", 105},
      {"", "gw", "", 105},
  };
  for (const Case& c : cases) {
    ServerPair pair;
    pair.server.EnableSecureChannel(1, FALSE, 1, c.fixed_user, "pw");
    if (std::string(c.fixed_user).empty()) pair.server.LoginPassword = "";
    pair.server.RefusalDelayMs = 0;
    ResponseFields f;
    f.type = 1;
    f.user = c.sent_user;
    f.password = c.password;
    auto [code, status] = pair.Login(f);
    EXPECT_EQ(c.code, code) << c.fixed_user << "/" << c.sent_user;
    EXPECT_EQ(c.code, status) << c.fixed_user << "/" << c.sent_user;
  }
}

TEST(SecureChannelServer, RefusalIsSentOnlyAfterTheDelay) {
  ServerPair pair;
  pair.server.RefusalDelayMs = 1000;
  ResponseFields f;
  f.password = "guess";
  const auto start = std::chrono::steady_clock::now();
  auto [code, status] = pair.Login(f);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(108, code);
  EXPECT_EQ(108, status);
  EXPECT_GE(elapsed, std::chrono::milliseconds(950));
}

// ---- both sides of the socket class ----

struct ChannelPair {
  X1Socket client;
  X1Socket server;
  int server_code = 4;
  int client_code = 4;

  void Run(const std::string& user, const std::string& password) {
    X1Socket listener;
    listener.Create(SOCK_STREAM);
    listener.Bind(TestKey(), 0, "127.0.0.1");
    listener.Listen(1);
    const UINT port = listener.GetLocalPort();
    std::thread side([&] {
      client.Create(SOCK_STREAM);
      client.EnableSecureChannel(2, FALSE, 0, user, password);
      try {
        client.Connect(TestKey(), "127.0.0.1", port);
      } catch (const X1SocketException& e) {
        client_code = e.ErrorCode;
      }
    });
    server.Attach(listener.Accept());
    server.EnableSecureChannel(2, TRUE, 0, "", "");
    server.RefusalDelayMs = 0;
    server.AccountLookup = [](const std::string& name) {
      X1Socket::LoginAccount a;
      a.exists = name == "alice";
      a.password = "secret";
      return a;
    };
    try {
      server.ServerHandshake();
    } catch (const X1SocketException& e) {
      server_code = e.ErrorCode;
      winsock::shutdown(server.Socket, SD_BOTH);
    }
    side.join();
  }
};

TEST(SecureChannel, ClientAndServerAgreeAndTheCipherRunsBothWays) {
  ChannelPair pair;
  pair.Run("alice", "secret");
  ASSERT_EQ(4, pair.server_code);
  ASSERT_EQ(4, pair.client_code);
  ASSERT_TRUE(pair.client.CipherActive);
  pair.client.DisableAsync();
  pair.server.DisableAsync();

  // 20000 bytes in one send: three enciphered pieces, deciphered in order.
  std::vector<BYTE> data(20000);
  for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<BYTE>(k * 7 + 3);
  EXPECT_EQ(20000, pair.client.Send(data.data(), 20000, 0));
  std::vector<BYTE> got(20000);
  EXPECT_EQ(20000, pair.server.ReceiveWithin(got.data(), 20000, 5000));
  EXPECT_EQ(data, got);

  const char reply[] = "the other direction";
  pair.server.Send(reply, sizeof reply, 0);
  char back[sizeof reply] = {};
  EXPECT_EQ(static_cast<int>(sizeof reply), pair.client.ReceiveWithin(back, sizeof reply, 5000));
  EXPECT_STREQ(reply, back);
}

TEST(SecureChannel, ClientThrowsTheStatusTheServerRefusedWith) {
  ChannelPair pair;
  pair.Run("alice", "wrong");
  EXPECT_EQ(108, pair.server_code);
  EXPECT_EQ(108, pair.client_code);
  EXPECT_FALSE(pair.client.CipherActive);
}

TEST(SecureChannel, EnciphersWithTheKeyScheduleFromTheFixedPermutation) {
  // The key schedule by hand: a keystream no identity-started RC4 gives.
  BYTE key[16];
  for (int k = 0; k < 16; ++k) key[k] = static_cast<BYTE>(k);
  BYTE s[256];
  std::memcpy(s, kSecureChannelPermutation, 256);
  BYTE j = 0;
  for (int i = 0; i < 256; ++i) {
    j = static_cast<BYTE>(j + s[i] + key[i % 16]);
    std::swap(s[i], s[j]);
  }
  BYTE i = 0;
  j = 0;
  X1Socket socket;
  socket.SetSendKey(key);
  for (int n = 0; n < 64; ++n) {
    i = static_cast<BYTE>(i + 1);
    j = static_cast<BYTE>(j + s[i]);
    std::swap(s[i], s[j]);
    EXPECT_EQ(s[static_cast<BYTE>(s[i] + s[j])], socket.NextSendKeyByte()) << n;
  }
}

}  // namespace
