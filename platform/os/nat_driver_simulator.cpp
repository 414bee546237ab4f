#include "platform/os/nat_driver_simulator.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/os/home.h"

namespace trovane::platform {

namespace {

std::string Dotted(DWORD a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
         std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255);
}

bool ParseEndpoint(const std::string& text, DWORD& address, WORD& port) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  in_addr parsed{};
  if (::inet_pton(AF_INET, text.substr(0, colon).c_str(), &parsed) != 1) return false;
  try {
    std::size_t used = 0;
    const unsigned long p = std::stoul(text.substr(colon + 1), &used);
    if (used != text.size() - colon - 1 || p > 65535) return false;
    port = static_cast<WORD>(p);
  } catch (...) {
    return false;
  }
  address = ntohl(parsed.s_addr);
  return true;
}

bool ParseNumber(const std::string& text, DWORD& value) {
  try {
    std::size_t used = 0;
    const unsigned long v = std::stoul(text, &used, 0);
    if (used != text.size() || v > 0xFFFFFFFFul) return false;
    value = static_cast<DWORD>(v);
    return true;
  } catch (...) {
    return false;
  }
}

bool ParseProtocol(const std::string& text, DWORD& protocol) {
  if (text == "tcp") protocol = 6;
  else if (text == "udp") protocol = 17;
  else if (text == "icmp") protocol = 1;
  else return ParseNumber(text, protocol);
  return true;
}

std::mutex g_installed_mu;
std::shared_ptr<NatDriverSimulator> g_installed;

}  // namespace

NatDriverSimulator::~NatDriverSimulator() { StopScript(); }

void NatDriverSimulator::SetVersion(WORD major, WORD minor) {
  std::lock_guard<std::mutex> lock(mu_);
  major_ = major;
  minor_ = minor;
}

void NatDriverSimulator::SetResult(DWORD result) {
  std::lock_guard<std::mutex> lock(mu_);
  result_ = result;
}

int NatDriverSimulator::Handshakes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handshakes_;
}
NatHandshake NatDriverSimulator::LastHandshake() const {
  std::lock_guard<std::mutex> lock(mu_);
  return handshake_;
}
std::set<DWORD> NatDriverSimulator::EnabledProtocols() const {
  std::lock_guard<std::mutex> lock(mu_);
  return protocols_;
}
std::map<DWORD, DWORD> NatDriverSimulator::Options() const {
  std::lock_guard<std::mutex> lock(mu_);
  return options_;
}
int NatDriverSimulator::TablePushes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pushes_;
}
std::vector<NatRouteEntry> NatDriverSimulator::LastTable() const {
  std::lock_guard<std::mutex> lock(mu_);
  return table_;
}
std::vector<DWORD> NatDriverSimulator::RemovedMappings() const {
  std::lock_guard<std::mutex> lock(mu_);
  return removed_;
}
bool NatDriverSimulator::IsOpen() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}
std::vector<std::string> NatDriverSimulator::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void NatDriverSimulator::MarkOpened() {
  std::lock_guard<std::mutex> lock(mu_);
  open_ = true;
}

void NatDriverSimulator::SetLogFile(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  log_file_ = path;
}

void NatDriverSimulator::Note(const std::string& line) {
  // Requires mu_.
  requests_.push_back(line);
  if (!log_file_.empty()) std::ofstream(log_file_, std::ios::app) << line << "\n";
}

bool NatDriverSimulator::ReportNewMapping(DWORD id, DWORD protocol, DWORD private_address,
                                          WORD private_port, DWORD remote_address,
                                          WORD remote_port) {
  return SendReport(NatNewMappingRecord(id, protocol, private_address, private_port,
                                        remote_address, remote_port));
}
bool NatDriverSimulator::ReportMappingClosed(DWORD id) {
  return SendReport(NatMappingClosedRecord(id));
}
bool NatDriverSimulator::ReportNeedsLine(DWORD private_address, WORD private_port,
                                         DWORD destination, WORD destination_port) {
  return SendReport(NatNeedsLineRecord(private_address, private_port, destination,
                                       destination_port));
}
bool NatDriverSimulator::ReportRaw(const std::vector<BYTE>& datagram) {
  return SendReport(datagram);
}

DWORD NatDriverSimulator::OnHandshake(const NatHandshake& handshake, WORD& major, WORD& minor) {
  std::lock_guard<std::mutex> lock(mu_);
  ++handshakes_;
  handshake_ = handshake;
  major = major_;
  minor = minor_;
  Note("handshake " + Dotted(handshake.internal_address) + " port " +
       std::to_string(handshake.report_port));
  return result_;
}

DWORD NatDriverSimulator::OnEnableProtocol(bool on, DWORD protocol) {
  std::lock_guard<std::mutex> lock(mu_);
  if (on) protocols_.insert(protocol);
  else protocols_.erase(protocol);
  Note("enable " + std::to_string(protocol) + (on ? " on" : " off"));
  return result_;
}

DWORD NatDriverSimulator::OnInterfaceTable(const std::vector<NatRouteEntry>& entries) {
  bool first = false;
  DWORD result;
  {
    std::lock_guard<std::mutex> lock(mu_);
    first = pushes_ == 0;
    ++pushes_;
    table_ = entries;
    Note("table " + std::to_string(entries.size()));
    result = result_;
  }
  changed_.notify_all();
  if (first) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!script_.empty() && !script_thread_.joinable() && !stopping_) {
      script_thread_ = std::thread([this] { RunScript(); });
    }
  }
  return result;
}

