// The NAT packet driver: the part of the network stack that translates the
// private network's traffic itself, reached through DeviceIoControl
// requests and reporting translated connections back as datagrams to a UDP
// port on 127.0.0.1 that the gateway names in its handshake.
//
// Which driver sits behind the handle is chosen when it is opened:
//   - "simulated": a driver that translates nothing, answers every request
//     and reports what a test tells it to (nat_driver_simulator.h); the one
//     tests drive, in a unit test or in a whole process through the home
//     folder's NatSimulator.conf;
//   - "nftables": the Linux backend (nat_driver_nftables.h): the interface
//     table becomes masquerade rules in an nftables table of its own, which
//     goes when the driver closes, and the kernel's connection-tracking
//     events become mapping reports. It needs CAP_NET_ADMIN.
// Nothing opens a driver by itself: the gateway's default is none, so the
// host's firewall is never touched unless a setting asks for it.
//
// Requests (all integers little-endian unless marked network order; the
// first field of every input is the control code itself):
//   0x120010 remove mapping   in  8: code, u32 mapping id         out 12
//   0x120020 handshake        in 16: code, u32 internal address (net),
//                                    u16 report port (net), 6 bytes the
//                                    internal interface's physical address
//                             out 12: +4 u32 result, +8 u16 major,
//                                    +10 u16 minor version
//   0x120024 enable protocol  in 12: code, u32 on (1/0), u32 IP protocol
//                             out 8: +4 u32 result
//   0x120030 interface table  in 6 + 42 n: code, u16 n, n route entries
//                             out 8: +4 u32 result
//   0x120034 driver option    in 12: code, u32 option, u32 value
//                             out 8: +4 u32 result
// A result of 0 is success. Reports: one or more records per datagram, each
// u32 length (the whole record), u32 kind, then the kind's fields (see the
// record builders below).
//
// Threads: DeviceIoControl and CloseHandle may be called from any thread,
// several at once; each driver serialises its own requests. Reports are
// sent from a thread of the driver (or of the caller of a simulator's
// report call).
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/os/win_types.h"

namespace trovane::platform {

inline constexpr DWORD IOCTL_TKNAT_REMOVE_MAPPING = 0x120010;
inline constexpr DWORD IOCTL_TKNAT_HANDSHAKE = 0x120020;
inline constexpr DWORD IOCTL_TKNAT_ENABLE_PROTOCOL = 0x120024;
inline constexpr DWORD IOCTL_TKNAT_INTERFACE_TABLE = 0x120030;
inline constexpr DWORD IOCTL_TKNAT_DRIVER_OPTION = 0x120034;

inline constexpr DWORD kNatHandshakeInSize = 16;
inline constexpr DWORD kNatHandshakeOutSize = 12;
inline constexpr DWORD kNatRemoveInSize = 8;
inline constexpr DWORD kNatRemoveOutSize = 12;
inline constexpr DWORD kNatRequestInSize = 12;  // enable protocol, driver option
inline constexpr DWORD kNatResultOutSize = 8;
inline constexpr DWORD kNatTableHeadSize = 6;
inline constexpr DWORD kNatRouteEntrySize = 42;

// Report kinds, and the least length each needs for its fields.
inline constexpr DWORD kNatReportNewMapping = 1;
inline constexpr DWORD kNatReportMappingClosed = 2;
inline constexpr DWORD kNatReportNeedsLine = 3;
inline constexpr DWORD kNatNewMappingSize = 76;
inline constexpr DWORD kNatMappingClosedSize = 16;
inline constexpr DWORD kNatNeedsLineSize = 24;
inline constexpr DWORD kNatRecordHeadSize = 8;

// The version of the driver interface this layer speaks.
inline constexpr WORD kNatDriverMajor = 3;
inline constexpr WORD kNatDriverMinor = 1;

// What the handshake tells the driver (host order).
struct NatHandshake {
  DWORD internal_address = 0;
  WORD report_port = 0;
  std::array<BYTE, 6> physical_address{};
};

// One entry of the interface table (host order; the wire form is above).
struct NatRouteEntry {
  DWORD destination = 0;
  DWORD mask = 0;
  DWORD next_hop = 0;
  DWORD metric1 = 0;
  DWORD type = 0;
  DWORD interface_address = 0;  // 0: the route's interface could not be read
  std::array<BYTE, 6> physical_address{};
  WORD interface_kind = 0;  // 2 the way out (external), 1 internal, 0 unknown
  bool operator==(const NatRouteEntry&) const = default;
};

// The 42-byte wire form of an entry, and back.
void EncodeNatRouteEntry(const NatRouteEntry& entry, BYTE* out);
NatRouteEntry DecodeNatRouteEntry(const BYTE* in);

// Report records, whole (length and kind filled in).
std::vector<BYTE> NatNewMappingRecord(DWORD id, DWORD protocol, DWORD private_address,
                                      WORD private_port, DWORD remote_address, WORD remote_port);
std::vector<BYTE> NatMappingClosedRecord(DWORD id);
std::vector<BYTE> NatNeedsLineRecord(DWORD private_address, WORD private_port,
                                     DWORD destination, WORD destination_port);

// The base of every driver behind a handle. Holds the socket the driver's
// reports leave from (bound to 127.0.0.1, a port the system picks) and the
// port the last handshake named.
class NatDriver {
 public:
  NatDriver();
  NatDriver(const NatDriver&) = delete;
  NatDriver& operator=(const NatDriver&) = delete;
  virtual ~NatDriver();

