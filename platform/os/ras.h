// Remote Access (RAS): the dial-up line of the gateway, reached the way the
// dialer has always reached it, through seven entry points of a library
// that is loaded at run time and may be missing.
//
// This system has no dial-up hardware of its own. By default RAS is absent:
// LoadRasModule fails with ERROR_MOD_NOT_FOUND and dialing stays disabled.
// EnableRasSimulator installs a simulated line (ras_simulator.h) behind the
// same entry points: a phonebook, dials that walk through the connection
// states, failures with any RAS error, connections that appear from outside.
//
// Structures keep the sizes they have on Windows 95 and NT 4 (checked below),
// because the dialer sizes its buffers in whole records of those sizes, and
// a connection handle is a 32-bit value. Every entry point checks the size
// field of what it is given (ERROR_INVALID_SIZE otherwise) and returns its
// result as a code (0 or a RAS error), never through the thread's last error.
//
// Threads: every entry point may be called from any thread, several at once.
// An asynchronous dial reports its connection states to its notifier on a
// thread of this layer (one per dial), never on the caller's thread; the
// notifier may call any entry point, RasHangUpA of its own connection too.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>

#include "platform/os/errors.h"
#include "platform/os/win_types.h"

// Lengths without the terminating NUL; the character arrays below add one.
inline constexpr std::size_t RAS_MaxEntryName = 256;
inline constexpr std::size_t RAS_MaxDeviceType = 16;
inline constexpr std::size_t RAS_MaxDeviceName = 128;
inline constexpr std::size_t RAS_MaxPhoneNumber = 128;
inline constexpr std::size_t RAS_MaxCallbackNumber = 128;
inline constexpr std::size_t RAS_MaxIpAddress = 15;
inline constexpr std::size_t RAS_MaxUserName = 256;
inline constexpr std::size_t RAS_MaxPassword = 256;
inline constexpr std::size_t RAS_MaxDomain = 15;

// A RAS connection: a 32-bit value, 0 for none. A value is never given to
// two connections of the same process.
using HRASCONN = DWORD;

enum RASCONNSTATE : DWORD {
  RASCS_OpenPort = 0,
  RASCS_PortOpened = 1,
  RASCS_ConnectDevice = 2,
  RASCS_DeviceConnected = 3,
  RASCS_AllDevicesConnected = 4,
  RASCS_Authenticate = 5,
  RASCS_AuthNotify = 6,
  RASCS_AuthRetry = 7,
  RASCS_AuthCallback = 8,
  RASCS_AuthChangePassword = 9,
  RASCS_AuthProject = 10,
  RASCS_AuthLinkSpeed = 11,
  RASCS_AuthAck = 12,
  RASCS_ReAuthenticate = 13,
  RASCS_Authenticated = 14,
  RASCS_Connected = 0x2000,
  RASCS_Disconnected = 0x2001,
};

// One connection, as RasEnumConnectionsA lists it.
struct RASCONN {
  DWORD dwSize;
  HRASCONN hrasconn;
  char szEntryName[RAS_MaxEntryName + 1];
  char szDeviceType[RAS_MaxDeviceType + 1];
  char szDeviceName[RAS_MaxDeviceName + 1];
};

// One phonebook entry, as RasEnumEntriesA lists it.
struct RASENTRYNAME {
  DWORD dwSize;
  char szEntryName[RAS_MaxEntryName + 1];
};

struct RASCONNSTATUS {
  DWORD dwSize;
  RASCONNSTATE rasconnstate;
  DWORD dwError;  // the RAS error that ended the dial, 0 while none
  char szDeviceType[RAS_MaxDeviceType + 1];
  char szDeviceName[RAS_MaxDeviceName + 1];
};

// The PPP IP projection of a connected line: the addresses as dotted text.
struct RASPPPIP {
  DWORD dwSize;
  DWORD dwError;
  char szIpAddress[RAS_MaxIpAddress + 1];
  char szServerIpAddress[RAS_MaxIpAddress + 1];
};

