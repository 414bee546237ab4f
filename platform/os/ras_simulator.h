// A simulated dial-up line behind the RAS entry points (ras.h): the line the
// gateway dials while it has no modem, and the one its tests script.
//
// The line keeps a phonebook that may change while the gateway runs, and
// for each entry a script that says how the next dials of it go: through
// which connection states, how long each takes, and whether the dial ends
// connected (with a PPP address), failed (with any RAS error) or hanging (no
// end until it is hung up). A connection can also come up "from outside"
// the gateway, as one made by another program on the same machine.
//
// Threads: every method may be called from any thread. An asynchronous dial
// walks its states on a thread of the line and calls its notifier there,
// without holding the line's lock, so the notifier may call back into the
// line. The destructor stops every walk (no notifier is called after it
// returns) and joins their threads; it must not run on a notifier.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/ras.h"

namespace trovane::platform {

class RasSimulator {
 public:
  enum class Outcome { kConnect, kFail, kHang };

  struct DialScript {
    Outcome outcome = Outcome::kConnect;
    // The states reported, in order, before the end (RASCS_Connected for
    // kConnect; for kFail the last of these is reported again with `error`).
    std::vector<RASCONNSTATE> states = DefaultStates();
    // The time each state takes before it is reported, and before the end.
    std::chrono::milliseconds step_delay{0};
    DWORD error = ERROR_NO_CARRIER;  // kFail: the RAS error of the failing state
    // Not 0: RasDialA itself answers this code and walks nothing; with
    // handle_on_immediate_error it still hands out a connection (stuck in
    // RASCS_OpenPort with that error) that the caller must hang up.
    DWORD immediate_error = 0;
    bool handle_on_immediate_error = false;
    std::string ppp_address = "10.64.0.2";
    std::string server_address = "10.64.0.1";
  };

  // What one RasDialA call asked for, for tests of the dialer.
  struct DialRecord {
    std::string entry, phone_number, callback_number, user_name, password, domain;
    DWORD options = 0;  // the extensions' RDEOPT_ bits; 0 without extensions
    bool asynchronous = false;
    HRASCONN connection = 0;
  };

  // The walk of a modem dial: open the port, dial, authenticate, register.
  static std::vector<RASCONNSTATE> DefaultStates();

  RasSimulator() = default;
  RasSimulator(const RasSimulator&) = delete;
  RasSimulator& operator=(const RasSimulator&) = delete;
  ~RasSimulator();

  // The phonebook, in the order entries were added. AddEntry replaces the
  // device of an entry that exists; RenameEntry and RemoveEntry answer false
  // for an unknown name (or a new name already taken). Connections already
  // made keep the name they were dialed with.
  void AddEntry(const std::string& name, const std::string& device_type = "modem",
                const std::string& device_name = "Simulated Modem");
  bool RenameEntry(const std::string& old_name, const std::string& new_name);
  bool RemoveEntry(const std::string& name);
  std::vector<std::string> Entries() const;

  // The script of the following dials of `entry` (an entry without one
  // connects through DefaultStates() at once).
  void SetDialScript(const std::string& entry, const DialScript& script);
  // Queues a script for one dial of `entry`: the following dials take the
  // queued scripts in order, one each, and once none is left the one of
  // SetDialScript applies again (a line that fails twice, then connects).
  void QueueDialScript(const std::string& entry, const DialScript& script);

  // A connection made outside the gateway: connected at once, with the PPP
  // address given, listed by RasEnumConnectionsA. `entry` need not be in the
  // phonebook. Returns its handle.
  HRASCONN ConnectFromOutside(const std::string& entry, const std::string& ppp_address);

  // The line drops by itself: the connection reports RASCS_Disconnected with
  // `error` to its status readers until it is hung up. False for an unknown
  // connection.
  bool DropLine(HRASCONN connection, DWORD error);

  // How long a hung-up connection stays visible (RasGetConnectStatusA keeps
  // answering for it) after RasHangUpA; 0 by default.
  void SetHangUpDelay(std::chrono::milliseconds delay);

  // GetRasProcAddress answers nullptr for `name` from now on, as an old
  // library that lacks the entry point.
  void HideEntryPoint(const std::string& name);
  bool IsEntryPointHidden(const std::string& name) const;

  std::vector<DialRecord> Dials() const;
  // Connections that exist now (dialing, connected or failed, not yet gone).
  std::size_t LiveConnections() const;
  // RasHangUpA calls that found their connection.
  int HangUps() const;

  // The entry points (ras.h gives their contract); the layer's table calls
  // these on the installed line.
  DWORD Dial(RASDIALEXTENSIONS* extensions, const char* phonebook, RASDIALPARAMS* params,
             DWORD notifier_type, void* notifier, HRASCONN* connection);
  DWORD EnumConnections(RASCONN* connections, DWORD* bytes, DWORD* count);
  DWORD EnumEntries(const char* reserved, const char* phonebook, RASENTRYNAME* entries,
                    DWORD* bytes, DWORD* count);
  DWORD GetConnectStatus(HRASCONN connection, RASCONNSTATUS* status);
  DWORD HangUp(HRASCONN connection);
  DWORD GetProjectionInfo(HRASCONN connection, DWORD projection, void* info, DWORD* bytes);

 private:
  struct Entry {
    std::string name, device_type, device_name;
  };
  struct Connection {
    HRASCONN handle = 0;
    std::string entry, device_type, device_name;
    RASCONNSTATE state = RASCS_OpenPort;
    DWORD error = 0;
    std::string ppp_address, server_address;
    bool hung_up = false;
    std::chrono::steady_clock::time_point gone_at;  // valid once hung_up
  };
  using Clock = std::chrono::steady_clock;

  // Walks `connection` through `script`; with a notifier, reports each state
  // to it. Returns the dial's result (0 connected, the RAS error, or
  // ERROR_USER_DISCONNECTION when it was hung up first).
  DWORD Walk(const std::shared_ptr<Connection>& connection, const DialScript& script,
             RASDIALFUNC1 notifier);
  // The live connection of `handle` (not hung up past its delay), or null.
  // Requires mu_.
  std::shared_ptr<Connection> FindLocked(HRASCONN handle);
  void ReapLocked();

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<Entry> phonebook_;
  std::map<std::string, DialScript> scripts_;
  std::map<std::string, std::vector<DialScript>> queued_;
  std::map<HRASCONN, std::shared_ptr<Connection>> connections_;
  std::chrono::milliseconds hang_up_delay_{0};
  std::set<std::string> hidden_;
  std::vector<DialRecord> dials_;
  int hang_ups_ = 0;
  std::vector<std::thread> walkers_;
};

}  // namespace trovane::platform
