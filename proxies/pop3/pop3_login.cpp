#include "proxies/pop3/pop3_login.h"

#include "platform/classlib/text.h"

namespace pop3 {

namespace {

bool ParsePort(const std::string& text, UINT& port) {
  if (text.empty() || text.size() > 5) return false;
  UINT value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<UINT>(c - '0');
  }
  if (value == 0 || value > 65535) return false;
  port = value;
  return true;
}

}  // namespace

Pop3Login SplitLogin(const std::string& argument, char delimiter) {
  Pop3Login login;
  const std::size_t at = argument.rfind(delimiter);
  if (at == std::string::npos) {
    login.Mailbox = argument;
    return login;
  }
  login.HasDelimiter = TRUE;
  login.Mailbox = argument.substr(0, at);
  const std::string rest = argument.substr(at + 1);
  const std::size_t colon = rest.find(':');
  login.Server = rest.substr(0, colon);
  if (colon != std::string::npos) {
    login.PortGiven = TRUE;
    if (!ParsePort(rest.substr(colon + 1), login.Port)) login.Valid = FALSE;
  }
  if (login.Server.empty()) login.Valid = FALSE;
  return login;
}

std::string UserArgument(const std::string& line) {
  const std::size_t blank = line.find(' ');
  std::string argument = blank != std::string::npos ? line.substr(blank + 1)
                                                    : (line.size() > 4 ? line.substr(4) : "");
  cstr::TrimLeft(argument);
  return argument;
}

BOOL HasControlCharacter(const std::string& text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return TRUE;
  }
  return FALSE;
}

std::string DescribeLogin(const std::string& mailbox, const std::string& server, UINT port,
                          BOOL with_port) {
  if (with_port) return cstr::Format("POP3: %s at %s:%u", mailbox.c_str(), server.c_str(), port);
  return cstr::Format("POP3: %s at %s", mailbox.c_str(), server.c_str());
}

}  // namespace pop3