struct RASDIALPARAMS {
  DWORD dwSize;
  char szEntryName[RAS_MaxEntryName + 1];
  char szPhoneNumber[RAS_MaxPhoneNumber + 1];  // empty: the phonebook's number
  char szCallbackNumber[RAS_MaxCallbackNumber + 1];
  char szUserName[RAS_MaxUserName + 1];
  char szPassword[RAS_MaxPassword + 1];
  char szDomain[RAS_MaxDomain + 1];
};

struct RASDIALEXTENSIONS {
  DWORD dwSize;
  DWORD dwfOptions;  // RDEOPT_ bits
  DWORD hwndParent;  // a 32-bit window value; 0 for none
  DWORD reserved;
};

static_assert(sizeof(RASCONN) == 412);
static_assert(sizeof(RASENTRYNAME) == 264);
static_assert(sizeof(RASCONNSTATUS) == 160);
static_assert(sizeof(RASPPPIP) == 40);
static_assert(sizeof(RASDIALPARAMS) == 1052);
static_assert(sizeof(RASDIALEXTENSIONS) == 16);

// The text fields of the structures above: a fixed array that may be full
// to its last byte (then without a terminating NUL).
template <std::size_t N>
void RasCopyText(char (&to)[N], const std::string& from) {
  const std::size_t n = from.size() < N - 1 ? from.size() : N - 1;
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}
template <std::size_t N>
std::string RasText(const char (&from)[N]) {
  return std::string(from, strnlen(from, N));
}

inline constexpr DWORD RDEOPT_UsePrefixSuffix = 0x00000001;
inline constexpr DWORD RDEOPT_PausedStates = 0x00000002;
inline constexpr DWORD RDEOPT_IgnoreModemSpeaker = 0x00000004;
inline constexpr DWORD RDEOPT_SetModemSpeaker = 0x00000008;
inline constexpr DWORD RDEOPT_IgnoreSoftwareCompression = 0x00000010;
inline constexpr DWORD RDEOPT_SetSoftwareCompression = 0x00000020;
inline constexpr DWORD RDEOPT_DisableConnectedUI = 0x00000040;
inline constexpr DWORD RDEOPT_DisableReconnectUI = 0x00000080;
inline constexpr DWORD RDEOPT_DisableReconnect = 0x00000100;
inline constexpr DWORD RDEOPT_NoUser = 0x00000200;

// RasGetProjectionInfoA's projection of the PPP IP control protocol.
inline constexpr DWORD RASP_PppIp = 0x8021;

// The message id passed to a notifier of type 1.
inline constexpr UINT WM_RASDIALEVENT = 0xCCCD;

// Notifier of type 1: (connection, WM_RASDIALEVENT, state, RAS error or 0,
// extended error). Called on a thread of this layer.
using RASDIALFUNC1 = void (*)(HRASCONN, UINT, RASCONNSTATE, DWORD, DWORD);

