#include "proxies/pop3/pop3_login_watch.h"

#include <algorithm>
#include <array>

namespace pop3 {

namespace {

// What the start of a client line says about the answer it gets.
enum class LineStart {
  kNotYet,     // its next bytes decide
  kLine,       // any other command, a blank line, a line of no command
  kMultiLine,  // CAPA, a bare AUTH, LIST, UIDL, RETR, TOP
  kPassword,   // PASS, APOP
  kMechanism,  // AUTH naming a mechanism
  kStartTls,   // STLS
};

// Blanks before a command word that are looked past: a server that skips
// them would take the word that follows as the command.
constexpr std::size_t kMaxLeadingBlanks = 16;
// What of a server line decides what it answers: "+OK", "-ERR", "+", ".".
constexpr std::size_t kServerHead = 4;

struct Word {
  const char* text;
  LineStart start;
};
// AUTH is told apart by what follows it.
constexpr std::array<Word, 9> kWords = {{{"PASS", LineStart::kPassword},
                                          {"APOP", LineStart::kPassword},
                                          {"AUTH", LineStart::kMechanism},
                                          {"CAPA", LineStart::kMultiLine},
                                          {"LIST", LineStart::kMultiLine},
                                          {"UIDL", LineStart::kMultiLine},
                                          {"RETR", LineStart::kMultiLine},
                                          {"TOP", LineStart::kMultiLine},
                                          {"STLS", LineStart::kStartTls}}};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// The command word ends at the first byte that is not a letter, whatever
// it is: a server that reads the word as a C string or splits at any
// separator still sees PASS in "PASS\tx" or "PASS\0x", so the watch does.
LineStart ClassifyLineStart(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) {
    if (++i > kMaxLeadingBlanks) return LineStart::kLine;
  }
  std::string word;
  while (i < line.size() && IsLetter(line[i])) {
    if (word.size() == 4) return LineStart::kLine;
    word += Upper(line[i++]);
  }
  if (i == line.size()) {
    // The word may go on: it waits only while it could still be one the
    // watch tells apart.
    for (const Word& w : kWords) {
      if (std::string_view(w.text).starts_with(word)) return LineStart::kNotYet;
    }
    return LineStart::kLine;
  }
  for (const Word& w : kWords) {
    if (word != w.text) continue;
    if (w.start != LineStart::kMechanism) return w.start;
    // A bare AUTH lists the mechanisms; with an argument it begins a login.
    std::size_t j = i;
    while (j < line.size() && IsBlank(line[j])) {
      if (++j - i > kMaxLeadingBlanks) return LineStart::kMechanism;
    }
    if (j == line.size()) return LineStart::kNotYet;
    return line[j] == '\r' || line[j] == '\n' ? LineStart::kMultiLine : LineStart::kMechanism;
  }
  return LineStart::kLine;
}

}  // namespace

LoginWatch::LoginWatch(bool user_line_sent) {
  if (user_line_sent) Expect(Kind::kLine);
}

void LoginWatch::Expect(Kind kind) {
  if (kind == Kind::kLine && !due_.empty() && due_.back().kind == Kind::kLine) {
    ++due_.back().count;
    return;
  }
  due_.push_back(Due{kind});
}

void LoginWatch::Answered() {
  if (due_.empty()) return;
  if (due_.front().count > 1) {
    --due_.front().count;
  } else {
    due_.pop_front();
  }
}

bool LoginWatch::AwaitingLoginAnswer() const {
  if (due_.empty()) return false;
  const Due& first = due_.front();
  return first.kind == Kind::kPassword || (first.kind == Kind::kMechanism && !first.response_due);
}

