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
// live fields are atomics or guarded by status_mu_, since the notifier,
// the dialing thread and the engine thread read them at once; Dialing is
// tested and set under the dialer's dial-request lock.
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

class CDialerProfile : public CFilterComponent,
                       public std::enable_shared_from_this<CDialerProfile> {
  DECLARE_SERIAL(CDialerProfile)

 public:
  // A profile of the process's dialer (CDialer::Current()).
  CDialerProfile();
  // Name and ProfileName are `entry`; `dialer` null means the process's.
  explicit CDialerProfile(const std::string& entry, CDialer* dialer = nullptr);
  ~CDialerProfile() override;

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

  // ---- live state ----
  std::atomic<long long> IdleDeadline{0};  // seconds, the clock's
  std::atomic<int> IdleArmed{0};
  std::atomic<int> LineState{0};  // 0 off line, 1 connected, 2 error
  std::atomic<int> DialedByDialer{0};
  std::atomic<int> Dialing{0};  // tested and set under the dial-request lock
  std::atomic<int> HangUpRequested{0};
  std::atomic<DWORD> LinkAddress{0};
  std::atomic<int> LinkAddressValid{0};
  std::atomic<HRASCONN> ConnectionHandle{0};
  HANDLE DialDoneEvent;
  DWORD LastInOctets = 0;   // idle checks only (dialer thread)
  DWORD LastOutOctets = 0;

  static constexpr int kOffLine = 0;
  static constexpr int kConnected = 1;
  static constexpr int kError = 2;

 private:
  CDialer* dialer();
  void SetStatusFromRas(DWORD code, DWORD size);
  void DialAttempts();

  CDialer* dialer_;
  std::mutex status_mu_;
  std::string status_text_;       // guarded by status_mu_
  RASCONNSTATUS connect_status_;  // guarded by status_mu_
  std::atomic<int> aborted_{0};
  CMibAddressEntry mib_entry_;  // idle checks only
  BOOL mib_entry_found_ = FALSE;
};

// The notifier of type 1 that every asynchronous dial of the dialer uses.
void RasDialCallback(HRASCONN connection, UINT message, RASCONNSTATE state, DWORD error,
                     DWORD extended_error);