// RAS result codes. The base of the range, 600, is also "pending": a
// synchronous RasDialA that answers it has started the dial.
inline constexpr DWORD RASBASE = 600;
inline constexpr DWORD PENDING = 600;
inline constexpr DWORD ERROR_INVALID_PORT_HANDLE = 601;
inline constexpr DWORD ERROR_PORT_ALREADY_OPEN = 602;
inline constexpr DWORD ERROR_BUFFER_TOO_SMALL = 603;
inline constexpr DWORD ERROR_WRONG_INFO_SPECIFIED = 604;
inline constexpr DWORD ERROR_PORT_NOT_CONNECTED = 606;
inline constexpr DWORD ERROR_DEVICE_DOES_NOT_EXIST = 608;
inline constexpr DWORD ERROR_BUFFER_INVALID = 610;
inline constexpr DWORD ERROR_OUT_OF_BUFFERS = 614;
inline constexpr DWORD ERROR_PORT_NOT_FOUND = 615;
inline constexpr DWORD ERROR_ALREADY_DISCONNECTING = 617;
inline constexpr DWORD ERROR_PORT_NOT_OPEN = 618;
inline constexpr DWORD ERROR_PORT_DISCONNECTED = 619;
inline constexpr DWORD ERROR_CANNOT_OPEN_PHONEBOOK = 621;
inline constexpr DWORD ERROR_CANNOT_LOAD_PHONEBOOK = 622;
inline constexpr DWORD ERROR_CANNOT_FIND_PHONEBOOK_ENTRY = 623;
inline constexpr DWORD ERROR_CANNOT_WRITE_PHONEBOOK = 624;
inline constexpr DWORD ERROR_CORRUPT_PHONEBOOK = 625;
inline constexpr DWORD ERROR_USER_DISCONNECTION = 631;
inline constexpr DWORD ERROR_INVALID_SIZE = 632;
inline constexpr DWORD ERROR_PORT_NOT_AVAILABLE = 633;
inline constexpr DWORD ERROR_REMOTE_DISCONNECTION = 629;
inline constexpr DWORD ERROR_HARDWARE_FAILURE = 630;
inline constexpr DWORD ERROR_LINE_BUSY = 676;
inline constexpr DWORD ERROR_NO_ANSWER = 678;
inline constexpr DWORD ERROR_NO_CARRIER = 679;
inline constexpr DWORD ERROR_NO_DIALTONE = 680;
inline constexpr DWORD ERROR_AUTHENTICATION_FAILURE = 691;
inline constexpr DWORD ERROR_RASMAN_CANNOT_INITIALIZE = 711;
inline constexpr DWORD ERROR_PPP_TIMEOUT = 718;
inline constexpr DWORD ERROR_PROJECTION_NOT_COMPLETE = 730;
inline constexpr DWORD RASBASEEND = 752;

// The seven entry points, as the dialer looks them up by name.
using PFN_RasDialA = DWORD (*)(RASDIALEXTENSIONS* extensions, const char* phonebook,
                               RASDIALPARAMS* params, DWORD notifier_type, void* notifier,
                               HRASCONN* connection);
using PFN_RasEnumConnectionsA = DWORD (*)(RASCONN* connections, DWORD* bytes, DWORD* count);
using PFN_RasEnumEntriesA = DWORD (*)(const char* reserved, const char* phonebook,
                                      RASENTRYNAME* entries, DWORD* bytes, DWORD* count);
using PFN_RasGetConnectStatusA = DWORD (*)(HRASCONN connection, RASCONNSTATUS* status);
using PFN_RasGetErrorStringA = DWORD (*)(UINT code, char* buffer, DWORD size);
using PFN_RasHangUpA = DWORD (*)(HRASCONN connection);
using PFN_RasGetProjectionInfoA = DWORD (*)(HRASCONN connection, DWORD projection, void* info,
                                            DWORD* bytes);