void LoginWatch::PassClient(const std::function<bool()>& locked_out, std::string& to_server,
                            std::string& to_client) {
  client_blocked_ = false;
  std::size_t pos = 0;
  while (pos < held_.size()) {
    if (!watching_) {
      to_server.append(held_, pos);
      pos = held_.size();
      break;
    }
    if (client_part_ != ClientPart::kLineStart) {
      const std::size_t lf = held_.find('\n', pos);
      const std::size_t end = lf == std::string::npos ? held_.size() : lf + 1;
      if (client_part_ == ClientPart::kPassing) to_server.append(held_, pos, end - pos);
      pos = end;
      if (lf != std::string::npos) client_part_ = ClientPart::kLineStart;
      continue;
    }
    if (AwaitingLoginAnswer()) {
      client_blocked_ = true;
      break;
    }
    if (!due_.empty() && due_.front().kind == Kind::kMechanism && due_.front().response_due) {
      // The server asked for a response: this line is one, not a command.
      // "*" withdraws the login, whose refusal then checked no password.
      due_.front().response_due = false;
      due_.front().cancelled = held_[pos] == '*';
      client_part_ = ClientPart::kPassing;
      continue;
    }
    const LineStart start = ClassifyLineStart(std::string_view(held_).substr(pos));
    if (start == LineStart::kNotYet) break;
    if (start == LineStart::kPassword || start == LineStart::kMechanism) {
      if (!due_.empty()) {
        client_blocked_ = true;
        break;
      }
      if (locked_out()) {
        to_client += kLockedOutAnswer;
        client_part_ = ClientPart::kDropping;
        continue;
      }
      Expect(start == LineStart::kPassword ? Kind::kPassword : Kind::kMechanism);
      client_part_ = ClientPart::kPassing;
      continue;
    }
    const Kind kind = start == LineStart::kMultiLine ? Kind::kMultiLine
                      : start == LineStart::kStartTls ? Kind::kStartTls
                                                      : Kind::kLine;
    const bool joins_run = kind == Kind::kLine && !due_.empty() && due_.back().kind == Kind::kLine;
    if (due_.size() >= kMaxDue && !joins_run) {
      client_blocked_ = true;
      break;
    }
    Expect(kind);
    client_part_ = ClientPart::kPassing;
  }
  held_.erase(0, pos);
}

bool LoginWatch::TakeClientEnd(std::string& to_server) {
  if (watching_ && client_blocked_) return false;
  to_server += held_;
  held_.clear();
  return true;
}

void LoginWatch::End(std::string& to_server) {
  watching_ = false;
  to_server += held_;
  held_.clear();
  due_.clear();
}

std::vector<LoginWatch::Outcome> LoginWatch::PassServer(std::string_view bytes,
                                                        std::string& to_client) {
  std::vector<Outcome> outcomes;
  to_client.append(bytes);
  std::size_t pos = 0;
  while (watching_ && pos < bytes.size()) {
    const std::size_t lf = bytes.find('\n', pos);
    const std::size_t end = lf == std::string_view::npos ? bytes.size() : lf;
    if (server_head_.size() < kServerHead) {
      server_head_.append(bytes.substr(pos, std::min(end - pos, kServerHead - server_head_.size())));
    }
    server_length_ += end - pos;
    if (lf == std::string_view::npos) break;
    ServerLine(outcomes);
    server_head_.clear();
    server_length_ = 0;
    pos = lf + 1;
  }
  return outcomes;
}

void LoginWatch::ServerLine(std::vector<Outcome>& outcomes) {
  const std::string_view head = server_head_;
  // The status indicators are case-sensitive.
  const bool ok = head.starts_with("+OK");
  const bool refused = head.starts_with("-ERR");
  if (in_multi_line_) {
    // Inside a multi-line answer a line of its own is data, whatever it
    // begins with, up to the lone ".".
    if ((server_length_ == 1 && head == ".") || (server_length_ == 2 && head == ".\r")) {
      in_multi_line_ = false;
      Answered();
    }
    return;
  }
  // A line nothing asked for answers nothing the watch can place.
  if (due_.empty()) return;
  Due& first = due_.front();
  switch (first.kind) {
    case Kind::kLine:
      Answered();
      return;
    case Kind::kMultiLine:
      if (ok) {
        in_multi_line_ = true;
      } else {
        Answered();
      }
      return;
    case Kind::kPassword:
      Answered();
      if (ok) {
        watching_ = false;
        outcomes.push_back(Outcome::kAccepted);
      } else if (refused) {
        outcomes.push_back(Outcome::kFailed);
      }
      return;
    case Kind::kMechanism: {
      if (ok) {
        Answered();
        watching_ = false;
        outcomes.push_back(Outcome::kAccepted);
        return;
      }
      if (head.starts_with("+")) {
        first.response_due = true;
        return;
      }
      const bool cancelled = first.cancelled;
      Answered();
      if (refused && !cancelled) outcomes.push_back(Outcome::kFailed);
      return;
    }
    case Kind::kStartTls:
      Answered();
      if (ok) watching_ = false;
      return;
  }
}

}  // namespace pop3
