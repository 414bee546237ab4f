// The simulated line scripted by a file of the home folder, so that a whole
// gateway process (an end-to-end test) dials a line of the test's making.
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/os/home.h"
#include "platform/os/ras.h"
#include "platform/os/ras_simulator.h"

namespace trovane::platform {

namespace {

// Splits at blanks; "..." keeps blanks inside. False on an open quote.
bool Tokens(const std::string& line, std::vector<std::string>& out) {
  out.clear();
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= line.size() || line[i] == '#') break;
    std::string token;
    if (line[i] == '"') {
      const std::size_t end = line.find('"', i + 1);
      if (end == std::string::npos) return false;
      token = line.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') token += line[i++];
    }
    out.push_back(token);
  }
  return true;
}

bool Number(const std::string& text, long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  value = std::strtol(text.c_str(), &end, 10);
  return end != nullptr && *end == '\0' && value >= 0;
}

// "key=value" options after the fixed words of a dial statement.
bool Options(const std::vector<std::string>& words, std::size_t from, RasSimulator::DialScript& script,
             bool& handle, std::string& what) {
  for (std::size_t i = from; i < words.size(); ++i) {
    const std::string& w = words[i];
    long n = 0;
    if (w == "handle") {
      handle = true;
    } else if (w.rfind("address=", 0) == 0) {
      script.ppp_address = w.substr(8);
    } else if (w.rfind("server=", 0) == 0) {
      script.server_address = w.substr(7);
    } else if (w.rfind("delay=", 0) == 0 && Number(w.substr(6), n)) {
      script.step_delay = std::chrono::milliseconds(n);
    } else {
      what = "unknown option '" + w + "'";
      return false;
    }
  }
  return true;
}

bool Statement(const std::vector<std::string>& w, RasSimulator& line,
               std::map<std::string, RasSimulator::DialScript>& last, std::string& what) {
  const std::string& verb = w[0];
  long n = 0;
  if (verb == "entry" && w.size() >= 2 && w.size() <= 4) {
    line.AddEntry(w[1], w.size() > 2 ? w[2] : "modem", w.size() > 3 ? w[3] : "Simulated Modem");
    return true;
  }
  if (verb == "outside" && w.size() == 3) {
    line.ConnectFromOutside(w[1], w[2]);
    return true;
  }
  if (verb == "hangup-delay" && w.size() == 2 && Number(w[1], n)) {
    line.SetHangUpDelay(std::chrono::milliseconds(n));
    return true;
  }
  if (verb == "dial" && w.size() >= 3) {
    RasSimulator::DialScript script;
    bool handle = false;
    std::size_t options = 3;
    if (w[2] == "connect") {
      script.outcome = RasSimulator::Outcome::kConnect;
    } else if (w[2] == "hang") {
      script.outcome = RasSimulator::Outcome::kHang;
    } else if ((w[2] == "fail" || w[2] == "immediate") && w.size() >= 4 && Number(w[3], n)) {
      script.outcome = RasSimulator::Outcome::kFail;
      if (w[2] == "fail") {
        script.error = static_cast<DWORD>(n);
      } else {
        script.immediate_error = static_cast<DWORD>(n);
      }
      options = 4;
    } else {
      what = "a dial is connect, fail ERROR, hang or immediate ERROR";
      return false;
    }
    if (!Options(w, options, script, handle, what)) return false;
    script.handle_on_immediate_error = handle;
    line.QueueDialScript(w[1], script);
    last[w[1]] = script;
    return true;
  }
  what = "cannot read '" + verb + "' with " + std::to_string(w.size() - 1) + " words";
  return false;
}

}  // namespace

bool LoadRasSimulatorScript(const std::string& text, RasSimulator& line, std::string* error) {
  std::istringstream in(text);
  std::string row;
  std::vector<std::string> words;
  std::map<std::string, RasSimulator::DialScript> last;
  int number = 0;
  bool ok = true;
  while (ok && std::getline(in, row)) {
    ++number;
    std::string what;
    if (!Tokens(row, words)) {
      what = "a quote is not closed";
      ok = false;
    } else if (!words.empty() && !Statement(words, line, last, what)) {
      ok = false;
    }
    if (!ok && error != nullptr) *error = "line " + std::to_string(number) + ": " + what;
  }
  // The last dial of an entry goes on for the dials after the queued ones.
  for (const auto& [entry, script] : last) line.SetDialScript(entry, script);
  return ok;
}

namespace ras_detail {

// The line of the home folder's file, made at most once per process.
std::shared_ptr<RasSimulator> LineFromHomeFile() {
  static std::once_flag once;
  static std::shared_ptr<RasSimulator> made;
  std::call_once(once, [] {
    const std::string home = HomeFolder();
    if (home.empty()) return;
    std::ifstream file(home + "/" + kRasSimulatorFile);
    if (!file) return;
    std::stringstream text;
    text << file.rdbuf();
    auto line = std::make_shared<RasSimulator>();
    if (!LoadRasSimulatorScript(text.str(), *line, nullptr)) return;
    made = line;
  });
  return made;
}

}  // namespace ras_detail

}  // namespace trovane::platform