  // The requests, decoded; each returns the result field (0 success). Called
  // one at a time (the handle's dispatcher holds the driver's request lock).
  virtual DWORD OnHandshake(const NatHandshake& handshake, WORD& major, WORD& minor) = 0;
  virtual DWORD OnEnableProtocol(bool on, DWORD protocol) = 0;
  virtual DWORD OnInterfaceTable(const std::vector<NatRouteEntry>& entries) = 0;
  virtual DWORD OnDriverOption(DWORD option, DWORD value) = 0;
  virtual DWORD OnRemoveMapping(DWORD id) = 0;
  // The last handle to the driver was closed: translation ends and every
  // rule of the driver goes. Called once.
  virtual void OnClose() {}

  // Sends one datagram of records to 127.0.0.1 at the port of the last
  // handshake; false before any handshake or when the send fails.
  bool SendReport(const std::vector<BYTE>& datagram);
  // The local port the reports leave from (0 when the socket could not be
  // made).
  WORD ReportSourcePort() const { return source_port_; }
  WORD HandshakePort() const;

  // Decodes one request, checks its sizes and calls the matching hook.
  // FALSE with ERROR_INVALID_PARAMETER for a code, an input size or an
  // input code field that is wrong, ERROR_INSUFFICIENT_BUFFER for an output
  // too small for the answer.
  BOOL Dispatch(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                DWORD* returned);

 private:
  int socket_ = -1;
  WORD source_port_ = 0;
  mutable std::mutex mu_;
  WORD report_port_ = 0;  // guarded by mu_
  std::mutex request_mu_;
};

// The choice of the driver: its name as a setting gives it ("simulated",
// "nftables", "" none), compared without regard to case.
enum class NatDriverKind { kNone, kSimulated, kNftables, kUnknown };
NatDriverKind ParseNatDriverKind(const std::string& name);

// Opens the driver of that kind and returns its handle, which CloseHandle
// closes (the driver then ends its translation). INVALID_HANDLE_VALUE with
// the last error: ERROR_FILE_NOT_FOUND for kind "none" or an unknown name,
// ERROR_ACCESS_DENIED when the process may not change the network
// (nftables without CAP_NET_ADMIN), ERROR_NOT_SUPPORTED when the backend is
// not part of this build. Any thread.
HANDLE OpenNatDriver(const std::string& name);

// Where the reports of the driver behind `handle` come from: 127.0.0.1 and
// the driver's source port. FALSE for a handle that is not a driver's.
BOOL GetNatDriverReportSource(HANDLE handle, DWORD* address, WORD* port);

}  // namespace trovane::platform

// Sends one request to the driver behind `device`, synchronously (the
// overlapped argument must be nullptr). TRUE when the driver took it, with
// the answer in `out` and its size in `*returned`; FALSE with the last
// error: ERROR_INVALID_HANDLE for a handle that is not an open driver, and
// those of NatDriver::Dispatch.
BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD in_size, void* out,
                     DWORD out_size, DWORD* returned, void* overlapped);
