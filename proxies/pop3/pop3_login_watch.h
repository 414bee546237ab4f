// pop3::LoginWatch: what the gateway follows of a login that the POP3
// server judges, so that the server's answers to passwords count in the
// one rule for failed logins (engine/login_failures.h) as the gateway's own
// logins do, and a locked-out client's passwords never reach the server.
//
// A client may pipeline (USER, PASS, STAT and RETR in one write) and may
// end its sending side right after its last command; the server then
// answers in order, and a server may answer only once its input has ended.
// So the watch passes every command on as it comes, and only counts them
// to know which server line answers which. It holds the client's bytes in
// two places only:
//  - a login line (PASS, APOP, an AUTH that names a mechanism) waits until
//    every command before it has its whole answer, so that the line the
//    server sends next is that login's answer whatever the client sent
//    before it, and so that the lock-out is asked when the line would go
//    (a locked-out client's line is then answered by the gateway, with no
//    answer of the server's still to come before it);
//  - what follows a login line waits until the server has answered it, so
//    that guesses sent together meet the lock-out one at a time.
// A line whose start could still be one of the words the watch tells apart
// waits for its next bytes; nothing else is held, and nothing is dropped
// but a locked-out client's login line.
//
// It ends when the server accepts a login (the rest of the session is the
// mailbox's), or when STLS is accepted (the rest is unreadable); everything
// held then goes on, and the session relays the bytes unchanged.
//
// Pure: the session feeds it the bytes it reads and sends what it gives
// back, in the order given. Session thread only.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pop3 {

class LoginWatch {
 public:
  enum class Outcome {
    kFailed,    // the server refused a password
    kAccepted,  // the server accepted a login: the watch has ended
  };

  // The gateway's answer, in the server's place, to a login line of a
  // client that is locked out.
  static constexpr char kLockedOutAnswer[] = "-ERR Login incorrect\r\n";
  // The most kinds of answer the watch waits for at once (runs of ordinary
  // commands count once): bounds what it keeps for a server that does not
  // answer; the client's next bytes wait beyond it.
  static constexpr std::size_t kMaxDue = 4096;

  // `user_line_sent`: the gateway's own USER line went upstream, and its
  // answer is the first line the server sends.
  explicit LoginWatch(bool user_line_sent);

  bool Watching() const { return watching_; }

  // Whether the session should read more of the client's bytes now: FALSE
  // while what it holds waits for the server's answers.
  bool WantsClientBytes() const { return watching_ && !client_blocked_; }
  void TakeClientBytes(std::string_view bytes) { held_.append(bytes); }

  // Moves what of the client's bytes may go now to `to_server`, and the
  // gateway's own answer to each refused login line to `to_client`.
  // `locked_out` is asked for each login line as it would go. Once the
  // watch has ended, everything held goes.
  void PassClient(const std::function<bool()>& locked_out, std::string& to_server,
                  std::string& to_client);

  // The server's bytes, appended to `to_client` unchanged; the outcomes of
  // the login answers among them, in order. Bytes after the answer that
  // ends the watch are passed on as they are.
  std::vector<Outcome> PassServer(std::string_view bytes, std::string& to_client);

  // The client has ended its sending side and every byte it sent has been
  // taken: the start of a last line that waits for bytes will not get
  // them, and goes as it is (to `to_server`). FALSE while held bytes wait
  // for the server instead.
  bool TakeClientEnd(std::string& to_server);

  // The watch ends without a login (the server's end): everything held
  // goes to `to_server`.
  void End(std::string& to_server);

 private:
  enum class Kind {
    kLine,       // one line
    kMultiLine,  // one line, and when it is +OK the lines up to "."
    kPassword,   // PASS or APOP: +OK or -ERR judges it
    kMechanism,  // AUTH with a mechanism: "+" asks for a response
    kStartTls,   // STLS: +OK ends what can be read
  };
  struct Due {
    Kind kind;
    std::size_t count = 1;  // for kLine: a run of that many commands
    bool response_due = false;
    bool cancelled = false;
  };
  enum class ClientPart { kLineStart, kPassing, kDropping };

  // The command first in line has its whole answer.
  void Answered();
  void Expect(Kind kind);
  bool AwaitingLoginAnswer() const;
  // A complete server line: server_head_ its first bytes, server_length_
  // all of it without the line feed.
  void ServerLine(std::vector<Outcome>& outcomes);

  bool watching_ = true;
  std::deque<Due> due_;

  std::string held_;
  ClientPart client_part_ = ClientPart::kLineStart;
  bool client_blocked_ = false;

  std::string server_head_;
  std::size_t server_length_ = 0;
  bool in_multi_line_ = false;
};

}  // namespace pop3
