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

namespace {

// The command word of a client line, in capitals, and whether an argument
// follows it.
std::string CommandWord(const std::string& line, bool* has_argument) {
  std::size_t begin = 0;
  while (begin < line.size() && line[begin] == ' ') ++begin;
  std::size_t end = begin;
  while (end < line.size() && line[end] != ' ' && line[end] != '\r') ++end;
  std::string word = line.substr(begin, end - begin);
  for (char& c : word) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (has_argument != nullptr) {
    std::size_t rest = end;
    while (rest < line.size() && (line[rest] == ' ' || line[rest] == '\r')) ++rest;
    *has_argument = rest < line.size();
  }
  return word;
}

std::size_t ArgumentCount(const std::string& line) {
  std::size_t count = 0;
  bool in_word = false;
  for (char c : line) {
    const bool blank = c == ' ' || c == '\r';
    if (!blank && !in_word) ++count;
    in_word = !blank;
  }
  return count == 0 ? 0 : count - 1;
}

bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

LoginWatch::LoginWatch() = default;

bool LoginWatch::ReadyForClientLine() const {
  return watching_ && (awaiting_ == Awaiting::kNothing || response_due_);
}

bool LoginWatch::IsLoginAttempt(const std::string& line) const {
  if (response_due_) return false;
  bool has_argument = false;
  const std::string word = CommandWord(line, &has_argument);
  return word == "PASS" || word == "APOP" || (word == "AUTH" && has_argument);
}

void LoginWatch::ClientLineSent(const std::string& line) {
  if (response_due_) {
    response_due_ = false;
    // "*" withdraws the attempt: its refusal is no wrong password.
    credentials_given_ = line != "*" && line != "*\r";
    return;
  }
  bool has_argument = false;
  const std::string word = CommandWord(line, &has_argument);
  credentials_given_ = false;
  if (word == "PASS" || word == "APOP") {
    awaiting_ = Awaiting::kPassword;
  } else if (word == "AUTH" && has_argument) {
    awaiting_ = Awaiting::kMechanism;
    credentials_given_ = ArgumentCount(line) >= 2;
  } else if (word == "CAPA" || word == "AUTH") {
    awaiting_ = Awaiting::kCapability;
  } else if (word == "STLS") {
    awaiting_ = Awaiting::kStartTls;
  } else {
    awaiting_ = Awaiting::kLine;
  }
}

LoginWatch::Outcome LoginWatch::ServerLine(const std::string& line) {
  if (!watching_) return Outcome::kNone;
  if (multi_line_) {
    if (line == "." || line == ".\r") {
      multi_line_ = false;
      awaiting_ = Awaiting::kNothing;
    }
    return Outcome::kNone;
  }
  const bool ok = StartsWith(line, "+OK");
  const bool refused = StartsWith(line, "-ERR");
  switch (awaiting_) {
    case Awaiting::kNothing:
      return Outcome::kNone;
    case Awaiting::kLine:
      awaiting_ = Awaiting::kNothing;
      return Outcome::kNone;
    case Awaiting::kCapability:
      if (ok) {
        multi_line_ = true;
      } else {
        awaiting_ = Awaiting::kNothing;
      }
      return Outcome::kNone;
    case Awaiting::kPassword:
      awaiting_ = Awaiting::kNothing;
      if (ok) {
        watching_ = false;
        return Outcome::kAccepted;
      }
      return refused ? Outcome::kFailed : Outcome::kNone;
    case Awaiting::kMechanism:
      if (ok) {
        watching_ = false;
        return Outcome::kAccepted;
      }
      if (StartsWith(line, "+")) {
        response_due_ = true;
        return Outcome::kNone;
      }
      awaiting_ = Awaiting::kNothing;
      return refused && credentials_given_ ? Outcome::kFailed : Outcome::kNone;
    case Awaiting::kStartTls:
      awaiting_ = Awaiting::kNothing;
      if (ok) {
        watching_ = false;
        return Outcome::kEnded;
      }
      return Outcome::kNone;
  }
  return Outcome::kNone;
}

}  // namespace pop3
