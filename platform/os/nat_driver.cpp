#include "platform/os/nat_driver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "platform/os/byte_order.h"
#include "platform/os/errors.h"
#include "platform/os/handles.h"
#include "platform/os/nat_driver_nftables.h"
#include "platform/os/nat_driver_simulator.h"

namespace trovane::platform {

namespace {

using namespace trovane::byte_order;

std::vector<BYTE> Record(DWORD kind, DWORD size) {
  std::vector<BYTE> r(size, 0);
  PutLe32(r.data(), size);
  PutLe32(r.data() + 4, kind);
  return r;
}

// The kernel object a driver handle names: the last handle closed ends the
// driver.
class NatDriverObject : public KernelObject {
 public:
  explicit NatDriverObject(std::shared_ptr<NatDriver> driver) : driver_(std::move(driver)) {}
  ~NatDriverObject() override {
    try {
      driver_->OnClose();
    } catch (...) {
    }
  }
  DWORD Wait(DWORD) override { return WAIT_TIMEOUT; }
  NatDriver& driver() { return *driver_; }

 private:
  std::shared_ptr<NatDriver> driver_;
};

}  // namespace

void EncodeNatRouteEntry(const NatRouteEntry& e, BYTE* out) {
  std::memset(out, 0, kNatRouteEntrySize);
  PutBe32(out, e.destination);
  PutBe32(out + 4, e.mask);
  PutBe32(out + 8, e.next_hop);
  PutLe32(out + 18, e.metric1);
  PutLe32(out + 22, e.type);
  PutBe32(out + 26, e.interface_address);
  std::memcpy(out + 30, e.physical_address.data(), 6);
  PutLe16(out + 36, e.interface_kind);
}

NatRouteEntry DecodeNatRouteEntry(const BYTE* in) {
  NatRouteEntry e;
  e.destination = Be32(in);
  e.mask = Be32(in + 4);
  e.next_hop = Be32(in + 8);
  e.metric1 = Le32(in + 18);
  e.type = Le32(in + 22);
  e.interface_address = Be32(in + 26);
  std::memcpy(e.physical_address.data(), in + 30, 6);
  e.interface_kind = Le16(in + 36);
  return e;
}

std::vector<BYTE> NatNewMappingRecord(DWORD id, DWORD protocol, DWORD private_address,
                                      WORD private_port, DWORD remote_address, WORD remote_port) {
  std::vector<BYTE> r = Record(kNatReportNewMapping, kNatNewMappingSize);
  PutLe32(&r[12], id);
  PutLe32(&r[16], protocol);
  PutBe32(&r[28], private_address);
  PutBe16(&r[32], private_port);
  PutBe32(&r[70], remote_address);
  PutBe16(&r[74], remote_port);
  return r;
}

std::vector<BYTE> NatMappingClosedRecord(DWORD id) {
  std::vector<BYTE> r = Record(kNatReportMappingClosed, kNatMappingClosedSize);
  PutLe32(&r[12], id);
  return r;
}

std::vector<BYTE> NatNeedsLineRecord(DWORD private_address, WORD private_port,
                                     DWORD destination, WORD destination_port) {
  std::vector<BYTE> r = Record(kNatReportNeedsLine, kNatNeedsLineSize);
  PutBe32(&r[12], private_address);
  PutBe32(&r[16], destination);
  PutBe16(&r[20], private_port);
  PutBe16(&r[22], destination_port);
  return r;
}

// ---- NatDriver ----

NatDriver::NatDriver() {
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0) return;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  if (::bind(socket_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::getsockname(socket_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    ::close(socket_);
    socket_ = -1;
    return;
  }
  source_port_ = ntohs(local.sin_port);
}

NatDriver::~NatDriver() {
  if (socket_ >= 0) ::close(socket_);
}

WORD NatDriver::HandshakePort() const {
  std::lock_guard<std::mutex> lock(mu_);
  return report_port_;
}

bool NatDriver::SendReport(const std::vector<BYTE>& datagram) {
  const WORD port = HandshakePort();
  if (port == 0 || socket_ < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  return ::sendto(socket_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof to) == static_cast<ssize_t>(datagram.size());
}

BOOL NatDriver::Dispatch(DWORD code, const void* in_data, DWORD in_size, void* out_data,
                         DWORD out_size, DWORD* returned) {
  const auto* in = static_cast<const BYTE*>(in_data);
  auto* out = static_cast<BYTE*>(out_data);
  auto fail = [](DWORD error) {
    SetLastError(error);
    return FALSE;
  };
  if (in == nullptr || in_size < 4 || Le32(in) != code) return fail(ERROR_INVALID_PARAMETER);
  DWORD needed = kNatResultOutSize;
  switch (code) {
    case IOCTL_TKNAT_REMOVE_MAPPING:
      if (in_size != kNatRemoveInSize) return fail(ERROR_INVALID_PARAMETER);
      needed = kNatRemoveOutSize;
      break;
    case IOCTL_TKNAT_HANDSHAKE:
      if (in_size != kNatHandshakeInSize) return fail(ERROR_INVALID_PARAMETER);
      needed = kNatHandshakeOutSize;
      break;
    case IOCTL_TKNAT_ENABLE_PROTOCOL:
    case IOCTL_TKNAT_DRIVER_OPTION:
      if (in_size != kNatRequestInSize) return fail(ERROR_INVALID_PARAMETER);
      break;
    case IOCTL_TKNAT_INTERFACE_TABLE:
      if (in_size < kNatTableHeadSize ||
          in_size != kNatTableHeadSize + kNatRouteEntrySize * Le16(in + 4)) {
        return fail(ERROR_INVALID_PARAMETER);
      }
      break;
    default:
      return fail(ERROR_INVALID_PARAMETER);
  }
  if (out == nullptr || out_size < needed) return fail(ERROR_INSUFFICIENT_BUFFER);
  std::memset(out, 0, needed);
  PutLe32(out, code);
  std::lock_guard<std::mutex> serial(request_mu_);
  DWORD result = 0;
  switch (code) {
    case IOCTL_TKNAT_REMOVE_MAPPING:
      result = OnRemoveMapping(Le32(in + 4));
      break;
    case IOCTL_TKNAT_HANDSHAKE: {
      NatHandshake handshake;
      handshake.internal_address = Be32(in + 4);
      handshake.report_port = Be16(in + 8);
      std::memcpy(handshake.physical_address.data(), in + 10, 6);
      {
        std::lock_guard<std::mutex> lock(mu_);
        report_port_ = handshake.report_port;
      }
      WORD major = 0, minor = 0;
      result = OnHandshake(handshake, major, minor);
      PutLe16(out + 8, major);
      PutLe16(out + 10, minor);
      break;
    }
    case IOCTL_TKNAT_ENABLE_PROTOCOL:
      result = OnEnableProtocol(Le32(in + 4) != 0, Le32(in + 8));
      break;
    case IOCTL_TKNAT_DRIVER_OPTION:
      result = OnDriverOption(Le32(in + 4), Le32(in + 8));
      break;
    case IOCTL_TKNAT_INTERFACE_TABLE: {
      std::vector<NatRouteEntry> entries;
      const WORD n = Le16(in + 4);
      for (WORD i = 0; i < n; ++i) {
        entries.push_back(DecodeNatRouteEntry(in + kNatTableHeadSize + kNatRouteEntrySize * i));
      }
      result = OnInterfaceTable(entries);
      break;
    }
  }
  PutLe32(out + 4, result);
  if (returned != nullptr) *returned = needed;
  return TRUE;
}

NatDriverKind ParseNatDriverKind(const std::string& name) {
  std::string folded;
  for (char c : name) folded += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (folded.empty() || folded == "none") return NatDriverKind::kNone;
  if (folded == "simulated") return NatDriverKind::kSimulated;
  if (folded == "nftables") return NatDriverKind::kNftables;
  return NatDriverKind::kUnknown;
}

HANDLE OpenNatDriver(const std::string& name) {
  std::shared_ptr<NatDriver> driver;
  DWORD error = ERROR_FILE_NOT_FOUND;
  switch (ParseNatDriverKind(name)) {
    case NatDriverKind::kSimulated:
      driver = OpenSimulatedNatDriver();
      break;
    case NatDriverKind::kNftables:
      driver = OpenNftablesNatDriver(&error);
      break;
    default:
      break;
  }
  if (!driver) {
    SetLastError(error);
    return INVALID_HANDLE_VALUE;
  }
  return RegisterHandle(std::make_shared<NatDriverObject>(std::move(driver)));
}

BOOL GetNatDriverReportSource(HANDLE handle, DWORD* address, WORD* port) {
  auto object = LookupHandleAs<NatDriverObject>(handle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (address != nullptr) *address = INADDR_LOOPBACK;
  if (port != nullptr) *port = object->driver().ReportSourcePort();
  return TRUE;
}

}  // namespace trovane::platform

BOOL DeviceIoControl(HANDLE device, DWORD code, void* in, DWORD in_size, void* out,
                     DWORD out_size, DWORD* returned, void* overlapped) {
  using namespace trovane::platform;
  if (overlapped != nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto object = LookupHandleAs<NatDriverObject>(device);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return object->driver().Dispatch(code, in, in_size, out, out_size, returned);
}
