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

}  // namespace pop3
