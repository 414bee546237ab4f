// CDialerMonitor: tells the client machines of the private network the
// state of the gateway's dial-up connections, and lets a client ask for a
// connection to be hung up.
//
// Once a second the monitor enumerates the Remote Access connections and
// broadcasts each one that appeared, changed or vanished to UDP port 369 of
// every network it is bound to; the dialer also hands it every state a dial
// passes through. A client sends a hang-up request (command 1, the entry
// name) to the monitor's own port; it is honoured only when the dialer's
// "EnableRemoteDisconnect" is on and the sender is a client machine of the
// private network that the gateway knows and that is the only machine
// using the line. Otherwise the request is refused (command 255), except
// that a sender outside the private networks gets no answer at all.
//
// The monitor is embedded in the dialer: it is not one of the configured
// services, has no settings and is not saved.
//
// Threads: every socket of the monitor is used on its service thread only.
// PostState may be called from any thread (the dialer's notifier): it
// queues the state and posts it to the service thread.
#pragma once

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "engine/udp_service.h"
#include "foundation/protocol_message.h"
#include "platform/os/ras.h"

class CDialer;

// Service-thread message: broadcast the states PostState queued.
inline constexpr UINT WM_DIALER_MONITOR_STATES = WM_USER + 72;

namespace dialer_monitor {
inline constexpr UINT kStatePort = 369;
inline constexpr DWORD kConnected = 0x2000;     // 8192
inline constexpr DWORD kDisconnected = 0x2001;  // 8193
inline constexpr DWORD kNoError = 600;
inline constexpr WORD kHangUpCommand = 1;
inline constexpr WORD kRefusal = 255;
inline constexpr int kMaxEntryName = 256;
inline constexpr int kMaxErrorText = 512;
// Every this many ticks every connection is announced again.
inline constexpr unsigned kRescanTicks = 60;
}  // namespace dialer_monitor

// One Remote Access connection as last reported.
class CDialerStateRecord {
 public:
  // Empty texts, handle 0, disconnected with error 600, RemoteDisconnect
  // from the dialer.
  explicit CDialerStateRecord(CDialer& dialer);
  // From an enumerated connection: its state and error from the connection
  // status when that can be read, else the defaults.
  CDialerStateRecord(CDialer& dialer, const RASCONN& connection);

  // Reads the connection's status again. TRUE when the record changed; a
  // status that cannot be read marks the record absent and counts as a
  // change unless it is already disconnected.
  BOOL Refresh(CDialer& dialer);

  HRASCONN Handle = 0;
  std::string EntryName;
  std::string DeviceType;
  std::string DeviceName;
  DWORD State = dialer_monitor::kDisconnected;
  DWORD Error = dialer_monitor::kNoError;
  DWORD Present = 1;
  DWORD RemoteDisconnect = 0;
};

class CDialerMonitor : public CUDPService {
 public:
  explicit CDialerMonitor(CDialer& dialer);
  ~CDialerMonitor() override;

  // ---- CService / CUDPService ----
  void Serialize(CArchive&) override {}
  void SaveSettings(const std::string&) override {}
  void LoadSettings(const std::string&) override {}
  // Listens, then switches broadcasting on for every socket.
  void Start() override;
  BOOL OnThreadMessage(const MSG& msg) override;
  void OnThreadStart() override;
  // Announces every known connection as disconnected.
  void OnThreadExit() override;
  // One hang-up request.
  void OnRead(SOCKET socket, int error) override;

  // ---- the monitor ----
  // The state message of `record`, as it is broadcast.
  static void BuildStateMessage(CDialer& dialer, const CDialerStateRecord& record,
                                CProtocolMessage& message);
  // Sends the state of `record` to port 369 of every bound network.
  // Service thread.
  void BroadcastState(const CDialerStateRecord& record);
  // The timer's pass over the connections. Service thread.
  void CheckConnections();
  // Any thread: a state of a dial, broadcast by the service thread.
  void PostState(DWORD state, DWORD error, const std::string& entry);
  // The next tick forgets every connection, so all are announced again.
  void RequestRescan() { RescanRequested = 1; }

  // Whether a client machine other than `requester` uses the connection
  // of `entry`. Any thread (takes the machine table's lock).
  BOOL IsLineUsedByOthers(DWORD requester, const std::string& entry);

  std::atomic<DWORD> RescanRequested{0};

 private:
  void HandleEntry(const RASCONN& entry);
  void BroadcastQueued();

  CDialer& dialer_;
  UINT_PTR timer_id_ = 0;
  std::map<HRASCONN, CDialerStateRecord> connections_;  // service thread only
  std::mutex queue_mu_;
  std::deque<CDialerStateRecord> queued_;  // guarded by queue_mu_
};
