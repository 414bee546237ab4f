#include "proxies/ftp/ftp_commands.h"

#include <cctype>

#include "engine/two_end_tcp_session.h"
#include "platform/classlib/text.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Six comma-separated numbers from `pos` on, each 0 to 255, blanks allowed
// before each; what follows the sixth is not looked at.
BOOL ParseSixNumbers(const std::string& text, std::size_t pos, DWORD& address, UINT& port) {
  unsigned value[6];
  for (int i = 0; i < 6; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != ',') return FALSE;
      ++pos;
    }
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    unsigned n = 0;
    std::size_t digits = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos]))) {
      n = n * 10 + static_cast<unsigned>(text[pos] - '0');
      if (n > 255) return FALSE;
      ++pos;
      ++digits;
    }
    if (digits == 0) return FALSE;
    value[i] = n;
  }
  address = (value[0] << 24) | (value[1] << 16) | (value[2] << 8) | value[3];
  port = value[4] * 256 + value[5];
  return TRUE;
}

}  // namespace

int ClassifyFTPCommand(const std::string& line) {
  if (line.empty()) return ftp_command::kEmpty;
  const std::string word = cstr::Left(line, 4);
  if (cstr::EqualsNoCase(word, "USER")) return ftp_command::kUser;
  if (cstr::EqualsNoCase(word, "PORT")) return ftp_command::kPort;
  if (cstr::EqualsNoCase(word, "PASV")) return ftp_command::kPasv;
  if (cstr::EqualsNoCase(word, "EPSV")) return ftp_command::kEpsv;
  if (cstr::EqualsNoCase(word, "EPRT")) return ftp_command::kEprt;
  return ftp_command::kOther;
}

std::string TrimFTPLine(const std::string& line) {
  std::size_t end = line.size();
  while (end > 0 && IsBlank(line[end - 1])) --end;
  return line.substr(0, end);
}

std::string FTPUserArgument(const std::string& line) {
  const std::string text = TrimFTPLine(line);
  const std::size_t blank = text.find(' ');
  if (blank != std::string::npos) return text.substr(blank + 1);
  return text.size() > 4 ? text.substr(4) : std::string();
}

FTPLoginForm ParseFTPLogin(const std::string& argument, FTPLogin& login) {
  const std::size_t at = argument.rfind('@');
  if (at == std::string::npos) return FTPLoginForm::kNoHost;
  login = FTPLogin{};
  login.user = argument.substr(0, at);
  const std::string rest = argument.substr(at + 1);
  const std::size_t colon = rest.find(':');
  login.host = rest.substr(0, colon);
  if (!IsSafeHostForRequest(login.host)) return FTPLoginForm::kBad;
  if (colon == std::string::npos) return FTPLoginForm::kProxyLogin;
  const std::string digits = rest.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) return FTPLoginForm::kBad;
  unsigned port = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return FTPLoginForm::kBad;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return FTPLoginForm::kBad;
  login.port = port;
  login.port_given = true;
  return FTPLoginForm::kProxyLogin;
}

BOOL ParseFTPPortCommand(const std::string& line, DWORD& address, UINT& port) {
  std::size_t pos = 0;
  while (pos < line.size() && !IsBlank(line[pos])) ++pos;  // the command word
  if (pos >= line.size() || line[pos] != ' ') return FALSE;
  return ParseSixNumbers(line, pos + 1, address, port);
}

BOOL ParseFTPPassiveReply(const std::string& line, DWORD& address, UINT& port) {
  const std::size_t open = line.find('(');
  if (open == std::string::npos || open == 0) return FALSE;
  return ParseSixNumbers(line, open + 1, address, port);
}

std::string FormatFTPHostPort(DWORD address, UINT port) {
  return cstr::Format("%u,%u,%u,%u,%u,%u", (address >> 24) & 0xFF, (address >> 16) & 0xFF,
                      (address >> 8) & 0xFF, address & 0xFF, (port >> 8) & 0xFF, port & 0xFF);
}

int FTPReplyCode(const std::string& line) {
  if (line.size() < 3) return -1;
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(line[i]))) return -1;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}