namespace trovane::platform {

class RasSimulator;

// What the entry points do (the contract a caller of the table relies on):
//
// RasDialA: dials the phonebook entry params->szEntryName (phonebook must be
//   nullptr: the default phonebook; extensions may be nullptr). With
//   notifier_type 1 and a RASDIALFUNC1 it returns 0 at once with the new
//   connection in *connection and reports each state to the notifier, the
//   last one being RASCS_Connected, or the failing state with its error. With
//   no notifier it blocks until the line is up (0) or the dial failed (the
//   error). *connection may be set even when the result is an error; the
//   caller then hangs it up. ERROR_CANNOT_FIND_PHONEBOOK_ENTRY for an unknown
//   entry.
// RasEnumConnectionsA / RasEnumEntriesA: fill the array (the first record's
//   dwSize must be the record's size) and set *count. When *bytes is smaller
//   than count x the record size: ERROR_BUFFER_TOO_SMALL, *bytes set to the
//   size needed and *count to the number of records, nothing written.
//   RasEnumEntriesA takes reserved nullptr and phonebook nullptr.
// RasGetConnectStatusA: the connection's state, error and device;
//   ERROR_INVALID_HANDLE once the connection no longer exists.
// RasGetErrorStringA: the readable text of a RAS result (600 to 751) or of
//   the system codes the entry points return (6, 8, 87); ERROR_INVALID_PARAMETER
//   for any other code, ERROR_BUFFER_TOO_SMALL when the text and its NUL do
//   not fit in size bytes (nothing written).
// RasHangUpA: starts the hang-up: a dial in progress stops (no further
//   notifications), and the connection goes away (ERROR_INVALID_HANDLE from
//   then on) at once or after the line's hang-up delay. 0, or
//   ERROR_INVALID_HANDLE for an unknown connection.
// RasGetProjectionInfoA: RASP_PppIp into a RASPPPIP of a connected line;
//   ERROR_PROJECTION_NOT_COMPLETE before it is connected,
//   ERROR_INVALID_HANDLE for an unknown connection.
//
// An entry point called while no line is installed (the simulator was
// disabled after the library was loaded) answers ERROR_RASMAN_CANNOT_INITIALIZE.

// A loaded RAS library. Opaque; freed by FreeRasModule.
struct RasModule;

// Loads the RAS library: nullptr with the last error ERROR_MOD_NOT_FOUND
// while no simulated line is enabled. The module stays usable after the line
// is disabled (its entry points then fail as above). Any thread.
RasModule* LoadRasModule();

// The entry point of that name ("RasDialA", ... as the PFN_ types above
// spell them) or nullptr, with the last error ERROR_PROC_NOT_FOUND, when the
// library lacks it (a line can hide entry points to stand for an old
// library). Cast to the matching PFN_ type.
void* GetRasProcAddress(RasModule* module, const char* name);

// Frees a module of LoadRasModule; nullptr is ignored.
void FreeRasModule(RasModule* module);

// All seven entry points, looked up from `module`. True only when all seven
// were found; the missing ones are nullptr.
struct RasEntryPoints {
  PFN_RasDialA RasDialA = nullptr;
  PFN_RasEnumConnectionsA RasEnumConnectionsA = nullptr;
  PFN_RasEnumEntriesA RasEnumEntriesA = nullptr;
  PFN_RasGetConnectStatusA RasGetConnectStatusA = nullptr;
  PFN_RasGetErrorStringA RasGetErrorStringA = nullptr;
  PFN_RasHangUpA RasHangUpA = nullptr;
  PFN_RasGetProjectionInfoA RasGetProjectionInfoA = nullptr;
};
bool LookUpRasEntryPoints(RasModule* module, RasEntryPoints* out);

// Installs `line` as the process's RAS (nullptr removes it: RAS absent
// again). The layer shares ownership of the line while it is installed;
// calls already inside the old line finish on it. Any thread.
void EnableRasSimulator(std::shared_ptr<RasSimulator> line);

// The installed line, or nullptr.
std::shared_ptr<RasSimulator> CurrentRasSimulator();

// The setting of this layer that turns the simulated line on for a whole
// process: a text file of this name in the home folder. When LoadRasModule
// finds no line installed and the file exists, it builds a line from the
// file, installs it and loads it (read once per process; a file that
// cannot be read or parsed leaves RAS absent). One statement per line,
// "#" starts a comment, a name with spaces is written in double quotes:
//   entry NAME [DEVICE_TYPE [DEVICE_NAME]]   a phonebook entry
//   dial NAME connect [address=A.B.C.D] [server=A.B.C.D] [delay=MS]
//   dial NAME fail ERROR [delay=MS]          fails in its last state
//   dial NAME hang [delay=MS]                never ends until hung up
//   dial NAME immediate ERROR [handle]       RasDialA answers ERROR
//   outside NAME A.B.C.D                     a connection made elsewhere
//   hangup-delay MS
// The dial lines of an entry script its dials in order, one each; the last
// one goes on for every later dial. delay is the time of each state.
inline constexpr char kRasSimulatorFile[] = "RasSimulator.conf";

// Reads statements of that form into `line`. False, with the line number
// and what was wrong in `error`, at the first statement it cannot read
// (the statements before it have been applied).
bool LoadRasSimulatorScript(const std::string& text, RasSimulator& line, std::string* error);

}  // namespace trovane::platform
