// CDialerProfile: one dial-up account of the gateway, bound to one entry
// of the RAS phonebook: the credentials it dials with, whether it may be
// dialled on demand and hung up when idle, how often to retry, the right
// that says which users may cause a dial, and the live state of its line
// (connection handle, last status, link address, status text, idle
// deadline).
//
// Owned by the dialer's profile map through shared_ptr; a dial worker, a
// dial on demand and the RAS notifier hold their own reference while they
// use it. Dial and Reset block their thread for seconds to minutes; they
// run on a session thread (dial on demand, under the profile-map lock), a
// dial or hang-up worker, or the dialer thread (idle hang-up, stop). The
// live fields are atomics or guarded by the line's status lock, since the
// notifier, the dialing thread and the engine thread read them at once;
// Dialing is tested and set under the dialer's dial-request lock.
//
// The stored settings of a profile in the map are never written while
// another thread may read them: a console's image builds a new profile
// (Successor) that shares the old one's line state, and the map swaps it
// in under its lock. A dial or hang-up still running on the old profile
// goes on with the settings it started with and reports into the same
// line, which the new profile sees.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/mib_reader.h"
#include "platform/os/ras.h"
#include "platform/os/win_types.h"
#include "policy/filter_component.h"
#include "policy/right.h"

class CDialer;

// The live state of one phonebook entry's line, shared by every profile
// object that stands for it (see Successor).
struct CDialerLine {
  CDialerLine();
  ~CDialerLine();
  CDialerLine(const CDialerLine&) = delete;
  CDialerLine& operator=(const CDialerLine&) = delete;

  std::atomic<long long> IdleDeadline{0};
  std::atomic<int> IdleArmed{0};
  std::atomic<int> LineState{0};
  std::atomic<int> DialedByDialer{0};
  std::atomic<int> Dialing{0};
  std::atomic<int> HangUpRequested{0};
  std::atomic<DWORD> LinkAddress{0};
  std::atomic<int> LinkAddressValid{0};
  std::atomic<HRASCONN> ConnectionHandle{0};
  HANDLE DialDoneEvent;
  DWORD LastInOctets = 0;  // idle checks only (dialer thread)
  DWORD LastOutOctets = 0;
  std::mutex status_mu;
  std::string status_text;       // guarded by status_mu
  RASCONNSTATUS connect_status;  // guarded by status_mu
  std::atomic<int> aborted{0};
  CMibAddressEntry mib_entry;  // idle checks only
  BOOL mib_entry_found = FALSE;
};

class CDialerProfile : public CFilterComponent,
                       public std::enable_shared_from_this<CDialerProfile> {
  DECLARE_SERIAL(CDialerProfile)

 public:
  // A profile of the process's dialer (CDialer::Current()).
  CDialerProfile();
  // Name and ProfileName are `entry`; `dialer` null means the process's.
  explicit CDialerProfile(const std::string& entry, CDialer* dialer = nullptr);
  ~CDialerProfile() override;

  // A new profile of the same entry, key and dialer, with the default
  // settings, that shares `live`'s line: what a console's image is loaded
  // into before it replaces `live` in the map. Any thread.
  static std::shared_ptr<CDialerProfile> Successor(const CDialerProfile& live);

  // The stored settings (Name, Description, the credentials, the flags,
  // Retries and the right), never the live state.
  void CopySettingsFrom(const CDialerProfile& other);

  void Serialize(CArchive& ar) override;
  std::string GetDisplayText() override;
  void SaveToRegistry(const std::string& section) override;
  void LoadFromRegistry(const std::string& section) override;

  // Dials the entry with up to Retries attempts; the result is read with
  // IsOnLine. A second Dial while one runs returns at once.
  void Dial();
  // Hangs the connection up and waits (up to about 3 s per try) for it to go.
  void Reset();
  // Reset when the dialer dialled this profile (a dial that connected).
  BOOL HangUpIfDialed();
  // Refreshes the line's state and status text; TRUE only while connected
  // without error.
  BOOL IsOnLine();
  // The idle hang-up test of the dialer's timer pass.
  void IdleCheck();
  // LinkAddressValid; writes the address only when it is valid.
  BOOL GetAddress(DWORD& address);
  // Stores a changed status text, logs it and tells the administrators.
  void SetStatus(const std::string& text);
  std::string GetStatusText();
  HRASCONN GetConnectionHandle();
  DWORD QueryConnectStatus();
  RASCONNSTATUS ConnectStatusCopy();
  BOOL ReadInterfaceCounters();
  // A state the RAS notifier reported for this profile's dial.
  void OnRasDialEvent(RASCONNSTATE state, DWORD error);
  // A stop of the dialer ends a dial that runs: no further attempt.
  void AbortDial();

  // ---- stored settings ----
  CRight AccessRights;
  int AutoConnect = 0;
  int AutoDisconnect = 1;
  int DisconnectAfter = 180;
  std::string ProfileName;
  std::string Username;
  std::string Password;  // plain in memory; never logged
  std::string Domain;
  int Retries = 3;

  // ---- live state (the line's) ----
 private:
  std::shared_ptr<CDialerLine> line_ = std::make_shared<CDialerLine>();

 public:
  std::atomic<long long>& IdleDeadline = line_->IdleDeadline;  // seconds, the clock's
  std::atomic<int>& IdleArmed = line_->IdleArmed;
  std::atomic<int>& LineState = line_->LineState;  // 0 off line, 1 connected, 2 error
  std::atomic<int>& DialedByDialer = line_->DialedByDialer;
  std::atomic<int>& Dialing = line_->Dialing;  // tested and set under the dial-request lock
  std::atomic<int>& HangUpRequested = line_->HangUpRequested;
  std::atomic<DWORD>& LinkAddress = line_->LinkAddress;
  std::atomic<int>& LinkAddressValid = line_->LinkAddressValid;
  std::atomic<HRASCONN>& ConnectionHandle = line_->ConnectionHandle;
  HANDLE& DialDoneEvent = line_->DialDoneEvent;
  DWORD& LastInOctets = line_->LastInOctets;  // idle checks only (dialer thread)
  DWORD& LastOutOctets = line_->LastOutOctets;

  static constexpr int kOffLine = 0;
  static constexpr int kConnected = 1;
  static constexpr int kError = 2;

 private:
  CDialer* dialer();
  void SetStatusFromRas(DWORD code, DWORD size);
  void DialAttempts();

  CDialerProfile(const std::string& entry, CDialer* dialer, std::shared_ptr<CDialerLine> line);

  CDialer* dialer_;
  std::mutex& status_mu_ = line_->status_mu;
  std::string& status_text_ = line_->status_text;
  RASCONNSTATUS& connect_status_ = line_->connect_status;
  std::atomic<int>& aborted_ = line_->aborted;
  CMibAddressEntry& mib_entry_ = line_->mib_entry;
  BOOL& mib_entry_found_ = line_->mib_entry_found;
};

// The notifier of type 1 that every asynchronous dial of the dialer uses.
void RasDialCallback(HRASCONN connection, UINT message, RASCONNSTATE state, DWORD error,
                     DWORD extended_error);