DWORD NatDriverSimulator::OnDriverOption(DWORD option, DWORD value) {
  std::lock_guard<std::mutex> lock(mu_);
  options_[option] = value;
  Note("option " + std::to_string(option) + " " + std::to_string(value));
  return result_;
}

DWORD NatDriverSimulator::OnRemoveMapping(DWORD id) {
  std::lock_guard<std::mutex> lock(mu_);
  removed_.push_back(id);
  Note("remove " + std::to_string(id));
  return result_;
}

void NatDriverSimulator::OnClose() {
  StopScript();
  std::lock_guard<std::mutex> lock(mu_);
  open_ = false;
  protocols_.clear();
  Note("close");
}

void NatDriverSimulator::RunScript() {
  std::vector<Step> steps;
  {
    std::lock_guard<std::mutex> lock(mu_);
    steps = script_;
  }
  for (const Step& step : steps) {
    std::unique_lock<std::mutex> lock(mu_);
    if (changed_.wait_for(lock, std::chrono::milliseconds(step.delay_ms),
                          [this] { return stopping_; })) {
      return;
    }
    lock.unlock();
    SendReport(step.record);
  }
}

void NatDriverSimulator::StopScript() {
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    thread = std::move(script_thread_);
  }
  changed_.notify_all();
  if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  std::lock_guard<std::mutex> lock(mu_);
  stopping_ = false;
}

bool NatDriverSimulator::LoadScript(const std::string& text, std::string* error) {
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  std::vector<Step> steps;
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = "line " + std::to_string(number) + ": " + why;
    return false;
  };
  while (std::getline(lines, line)) {
    ++number;
    const auto hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty()) continue;
    Step step;
    if (w.size() > 1 && w.back().rfind("delay=", 0) == 0) {
      DWORD ms = 0;
      if (!ParseNumber(w.back().substr(6), ms)) return fail("bad delay");
      step.delay_ms = static_cast<int>(ms);
      w.pop_back();
    }
    if (w[0] == "version" && w.size() == 3) {
      DWORD major = 0, minor = 0;
      if (!ParseNumber(w[1], major) || !ParseNumber(w[2], minor)) return fail("bad version");
      SetVersion(static_cast<WORD>(major), static_cast<WORD>(minor));
      continue;
    }
    if (w[0] == "new" && w.size() == 5) {
      DWORD id = 0, protocol = 0, a = 0, b = 0;
      WORD pa = 0, pb = 0;
      if (!ParseNumber(w[1], id) || !ParseProtocol(w[2], protocol) || !ParseEndpoint(w[3], a, pa) ||
          !ParseEndpoint(w[4], b, pb)) {
        return fail("expected: new ID PROTOCOL A.B.C.D:PORT E.F.G.H:PORT");
      }
      step.record = NatNewMappingRecord(id, protocol, a, pa, b, pb);
    } else if (w[0] == "closed" && w.size() == 2) {
      DWORD id = 0;
      if (!ParseNumber(w[1], id)) return fail("expected: closed ID");
      step.record = NatMappingClosedRecord(id);
    } else if (w[0] == "line" && w.size() == 3) {
      DWORD a = 0, b = 0;
      WORD pa = 0, pb = 0;
      if (!ParseEndpoint(w[1], a, pa) || !ParseEndpoint(w[2], b, pb)) {
        return fail("expected: line A.B.C.D:PORT E.F.G.H:PORT");
      }
      step.record = NatNeedsLineRecord(a, pa, b, pb);
    } else if (w[0] == "short" && w.size() == 2) {
      DWORD kind = 0;
      if (!ParseNumber(w[1], kind)) return fail("expected: short KIND");
      // The head alone, its length saying so: too short for any kind.
      std::vector<BYTE> r(kNatRecordHeadSize + 4, 0);
      r[0] = static_cast<BYTE>(r.size());
      r[4] = static_cast<BYTE>(kind);
      step.record = r;
    } else {
      return fail("unknown statement '" + w[0] + "'");
    }
    steps.push_back(std::move(step));
  }
  std::lock_guard<std::mutex> lock(mu_);
  script_.insert(script_.end(), steps.begin(), steps.end());
  return true;
}

void EnableNatDriverSimulator(std::shared_ptr<NatDriverSimulator> simulator) {
  std::lock_guard<std::mutex> lock(g_installed_mu);
  g_installed = std::move(simulator);
}

std::shared_ptr<NatDriverSimulator> CurrentNatDriverSimulator() {
  std::lock_guard<std::mutex> lock(g_installed_mu);
  return g_installed;
}

std::string DefaultNatDriverName() {
  if (CurrentNatDriverSimulator()) return "simulated";
  std::ifstream file(HomeFolder() + "/" + kNatSimulatorFile);
  return file ? "simulated" : "";
}

std::shared_ptr<NatDriver> OpenSimulatedNatDriver() {
  if (auto installed = CurrentNatDriverSimulator()) {
    installed->MarkOpened();
    return installed;
  }
  auto simulator = std::make_shared<NatDriverSimulator>();
  const std::string home = HomeFolder();
  std::ifstream file(home + "/" + kNatSimulatorFile);
  if (file) {
    std::stringstream text;
    text << file.rdbuf();
    std::string error;
    if (!simulator->LoadScript(text.str(), &error)) {
      std::fprintf(stderr, "%s: %s\n", kNatSimulatorFile, error.c_str());
      return nullptr;
    }
    simulator->SetLogFile(home + "/" + kNatSimulatorLog);
  }
  return simulator;
}

}  // namespace trovane::platform
