#include "platform/os/command_line.h"

namespace trovane::platform {
namespace {
std::string g_line;
}

void InitCommandLine(int argc, char** argv) {
  g_line.clear();
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i] != nullptr ? argv[i] : "";
    if (i > 0) g_line += ' ';
    if (arg.empty() || arg.find_first_of(" \t\"") != std::string::npos) {
      g_line += '"';
      for (char c : arg) {
        if (c == '"' || c == '\\') g_line += '\\';
        g_line += c;
      }
      g_line += '"';
    } else {
      g_line += arg;
    }
  }
}

std::string& CommandLine() { return g_line; }

std::vector<std::string> CommandLineArguments() { return SplitCommandLine(g_line); }

std::vector<std::string> SplitCommandLine(const std::string& s) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i == s.size()) break;
    std::string arg;
    bool quoted = false;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (quoted && c == '\\' && i + 1 < s.size()) {
        arg += s[++i];
      } else if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && (c == ' ' || c == '\t')) {
        break;
      } else {
        arg += c;
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace trovane::platform
