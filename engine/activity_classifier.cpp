#include "engine/activity_classifier.h"

#include <cctype>
#include <cstring>

#include "engine/two_end_tcp_session.h"
#include "foundation/ipv4_address.h"
#include "platform/classlib/text.h"

namespace {

std::string Trimmed(std::string s) {
  cstr::TrimLeft(s);
  cstr::TrimRight(s);
  return s;
}

// The first four characters of `line` are `command`, ignoring case.
bool IsCommand(const std::string& line, const char* command) {
  return cstr::EqualsNoCase(cstr::Left(line, 4), command);
}

bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

bool IsDottedAddress(const std::string& name) {
  int dots = 0;
  for (unsigned char c : name) {
    if (c == '.') {
      ++dots;
    } else if (!std::isdigit(c)) {
      return false;
    }
  }
  if (dots != 3) return false;
  return ParseDottedQuad(name.c_str()) != 0xFFFFFFFF || name == "255.255.255.255";
}

// What a description may hold: one line of printable text. Control
// characters of any kind (a CR or LF would start a forged log line, a TAB
// a forged log column) are dropped.
std::string OneLine(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (c >= 0x20 && c != 0x7F) out += static_cast<char>(c);
  }
  return out;
}

const std::string kEmpty;

}  // namespace

void CActivityClassifier::SetServer(const CTwoEndTCPSession& session) {
  SetServer(session.ServerName, static_cast<int>(session.ServerPort));
}

void CActivityClassifier::SetServer(const std::string& name, int port) {
  server_name_ = name;
  server_port_ = port;
}

const std::string& CActivityClassifier::Value(const char* name) const {
  auto it = values_.find(name);
  return it == values_.end() ? kEmpty : it->second;
}

void CActivityClassifier::SetDescription(const std::string& text) { description_ = OneLine(text); }

std::string CActivityClassifier::TakeChunk(const void* data, int length) {
  if (length >= kChunkSize) length = kChunkSize - 1;
  const char* bytes = static_cast<const char*>(data);
  const void* nul = std::memchr(bytes, '\0', static_cast<std::size_t>(length));
  const std::size_t size =
      nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - bytes) : length;
  return std::string(bytes, size);
}

bool CActivityClassifier::OnClientData(const void* data, int length) {
  if (!watch_client_ || data == nullptr || length <= 0) return false;
  const std::string chunk = TakeChunk(data, length);
  if (first_speaker_ == kNobody) first_speaker_ = kClient;
  if (protocol_ == kUnknown) protocol_ = ClassifyProtocol(true, chunk);

  bool changed = false;
  switch (protocol_) {
    case kUnknown:
      return false;
    case kHTTP: {
      kind_ = kKindWWW;
      std::string description = description_;
      if (ParseHttpRequest(chunk, description)) {
        SetDescription(description);
        changed = true;
      }
      watch_server_ = false;
      break;
    }
    case kSMTP:
    case kPOP3:
    case kFTP: {
      // Whole command lines only: the start of a line stays until its end
      // arrives, so a command is never read from a fragment of it.
      std::string text = partial_line_ + chunk;
      partial_line_.clear();
      std::size_t start = 0;
      while (watch_client_) {
        if (protocol_ == kSMTP && Has("INDATA")) {
          // The message text: examined as it comes, not by lines; nothing
          // of it may have come yet after a pipelined DATA.
          if (start < text.size()) changed = OnSMTPData(text.substr(start)) || changed;
          break;
        }
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
          partial_line_ = text.substr(start);
          if (partial_line_.size() >= static_cast<std::size_t>(kChunkSize)) partial_line_.clear();
          break;
        }
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        start = end + 1;
        if (protocol_ == kSMTP) changed = OnSMTPLine(line) || changed;
        if (protocol_ == kPOP3) changed = OnPOP3Line(line) || changed;
        if (protocol_ == kFTP) changed = OnFTPLine(line) || changed;
      }
      break;
    }
    case kNNTP:
      kind_ = kKindNNTP;
      SetDescription("Reading news on " + server_name_);
      watch_client_ = false;
      watch_server_ = false;
      changed = true;
      break;
    default:
      break;
  }
  first_client_chunk_ = false;
  return changed;
}

bool CActivityClassifier::OnSMTPLine(const std::string& line) {
  if (IsCommand(line, "RSET")) {
    values_.clear();
    watch_server_ = false;
  } else if (IsCommand(line, "MAIL")) {
    std::string sender = cstr::Mid(line, 10);
    cstr::TrimRight(sender);
    values_["SENDER"] = sender;
  } else if (IsCommand(line, "RCPT")) {
    std::string recipient = cstr::Mid(line, 8);
    cstr::TrimRight(recipient);
    values_["RECIPIENT"] = recipient;
  } else if (IsCommand(line, "DATA")) {
    values_["INDATA"] = "TRUE";
    return false;
  }
  return DescribeSMTPIfComplete();
}

