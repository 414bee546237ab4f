#include "platform/os/ras.h"

#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "platform/os/ras_simulator.h"

namespace trovane::platform {

namespace ras_detail {
std::shared_ptr<RasSimulator> LineFromHomeFile();
}  // namespace ras_detail

struct RasModule {
  std::shared_ptr<RasSimulator> line;  // the line installed when it was loaded
};

namespace {

std::mutex g_line_mutex;
std::shared_ptr<RasSimulator> g_line;

struct ErrorText {
  DWORD code;
  const char* text;
};

// The texts administrators see in a profile's status when a dial fails.
constexpr ErrorText kErrorTexts[] = {
    {ERROR_INVALID_HANDLE, "The handle is invalid."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough storage is available to process this command."},
    {ERROR_INVALID_PARAMETER, "The parameter is incorrect."},
    {PENDING, "An operation is pending."},
    {ERROR_INVALID_PORT_HANDLE, "The port handle is invalid."},
    {ERROR_PORT_ALREADY_OPEN, "The port is already open."},
    {ERROR_BUFFER_TOO_SMALL, "Caller's buffer is too small."},
    {ERROR_WRONG_INFO_SPECIFIED, "Wrong information specified."},
    {ERROR_PORT_NOT_CONNECTED, "The port is not connected."},
    {ERROR_DEVICE_DOES_NOT_EXIST, "The device does not exist."},
    {ERROR_BUFFER_INVALID, "The buffer is invalid."},
    {ERROR_OUT_OF_BUFFERS, "Out of buffers."},
    {ERROR_PORT_NOT_FOUND, "The port was not found."},
    {ERROR_ALREADY_DISCONNECTING, "The port is already being disconnected."},
    {ERROR_PORT_NOT_OPEN, "The port is not open."},
    {ERROR_PORT_DISCONNECTED, "The port was disconnected."},
    {ERROR_CANNOT_OPEN_PHONEBOOK, "Cannot open the phone book file."},
    {ERROR_CANNOT_LOAD_PHONEBOOK, "Cannot load the phone book file."},
    {ERROR_CANNOT_FIND_PHONEBOOK_ENTRY, "Cannot find the phone book entry."},
    {ERROR_CANNOT_WRITE_PHONEBOOK, "Cannot write the phone book file."},
    {ERROR_CORRUPT_PHONEBOOK, "Invalid information found in the phone book file."},
    {ERROR_REMOTE_DISCONNECTION, "The port was disconnected by the remote machine."},
    {ERROR_HARDWARE_FAILURE, "The port was disconnected due to hardware failure."},
    {ERROR_USER_DISCONNECTION, "The port was disconnected by the user."},
    {ERROR_INVALID_SIZE, "The structure size is incorrect."},
    {ERROR_PORT_NOT_AVAILABLE, "The port is already in use or is not configured for dialing out."},
    {ERROR_LINE_BUSY, "The line is busy."},
    {ERROR_NO_ANSWER, "There is no answer."},
    {ERROR_NO_CARRIER, "There is no carrier."},
    {ERROR_NO_DIALTONE, "There is no dial tone."},
    {ERROR_AUTHENTICATION_FAILURE,
     "Access denied because username and/or password is invalid on the domain."},
    {ERROR_RASMAN_CANNOT_INITIALIZE, "Remote Access Service cannot start."},
    {ERROR_PPP_TIMEOUT, "The PPP negotiation timed out waiting for a response from the remote computer."},
    {ERROR_PROJECTION_NOT_COMPLETE, "The connection's network registration is not complete."},
};

std::shared_ptr<RasSimulator> Line() {
  std::lock_guard lock(g_line_mutex);
  return g_line;
}

DWORD DialEntry(RASDIALEXTENSIONS* extensions, const char* phonebook, RASDIALPARAMS* params,
                DWORD notifier_type, void* notifier, HRASCONN* connection) {
  auto line = Line();
  if (!line) return ERROR_RASMAN_CANNOT_INITIALIZE;
  return line->Dial(extensions, phonebook, params, notifier_type, notifier, connection);
}

DWORD EnumConnections(RASCONN* connections, DWORD* bytes, DWORD* count) {
  auto line = Line();
  if (!line) return ERROR_RASMAN_CANNOT_INITIALIZE;
  return line->EnumConnections(connections, bytes, count);
}

DWORD EnumEntries(const char* reserved, const char* phonebook, RASENTRYNAME* entries, DWORD* bytes,
                  DWORD* count) {
  auto line = Line();
  if (!line) return ERROR_RASMAN_CANNOT_INITIALIZE;
  return line->EnumEntries(reserved, phonebook, entries, bytes, count);
}

DWORD GetConnectStatus(HRASCONN connection, RASCONNSTATUS* status) {
  auto line = Line();
  if (!line) return ERROR_RASMAN_CANNOT_INITIALIZE;
  return line->GetConnectStatus(connection, status);
}

// Needs no line: the texts are the library's own.
DWORD GetErrorString(UINT code, char* buffer, DWORD size) {
  if (buffer == nullptr) return ERROR_INVALID_PARAMETER;
  for (const ErrorText& e : kErrorTexts) {
    if (e.code != code) continue;
    const std::size_t length = std::strlen(e.text);
    if (length + 1 > size) return ERROR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, e.text, length + 1);
    return 0;
  }
  if (code >= RASBASE && code < RASBASEEND) {
    const std::string text = "Remote Access error " + std::to_string(code) + ".";
    if (text.size() + 1 > size) return ERROR_BUFFER_TOO_SMALL;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return 0;
  }
  return ERROR_INVALID_PARAMETER;
}

DWORD HangUp(HRASCONN connection) {
  auto line = Line();
  if (!line) return ERROR_RASMAN_CANNOT_INITIALIZE;
  return line->HangUp(connection);
}

DWORD GetProjectionInfo(HRASCONN connection, DWORD projection, void* info, DWORD* bytes) {
  auto line = Line();
  if (!line) return ERROR_RASMAN_CANNOT_INITIALIZE;
  return line->GetProjectionInfo(connection, projection, info, bytes);
}

struct Export {
  const char* name;
  void* address;
};

const Export kExports[] = {
    {"RasDialA", reinterpret_cast<void*>(static_cast<PFN_RasDialA>(&DialEntry))},
    {"RasEnumConnectionsA", reinterpret_cast<void*>(static_cast<PFN_RasEnumConnectionsA>(&EnumConnections))},
    {"RasEnumEntriesA", reinterpret_cast<void*>(static_cast<PFN_RasEnumEntriesA>(&EnumEntries))},
    {"RasGetConnectStatusA",
     reinterpret_cast<void*>(static_cast<PFN_RasGetConnectStatusA>(&GetConnectStatus))},
    {"RasGetErrorStringA", reinterpret_cast<void*>(static_cast<PFN_RasGetErrorStringA>(&GetErrorString))},
    {"RasHangUpA", reinterpret_cast<void*>(static_cast<PFN_RasHangUpA>(&HangUp))},
    {"RasGetProjectionInfoA",
     reinterpret_cast<void*>(static_cast<PFN_RasGetProjectionInfoA>(&GetProjectionInfo))},
};

}  // namespace

RasModule* LoadRasModule() {
  auto line = Line();
  if (!line) {
    // The home folder's setting turns the simulated line on for the process.
    if (auto scripted = ras_detail::LineFromHomeFile()) {
      std::lock_guard lock(g_line_mutex);
      if (!g_line) g_line = scripted;
      line = g_line;
    }
  }
  if (!line) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  return new RasModule{std::move(line)};
}

void* GetRasProcAddress(RasModule* module, const char* name) {
  if (module == nullptr || name == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!module->line->IsEntryPointHidden(name)) {
    for (const Export& e : kExports) {
      if (std::strcmp(e.name, name) == 0) return e.address;
    }
  }
  SetLastError(ERROR_PROC_NOT_FOUND);
  return nullptr;
}

void FreeRasModule(RasModule* module) { delete module; }

bool LookUpRasEntryPoints(RasModule* module, RasEntryPoints* out) {
  RasEntryPoints found;
  found.RasDialA = reinterpret_cast<PFN_RasDialA>(GetRasProcAddress(module, "RasDialA"));
  found.RasEnumConnectionsA =
      reinterpret_cast<PFN_RasEnumConnectionsA>(GetRasProcAddress(module, "RasEnumConnectionsA"));
  found.RasEnumEntriesA = reinterpret_cast<PFN_RasEnumEntriesA>(GetRasProcAddress(module, "RasEnumEntriesA"));
  found.RasGetConnectStatusA =
      reinterpret_cast<PFN_RasGetConnectStatusA>(GetRasProcAddress(module, "RasGetConnectStatusA"));
  found.RasGetErrorStringA =
      reinterpret_cast<PFN_RasGetErrorStringA>(GetRasProcAddress(module, "RasGetErrorStringA"));
  found.RasHangUpA = reinterpret_cast<PFN_RasHangUpA>(GetRasProcAddress(module, "RasHangUpA"));
  found.RasGetProjectionInfoA =
      reinterpret_cast<PFN_RasGetProjectionInfoA>(GetRasProcAddress(module, "RasGetProjectionInfoA"));
  *out = found;
  return found.RasDialA && found.RasEnumConnectionsA && found.RasEnumEntriesA && found.RasGetConnectStatusA &&
         found.RasGetErrorStringA && found.RasHangUpA && found.RasGetProjectionInfoA;
}

void EnableRasSimulator(std::shared_ptr<RasSimulator> line) {
  std::shared_ptr<RasSimulator> old;
  {
    std::lock_guard lock(g_line_mutex);
    old = std::exchange(g_line, std::move(line));
  }
  // `old` may be the last owner: its walks are joined here, outside the lock,
  // so that a notifier calling an entry point is not blocked by it.
}

std::shared_ptr<RasSimulator> CurrentRasSimulator() { return Line(); }

}  // namespace trovane::platform
