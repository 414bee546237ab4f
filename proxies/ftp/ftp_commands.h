// The FTP gateway's reading and writing of control lines: which command a
// client line is, the proxy login "USER user@host[:port]", the host-port
// argument of PORT and of the 227 reply, and reply codes. Pure functions,
// no sockets, so that every form a client or server may send is tested
// here on its own.
#pragma once

#include <string>

#include "platform/os/win_types.h"

// ClassifyCommand's answers: the commands the gateway rewrites or refuses;
// every other command goes to the server unchanged.
namespace ftp_command {
inline constexpr int kEmpty = 0;
inline constexpr int kOther = 1;
inline constexpr int kUser = 2;
inline constexpr int kPort = 3;
inline constexpr int kPasv = 4;
// The extended forms carry addresses the gateway does not rewrite; they are
// refused so that clients fall back to PASV and PORT.
inline constexpr int kEpsv = 5;
inline constexpr int kEprt = 6;
}  // namespace ftp_command

// By the line's first four characters, in any case.
int ClassifyFTPCommand(const std::string& line);

// The line without its trailing white space (CR LF included).
std::string TrimFTPLine(const std::string& line);

// The argument of a USER line: the text after the first blank, or, when
// there is none, the text from the fifth character on ("USERbob@host"
// gives "bob@host"); trailing white space removed.
std::string FTPUserArgument(const std::string& line);

// A USER argument split for the proxy login.
struct FTPLogin {
  std::string user;  // the name sent upstream
  std::string host;  // the server's name or dotted address
  UINT port = 21;
  bool port_given = false;  // ":port" was written, even ":21"
};

enum class FTPLoginForm {
  kProxyLogin,  // user@host or user@host:port; `login` filled
  kNoHost,      // no '@': a login for no server named (a non-proxy request)
  kBad,         // an '@' but no usable host or port
};

// Splits at the last '@' (the user name may hold '@' itself), then the
// rest at its first ':'. A port must be a decimal number from 1 to 65535;
// a host must be a name fit for a request (no blanks or control
// characters).
FTPLoginForm ParseFTPLogin(const std::string& argument, FTPLogin& login);

// The six numbers "h1,h2,h3,h4,p1,p2" of PORT (after the command word) or
// of a 227 reply (after its first '('), each from 0 to 255; the address in
// host order and the port p1 * 256 + p2. FALSE unless all six are there.
BOOL ParseFTPPortCommand(const std::string& line, DWORD& address, UINT& port);
BOOL ParseFTPPassiveReply(const std::string& line, DWORD& address, UINT& port);

// "h1,h2,h3,h4,p1,p2" of an address (host order) and port.
std::string FormatFTPHostPort(DWORD address, UINT port);

// The decimal value of a reply line's first three characters, or -1 when
// they are not three digits.
int FTPReplyCode(const std::string& line);