bool CActivityClassifier::OnSMTPData(const std::string& text) {
  watch_server_ = true;
  std::string upper = text;
  cstr::MakeUpper(upper);
  struct Field {
    const char* label;
    const char* value;
  };
  static constexpr Field kFields[] = {
      {"SUBJECT:", "SUBJECT"}, {"FROM:", "SENDER"}, {"TO:", "RECIPIENT"}};
  for (const Field& field : kFields) {
    const int at = cstr::Find(upper, field.label);
    if (at < 0) {
      if (std::strcmp(field.value, "SUBJECT") == 0) values_["SUBJECT"] = "";
      continue;
    }
    const std::size_t from = static_cast<std::size_t>(at) + std::strlen(field.label);
    const std::size_t lf = text.find('\n', from);
    values_[field.value] =
        Trimmed(lf == std::string::npos ? text.substr(from) : text.substr(from, lf - from));
  }
  return DescribeSMTPIfComplete();
}

bool CActivityClassifier::DescribeSMTPIfComplete() {
  if (!IsComplete()) return false;
  kind_ = kKindSMTP;
  SetDescription("Mail from " + Value("SENDER") + " to " + Value("RECIPIENT"));
  watch_client_ = false;
  return true;
}

bool CActivityClassifier::OnPOP3Line(const std::string& line) {
  values_["LASTCMD"] = cstr::Left(line, 4);
  if (IsCommand(line, "USER")) {
    values_["USER"] = Trimmed(cstr::Mid(line, 5));
  } else if (IsCommand(line, "RETR")) {
    values_["MESSAGENO"] = Trimmed(cstr::Mid(line, 5));
  } else if (IsCommand(line, "TOP ")) {
    const std::string rest = Trimmed(cstr::Mid(line, 4));
    const int blank = cstr::Find(rest, ' ');
    if (blank >= 0) values_["MESSAGENO"] = cstr::Left(rest, blank);
  } else if (IsCommand(line, "APOP")) {
    const int blank = cstr::ReverseFind(line, ' ');
    values_["USER"] = blank > 5 ? Trimmed(cstr::Mid(line, 5, blank - 5)) : "Unknown";
    values_["APOP"] = "TRUE";
  }
  if (!IsComplete()) return false;
  kind_ = kKindPOP3;
  const std::string account = "Check mail account " + Value("USER") + "@" + server_name_;
  if (Has("APOP")) {
    SetDescription(account + " [using APOP]");
    watch_client_ = false;
    watch_server_ = false;
    return true;
  }
  const std::string& last = Value("LASTCMD");
  if (last == "LIST" || last == "NOOP") return false;
  std::string suffix = " [" + last + "]";
  if ((last == "RETR" || last == "TOP ") && Has("MESSAGES")) {
    watch_server_ = false;
    if (Has("MESSAGENO")) suffix = " [Retrieving " + Value("MESSAGENO") + "/" + Value("MESSAGES") + "]";
  }
  if (last == "QUIT") suffix.clear();
  SetDescription(account + suffix);
  return true;
}

bool CActivityClassifier::OnFTPLine(const std::string& line) {
  watch_server_ = false;
  values_["LASTCMD"] = Trimmed(line);
  if (IsCommand(line, "USER")) {
    values_["USER"] = Trimmed(cstr::Mid(line, 5));
  } else if (IsCommand(line, "PASS")) {
    values_["PASSWORD"] = Trimmed(cstr::Mid(line, 5));
    values_["LASTCMD"] = "PASS ********";
  } else if (IsCommand(line, "ACCT") || IsCommand(line, "SITE")) {
    // An account's password and a server's own commands (SITE PASSWD,
    // SITE CHMOD with a path) are no more for the activity list than PASS.
    values_["LASTCMD"] = cstr::Left(line, 4) + " ********";
  } else if (IsCommand(line, "STOR") || IsCommand(line, "STOU") || IsCommand(line, "RETR")) {
    values_["FILENAME"] = Trimmed(cstr::Mid(line, 5));
  }
  if (!IsComplete()) return false;
  kind_ = kKindFTP;
  const std::string& last = Value("LASTCMD");
  std::string suffix = " [" + last + "]";
  if (StartsWith(last, "RETR") && Has("FILENAME")) {
    suffix = " [Retrieving " + Value("FILENAME") + "]";
  } else if ((StartsWith(last, "STOR") || StartsWith(last, "STOU")) && Has("FILENAME")) {
    suffix = " [Uploading " + Value("FILENAME") + "]";
  }
  if (last == "QUIT") suffix.clear();
  SetDescription("FTP account " + Value("USER") + " on " + server_name_ + suffix);
  return true;
}

