// The proxy form of a POP3 login: the argument of the client's USER
// command names the mailbox, the delimiter and the server, optionally with
// a colon and a port ("anna#mail.example.com:1110"). Pure text handling,
// so that every spelling can be tested on its own.
#pragma once

#include <cstddef>
#include <string>

#include "platform/os/win_types.h"

namespace pop3 {

inline constexpr UINT kDefaultPort = 110;
// The longest command or reply line the gateway collects: far beyond any
// line of the protocol (512 bytes), and a bound on what a peer that never
// ends its line can make the session hold.
inline constexpr std::size_t kMaxLineLength = 8192;

struct Pop3Login {
  // FALSE: no delimiter, the whole argument is the mailbox (a login meant
  // for the gateway itself, or for an upstream proxy).
  BOOL HasDelimiter = FALSE;
  std::string Mailbox;
  std::string Server;
  UINT Port = kDefaultPort;
  BOOL PortGiven = FALSE;
  // FALSE when the server part is empty or its port is not a decimal
  // number from 1 to 65535.
  BOOL Valid = TRUE;
};

// Splits `argument` at the last `delimiter` into mailbox and server, then
// the server at its first ':' into name and port.
Pop3Login SplitLogin(const std::string& argument, char delimiter);

// The argument of a USER line (trailing white space already removed): the
// text after the first blank, or without one the text after the first four
// characters; blanks before it are skipped.
std::string UserArgument(const std::string& line);

// Whether the text holds a control character (CR, LF, NUL ...): such a
// mailbox or server name could smuggle a second command upstream.
BOOL HasControlCharacter(const std::string& text);

// The description of a session for that login: "POP3: anna at pop" or,
// with a port, "POP3: anna at pop:1110".
std::string DescribeLogin(const std::string& mailbox, const std::string& server, UINT port,
                          BOOL with_port);

// What the gateway follows of a relayed login, so that the server's
// refusals of a password count as failed logins of the client like the
// gateway's own: one client command at a time, and which server line
// answers it (a CAPA or a bare AUTH answers in many lines; an AUTH naming
// a mechanism may ask for responses first). It ends when the server
// accepts a login, or when STLS makes the rest unreadable. Pure: the
// session feeds it the lines it passes on.
class LoginWatch {
 public:
  enum class Outcome {
    kNone,      // nothing to count
    kFailed,    // the server refused a password
    kAccepted,  // the server accepted a login: the watch has ended
    kEnded,     // the watch ended without a login (STLS accepted)
  };

  // The session's own USER line went upstream: its answer is the first.
  LoginWatch();

  bool Watching() const { return watching_; }
  // Whether the client's next line may go to the server now: every earlier
  // command has its whole answer (or the server asked for a response).
  bool ReadyForClientLine() const;
  // Whether `line` would try a password: PASS, APOP, or an AUTH that names
  // a mechanism. A locked-out client has such a line refused by the gateway.
  bool IsLoginAttempt(const std::string& line) const;
  // `line` (without its line end) went to the server.
  void ClientLineSent(const std::string& line);
  // `line` (without its line end) came from the server.
  Outcome ServerLine(const std::string& line);

 private:
  enum class Awaiting { kNothing, kLine, kCapability, kPassword, kMechanism, kStartTls };
  bool watching_ = true;
  Awaiting awaiting_ = Awaiting::kLine;
  bool multi_line_ = false;
  // The server asked for a response to a mechanism: the next client line
  // is that response, not a command.
  bool response_due_ = false;
  // The mechanism has been given credentials (an initial or later response).
  bool credentials_given_ = false;
};

}  // namespace pop3
