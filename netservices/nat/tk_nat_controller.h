// CTKNatController: the gateway's side of the NAT driver
// (platform/os/nat_driver.h). It tells the driver the internal interface and
// the port its reports are to come to (the handshake, with a version
// check), switches translation on for ICMP, TCP and UDP, keeps the driver's
// copy of the routing table current (every 20 seconds when it changed, and
// at once when a dial-up line comes or goes), and turns the driver's
// reports into CTKNatMappingSession sessions. A report that a client needs
// the Internet line makes the gateway dial on demand for it.
//
// It is the one service of kind 17: not in the service map, made by the
// composition root and reached through the engine's NAT link
// (engine/nat_link.h), which it fills. Its settings are the service values
// of "Services\Trovane NAT" plus "NATDriver", the driver it opens at
// start-up ("simulated", "nftables"; empty: the simulated driver when the
// home folder has NatSimulator.conf, else none, and then nothing happens).
//
// Threads: the controller's own thread runs the timer and the reports and
// owns the report socket; StartNatController and ShutdownNatController run
// on the engine thread; RefreshInterfaces also on the dialer monitor's
// thread; RemoveMapping on whichever thread ends a mapping session. The
// mapping table is guarded by its own mutex, taken after a machine's lock
// (a session ends under its machine's lock) and never held while a session
// is ended; the route table and its pushes by another. Dials on demand for
// kind-3 reports run one at a time on a worker thread, so a slow dial
// never holds up the reports.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/nat_link.h"
#include "engine/service.h"
#include "foundation/mib_reader.h"
#include "foundation/x1_socket.h"
#include "platform/os/nat_driver.h"

class CTKNatMappingSession;

class CTKNatController : public CService, public CNatLink {
  DECLARE_SERIAL(CTKNatController)

 public:
  static constexpr UINT kTimerMs = 20000;
  static constexpr DWORD kShutdownWaitMs = 60000;
  static constexpr int kBufferSize = 2048;
  // Event 0x701 and its text.
  static constexpr int kEventBadVersion = 0x701;
  static constexpr UINT kTextBadVersion = 32251;

  CTKNatController();
  ~CTKNatController() override;

  // ---- the controller's thread ----
  // The report socket on 127.0.0.1, the handshake, the routes, then the
  // timer and Start. A driver that fails any of these is closed and the
  // thread goes on with nothing to do.
  BOOL InitInstance() override;
  // Translation's end: Stop while the driver is open, then the driver
  // closed, the socket, the timer and the dial worker ended.
  int ExitInstance() override;
  BOOL OnThreadMessage(const MSG& msg) override;

  // ---- CService ----
  int GetSocketType() override { return 0; }
  BOOL IsInternalService() override { return TRUE; }
  void ValidateBindings() override {}
  void EnsureBindings() override {}
  // Starts the thread (once).
  void Startup() override;
  // Ends the thread (at most kShutdownWaitMs), which stops translation
  // while the driver is open and closes it.
  void Shutdown() override;
  // Translation on for ICMP, TCP and UDP, the four options, the interface
  // table; only when Enabled.
  void Start() override;
  void Stop() override;
  void SaveSettings(const std::string& section) override;
  void LoadSettings(const std::string& section) override;

  // ---- CNatLink ----
  CService* NatController() override { return this; }
  BOOL IsNatDriverOpen() override;
  void RefreshInterfaces(int reason) override;
  // Loads "Services\Trovane NAT", opens its log and the driver it names,
  // and starts the thread when a driver opened.
  void StartNatController() override;
  void ShutdownNatController() override { Shutdown(); }

  // ---- the driver's requests: each gives -1 while the driver is not open
  // or when it refuses the request, else the driver's result field ----
  int RemoveMapping(DWORD id);
  int Handshake();
  int EnableProtocol(BOOL on, DWORD protocol);
  int PushInterfaceTable();
  int SetDriverOption(DWORD option, DWORD value);

  // The reports waiting on the report socket (WM_X1SOCKET_READ).
  void OnDriverNotification(SOCKET socket);
  // Handles one datagram of records from the driver: records whose length
  // is 0, under the 8-byte head or beyond the datagram end it; a record
  // too short for its kind's fields is skipped by its length.
  void HandleReports(const BYTE* data, int length);
  void OnTimer();

  // Opens the driver of that name; FALSE (logged) when it cannot be opened.
  BOOL OpenDriver(const std::string& name);
  void CloseDriver();

  // The interface table from `routes`, in their order (the interface of
  // each route read through the MIB-II interface and address tables). An
  // interface is marked the way out (kind 2) by the engine's rule: it
  // carries a default route of `routes` whatever its address, or the
  // engine's discovery counts its address external, or, for an address
  // that discovery did not see, it is public. `why`, when given, gets each
  // entry's reason for kind 2 (empty for the others).
  static std::vector<trovane::platform::NatRouteEntry> InterfaceTableFrom(
      CMibRouteTable& routes, std::vector<std::string>* why = nullptr);

  // ---- the mapping table ----
  std::shared_ptr<CTKNatMappingSession> FindMapping(DWORD id);
  std::size_t MappingCount();
  // A session's end takes it out of the table (only its own entry).
  void ForgetMapping(CTKNatMappingSession& session);

  // The timer's interval for the controllers started from now on; tests
  // shorten it. kTimerMs otherwise.
  static void SetTimerIntervalForTesting(UINT ms);
  // Timer ticks handled so far, and dial-on-demand requests finished.
  std::atomic<int> TimerTicks{0};
  std::atomic<int> DialsDone{0};

  // "NATDriver".
  std::string DriverName;
  // The last ipRouteTable read (held by pointer: its destructor may throw).
  std::unique_ptr<CMibRouteTable> Routes = std::make_unique<CMibRouteTable>();

 private:
  // The service log's and event log's line naming the addresses the
  // driver translates out of and why, or why none; written when it
  // changes. Under the route table's mutex.
  void ReportMasquerade(const std::vector<trovane::platform::NatRouteEntry>& entries,
                        const std::vector<std::string>& why);
  std::string last_masquerade_;
  void HandleNewMapping(const BYTE* record);
  void HandleMappingClosed(const BYTE* record);
  void QueueLineRequest(const BYTE* record);
  void DialWorker();
  void StopDialWorker();
  // Sends one request; -1 or the result field (the 4 bytes after the code).
  int Request(std::vector<BYTE>& in, DWORD out_size, std::vector<BYTE>* out = nullptr);
  HANDLE Driver() const { return driver_.load(); }

  std::atomic<HANDLE> driver_{INVALID_HANDLE_VALUE};
  DWORD report_address_ = 0;  // where the open driver's reports come from
  WORD report_port_ = 0;
  std::unique_ptr<X1Socket> socket_;  // controller thread only
  BYTE buffer_[kBufferSize] = {};
  UINT_PTR timer_id_ = 0;
  bool thread_started_ = false;
  std::mutex routes_mu_;

  std::mutex mappings_mu_;
  std::map<DWORD, std::shared_ptr<CTKNatMappingSession>> mappings_;  // guarded by mappings_mu_

  struct LineRequest {
    DWORD client = 0, destination = 0;
    WORD client_port = 0, destination_port = 0;
  };
  std::mutex dial_mu_;
  std::condition_variable dial_cv_;
  std::deque<LineRequest> dial_queue_;  // guarded by dial_mu_
  bool dial_stopping_ = false;          // guarded by dial_mu_
  std::thread dial_worker_;
};