bool CActivityClassifier::OnServerData(const void* data, int length) {
  if (!watch_server_ || data == nullptr || length <= 0) return false;
  const std::string chunk = TakeChunk(data, length);
  if (first_speaker_ == kNobody) first_speaker_ = kServer;
  if (protocol_ == kUnknown) protocol_ = ClassifyProtocol(false, chunk);
  if (protocol_ == kSMTP) {
    if (Value("INDATA") == "TRUE" && Has("SUBJECT") &&
        cstr::EqualsNoCase(cstr::Left(chunk, 3), "250")) {
      // The message was accepted: the next one starts from nothing, so that
      // it is described by its own sender, recipient and subject.
      values_.clear();
      watch_client_ = true;
      watch_server_ = false;
    }
  } else if (protocol_ == kPOP3) {
    if (Value("LASTCMD") == "STAT" && cstr::EqualsNoCase(cstr::Left(chunk, 3), "+OK")) {
      std::string rest = cstr::Mid(chunk, 4);
      cstr::TrimLeft(rest);
      const int blank = cstr::Find(rest, ' ');
      if (blank >= 0) values_["MESSAGES"] = cstr::Left(rest, blank);
    }
  }
  return false;
}

int CActivityClassifier::ClassifyProtocol(bool from_client, const std::string& chunk) {
  if (protocol_ != kUnknown) return protocol_;
  if (from_client && first_speaker_ == kClient) {
    if (first_client_chunk_ && chunk.find("HTTP") != std::string::npos) return kHTTP;
  } else if (from_client && first_speaker_ == kServer) {
    const std::string command = cstr::Left(chunk, 4);
    if (command == "HELO" || command == "EHLO") return kSMTP;
    if (command == "USER") return kFTP;
  } else if (!from_client && first_speaker_ == kServer && first_client_chunk_) {
    std::string upper = chunk;
    cstr::MakeUpper(upper);
    if (StartsWith(upper, "220")) {
      if (upper.find("FTP") != std::string::npos) return kFTP;
      if (upper.find("SMTP") != std::string::npos) return kSMTP;
      return kUnknown;
    }
    if (StartsWith(upper, "+OK")) return kPOP3;
    if (StartsWith(upper, "200") || StartsWith(upper, "201") || StartsWith(upper, "202")) {
      return kNNTP;
    }
    return kUnknown;
  }
  watch_client_ = false;
  watch_server_ = false;
  return kUnknown;
}

bool CActivityClassifier::IsComplete() const {
  switch (protocol_) {
    case kHTTP:
    case kNNTP:
      return true;
    case kSMTP:
      return Has("SENDER") && Has("RECIPIENT") && Has("SUBJECT");
    case kPOP3:
      return Has("USER");
    case kFTP:
      return Has("USER") && Has("PASSWORD");
    default:
      return false;
  }
}

bool CActivityClassifier::ParseHttpRequest(const std::string& chunk, std::string& description) {
  enum State { kMethod, kAfterMethod, kURLHost, kPath, kHeaders, kHostValue, kDone };
  State state = kMethod;
  std::string method;
  std::string path = "/";
  std::string host;
  for (std::size_t i = 0; i < chunk.size() && state != kDone; ++i) {
    const char c = chunk[i];
    switch (state) {
      case kMethod:
        if (c == ' ') {
          state = kAfterMethod;
        } else {
          method += c;
        }
        break;
      case kAfterMethod:
        if (c == ':') {
          state = kURLHost;
          i += 2;  // the "//"
        } else if (c == '/') {
          state = kPath;
        }
        break;
      case kURLHost:
        if (c == '/' || c == '\\') state = kPath;
        break;
      case kPath:
        if (c == ' ' || c == '?') {
          state = kHeaders;
        } else {
          path += c;
        }
        break;
      case kHeaders:
        if (i >= 5 && cstr::EqualsNoCase(chunk.substr(i - 5, 5), "HOST:")) state = kHostValue;
        break;
      case kHostValue:
        if (c == '\r' || c == '\n') {
          state = kDone;
        } else if (c != ' ') {
          host += c;
        }
        break;
      case kDone:
        break;
    }
  }
  static const char* const kMethods[] = {"GET", "POST", "HEAD", "LINK", "UNLINK", "DELETE"};
  bool accepted = false;
  for (const char* m : kMethods) accepted = accepted || cstr::EqualsNoCase(method, m);
  if (!accepted) return false;

  if (host.empty()) {
    host = server_name_;
  } else if (IsDottedAddress(server_name_)) {
    server_name_ = host;
  }
  std::string text;
  if (!cstr::EqualsNoCase(method, "GET")) text = method + " ";
  text += "http://" + host;
  // A Host header that names its port already has it.
  const bool host_has_port = host.find(':') != std::string::npos;
  if (server_port_ != 80 && !host_has_port) text += ":" + std::to_string(server_port_);
  text += path;
  description = text;
  return true;
}
