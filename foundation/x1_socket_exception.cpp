#include "foundation/x1_socket_exception.h"

#include "foundation/registry_helpers.h"

#include <atomic>
#include <cstdio>
#include <utility>

namespace {

// The override of a text: the value named `name` in "ErrorStrings\SocketErrors",
// read afresh each time so that an administrator's change applies at once.
std::string ReadSocketErrorsFromRegistry(const std::string& name, const std::string& default_text) {
  return GetRegString("ErrorStrings\\SocketErrors", name.c_str(), default_text.c_str());
}

std::atomic<SocketErrorsReader> g_reader{nullptr};

const char* BuiltInText(int code) {
  switch (code) {
    case 0: return "You should never get this error";
    case 10022: return "Could not connect to remote host";
    case 10050: return "Remote Network Down";
    case 10051: return "Remote Network Unreachable";
    case 10053: return "Timed Out";
    case 10054: return "Connection Reset by Remote Host";
    case 10055: return "Out of buffers";
    case 10060: return "Connection to Remote Host timed out";
    case 10061: return "Connection refused by Remote Host";
    case 10065: return "Host unreachable";
    case 10068: return "Too many connections from your computer";
    default: return nullptr;
  }
}

std::string TextForCode(int code) {
  char name[16];
  std::snprintf(name, sizeof name, "%u", static_cast<unsigned>(code));
  try {
    std::string text = GetSocketErrorsString(name, "");
    if (!text.empty()) return text;  // an administrator's text, used as it is
  } catch (...) {
    // A registry that cannot be read counts as one without the value.
  }
  if (const char* text = BuiltInText(code)) return text;
  char generic[32];
  std::snprintf(generic, sizeof generic, "Socket Error %i", code);
  return generic;
}

}  // namespace

X1SocketException::X1SocketException(int code) : ErrorCode(code), ErrorText(TextForCode(code)) {}

X1SocketException::X1SocketException(int code, std::string text)
    : ErrorCode(code), ErrorText(std::move(text)) {}

std::string GetSocketErrorsString(const std::string& name, const std::string& default_text) {
  SocketErrorsReader reader = g_reader.load();
  return reader != nullptr ? reader(name, default_text)
                           : ReadSocketErrorsFromRegistry(name, default_text);
}

void SetSocketErrorsReaderForTesting(SocketErrorsReader reader) { g_reader.store(reader); }
