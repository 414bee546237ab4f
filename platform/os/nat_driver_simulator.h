// The simulated NAT driver: it translates nothing, but answers every
// request of the driver interface (nat_driver.h) as a driver would, keeps
// what it was told (the handshake, the protocols, the options, the
// interface tables, the mappings removed) and sends mapping reports to the
// gateway when told to. It is what the gateway opens for the setting
// "simulated", and what tests drive.
//
// A unit test installs one with EnableNatDriverSimulator and keeps it to
// read what the gateway asked and to send reports. A whole process gets one
// from the home folder's NatSimulator.conf (read when the driver is opened
// and none is installed), which scripts it:
//   version MAJOR MINOR                         the version the handshake answers
//   new ID PROTOCOL A.B.C.D:PORT E.F.G.H:PORT [delay=MS]
//                                               a new mapping (private, remote;
//                                               PROTOCOL tcp, udp, icmp or a number)
//   closed ID [delay=MS]                        the mapping has ended
//   line A.B.C.D:PORT E.F.G.H:PORT [delay=MS]   a client needs the Internet line
//   short KIND [delay=MS]                       a record of KIND cut to its head
// One statement per line, "#" starts a comment. The reports are sent in
// order, each after its delay, once the first interface table has arrived
// (the gateway then translates); every request the simulator takes is
// appended as a line to NatSimulator.log in the home folder ("handshake
// 192.168.1.2 port 41000", "enable 6 on", "option 1 1", "table 3",
// "remove 7"), so that a test of the whole process can see what the
// gateway asked.
//
// Threads: every method may be called from any thread. Scripted reports
// are sent from a thread of the simulator, which its OnClose and
// destructor end.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/nat_driver.h"

namespace trovane::platform {

inline constexpr char kNatSimulatorFile[] = "NatSimulator.conf";
inline constexpr char kNatSimulatorLog[] = "NatSimulator.log";

class NatDriverSimulator : public NatDriver {
 public:
  NatDriverSimulator() = default;
  ~NatDriverSimulator() override;

  // The version the next handshakes answer (3.1 unless set).
  void SetVersion(WORD major, WORD minor);
  // The result every request answers from now on (0 unless set).
  void SetResult(DWORD result);

  // ---- what the gateway asked ----
  int Handshakes() const;
  NatHandshake LastHandshake() const;
  // The protocols translation is on for now.
  std::set<DWORD> EnabledProtocols() const;
  std::map<DWORD, DWORD> Options() const;
  int TablePushes() const;
  std::vector<NatRouteEntry> LastTable() const;
  std::vector<DWORD> RemovedMappings() const;
  // Whether a handle to the simulator is open (it has not been closed).
  bool IsOpen() const;
  // Every request as its log line, in order.
  std::vector<std::string> Requests() const;

  // ---- reports (false before a handshake or when the send fails) ----
  bool ReportNewMapping(DWORD id, DWORD protocol, DWORD private_address, WORD private_port,
                        DWORD remote_address, WORD remote_port);
  bool ReportMappingClosed(DWORD id);
  bool ReportNeedsLine(DWORD private_address, WORD private_port, DWORD destination,
                       WORD destination_port);
  // Any bytes as one datagram, from the driver's report socket.
  bool ReportRaw(const std::vector<BYTE>& datagram);

  // A script in the form above: its reports wait for the first interface
  // table. False, with the line number and what was wrong in `error`, at
  // the first statement it cannot read.
  bool LoadScript(const std::string& text, std::string* error);
  // Appends each request's line to this file too ("" none).
  void SetLogFile(const std::string& path);

  // Marks the simulator open again (OpenNatDriver does this).
  void MarkOpened();

  DWORD OnHandshake(const NatHandshake& handshake, WORD& major, WORD& minor) override;
  DWORD OnEnableProtocol(bool on, DWORD protocol) override;
  DWORD OnInterfaceTable(const std::vector<NatRouteEntry>& entries) override;
  DWORD OnDriverOption(DWORD option, DWORD value) override;
  DWORD OnRemoveMapping(DWORD id) override;
  void OnClose() override;

 private:
  struct Step {
    std::vector<BYTE> record;
    int delay_ms = 0;
  };
  void Note(const std::string& line);
  void RunScript();
  void StopScript();

  mutable std::mutex mu_;
  std::condition_variable changed_;
  WORD major_ = kNatDriverMajor;
  WORD minor_ = kNatDriverMinor;
  DWORD result_ = 0;
  int handshakes_ = 0;
  NatHandshake handshake_;
  std::set<DWORD> protocols_;
  std::map<DWORD, DWORD> options_;
  int pushes_ = 0;
  std::vector<NatRouteEntry> table_;
  std::vector<DWORD> removed_;
  std::vector<std::string> requests_;
  bool open_ = true;
  std::string log_file_;
  std::vector<Step> script_;
  bool stopping_ = false;
  std::thread script_thread_;
};

// Installs `simulator` as the driver that "simulated" opens (nullptr: none,
// the home folder's file or a plain simulator again). Any thread.
void EnableNatDriverSimulator(std::shared_ptr<NatDriverSimulator> simulator);
std::shared_ptr<NatDriverSimulator> CurrentNatDriverSimulator();

// The driver "simulated" opens: the installed simulator, else one built
// from the home folder's NatSimulator.conf (logging into NatSimulator.log),
// else a plain one. nullptr when the file cannot be read as a script (the
// reason goes to standard error).
std::shared_ptr<NatDriver> OpenSimulatedNatDriver();

// The driver a gateway opens when its setting names none: "simulated" while
// the home folder has NatSimulator.conf or a test installed a simulator,
// else "" (no driver; the host's firewall is never touched by default).
std::string DefaultNatDriverName();

}  // namespace trovane::platform
