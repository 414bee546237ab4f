// CDialerLink: what the engine and the service families ask of the dialer,
// which lives above the engine (dialer/) and installs itself here when the
// composition root creates it. Until one is installed, and whenever Remote
// Access is absent, the answers are those of a gateway without dial-up: no
// connection, no address, nothing on line, automatic dial off.
//
// Threads: any; each call takes the dialer's own locks. The installed
// object must outlive every call made through it: the composition root
// installs it before the services start and uninstalls it after they have
// all been shut down.
//
// Beside the three questions of the services, the link carries what the
// engine's owners and its network questions ask of the dialer (its life
// cycle, its configuration section, its log, dial on demand) and what the
// administration and scheduler parts will ask (the connections, the
// automatic-dial switch, the phonebook, dial and hang-up commands). Each
// answers as a gateway without dial-up in this base.
#pragma once

#include <string>
#include <vector>

#include "platform/os/ras.h"
#include "platform/os/win_types.h"

class CArchive;
class CSession;

class CDialerLink {
 public:
  CDialerLink() = default;
  CDialerLink(const CDialerLink&) = delete;
  CDialerLink& operator=(const CDialerLink&) = delete;
  virtual ~CDialerLink() = default;

  // A copy of the Remote Access connection of phonebook entry `entry`
  // (compared without regard to case) into `out`; FALSE when there is none
  // or Remote Access is absent (`out` then untouched).
  virtual BOOL FindConnection(const std::string& entry, RASCONN& out);
  // The local address of the dial-up line of profile or phonebook entry
  // `entry` while it is up; FALSE otherwise (`address` then untouched).
  virtual BOOL GetInterfaceAddress(const std::string& entry, DWORD& address);
  // Whether the profile of phonebook entry `entry` is connected now.
  virtual BOOL IsProfileOnLine(const std::string& entry);

  // ---- the engine's owners ----
  // Loads Remote Access and refreshes the phonebook when it is there, then
  // starts the dialer thread; TRUE when the thread was made. Engine thread.
  virtual BOOL StartDialer() { return FALSE; }
  // Hangs up what the dialer dialled, ends its dial workers and its thread
  // (waiting up to `timeout_ms` for each) and unloads Remote Access.
  virtual void StopDialer(DWORD /*timeout_ms*/) {}
  // The dialer's configuration section (the engine names it, "Dialer").
  // Without a dialer both leave the section exactly as it is.
  virtual void LoadFromRegistry(const std::string& /*section*/) {}
  // The save answers whether the store holds what it wrote.
  virtual BOOL SaveToRegistry(const std::string& /*section*/) { return TRUE; }
  // TRUE once Remote Access and all its entry points were found.
  virtual BOOL IsRemoteAccessPresent() { return FALSE; }
  // A line of the dialer's log at `level` (1 ordinary, 2 debug).
  virtual void Log(int /*level*/, const std::string& /*text*/) {}
  // Reopens the dialer's log (a new day's file, new settings).
  virtual void OpenLogFile() {}

  // ---- dial on demand ----
  // Brings up a line the session's user may use before the session
  // connects out, or throws X1SocketException (code 0) with the text the
  // client is to see. Runs on the session's thread.
  virtual void CheckDialFirst(CSession& /*session*/) {}
  // FALSE while a name look-up could make the dial-up line dial: dial on
  // demand is on, no line is up and some profile may be dialled.
  virtual BOOL CanResolveWithoutDialing() { return TRUE; }

  // ---- administration and the scheduler ----
  // The Remote Access connections that are up, read afresh (copies).
  virtual std::vector<RASCONN> EnumConnections() { return {}; }
  // The system's automatic-dial switch; 0 without a dialer.
  virtual int GetEnableAutodial() { return 0; }
  virtual void SetEnableAutodial(int /*value*/) {}
  // Re-reads the phonebook and brings the profiles in step with it.
  virtual void RefreshPhonebookEntries() {}
  // The phonebook's entry names, read afresh (the profiles are brought in
  // step with them).
  virtual std::vector<std::string> PhonebookEntries() { return {}; }
  // Dials (`dial` TRUE) or hangs up the profile of that name on a worker of
  // the dialer thread. FALSE when there is no dialer thread to take it.
  virtual BOOL PostDialerCommand(const std::string& /*profile*/, BOOL /*dial*/) { return FALSE; }
  // The dialer's settings as the administration program exchanges them
  // (its archive image: profiles, phonebook, local sites, settings). FALSE,
  // with the archive untouched, without a dialer.
  virtual BOOL SerializeSettings(CArchive& /*ar*/) { return FALSE; }
  // Whether client machines may ask the dialer monitor to hang up.
  virtual BOOL GetEnableRemoteDisconnect() { return FALSE; }

  // ---- the dialer monitor ----
  // Makes sure of the monitor's bindings (one per bindable interface when
  // it has none), checks them and starts its thread. Engine thread.
  virtual void StartMonitor() {}
  // Ends the monitor's thread, which announces every known connection as
  // disconnected. Engine thread.
  virtual void ShutdownMonitor() {}
  // Asks the monitor to broadcast the state of every dial-up connection
  // again at its next tick, so that a client that has just come hears it
  // at once. Any thread.
  virtual void RequestMonitorRescan() {}
};

// The installed dialer, or a link that answers as a gateway without
// dial-up. Never null.
CDialerLink& DialerLink();
// Installs `link` for the whole process (nullptr: none). The caller keeps
// ownership.
void SetDialerLink(CDialerLink* link);
