// CTKNatMappingSession: one connection that the NAT driver translates, as a
// session of the gateway: administrators see it, it counts against its
// client machine, it is logged and tested against the NAT controller's
// access right like any proxied session, and ending it makes the driver
// drop the translation. It has no thread and no sockets: the driver moves
// the bytes, so its byte counters stay 0 and it never times out.
//
// Ownership and threads: made on the controller's thread and held by
// std::shared_ptr, by the controller's mapping table and by its client
// machine. It is ended from the controller's thread (the driver's report),
// the engine thread (its machine deleted, its user's time over) or an
// administration thread; only the first Terminate acts (CSession), and its
// OnTerminate runs under its machine's lock, which is why it takes the
// controller's table lock only after that one.
#pragma once

#include <atomic>
#include <string>

#include "engine/session.h"

class CTKNatController;

class CTKNatMappingSession : public CSession {
  DECLARE_DYNAMIC(CTKNatMappingSession)

 public:
  // A session of `controller`'s (nullptr: a temporary one that no table
  // holds, as for a dial on demand).
  explicit CTKNatMappingSession(CTKNatController* controller = nullptr);

  // The client's address and port, the remote end, the protocol and the
  // mapping id from a kind-1 record of at least kNatNewMappingSize bytes,
  // the remote end's name from the name cache, and the description.
  void SetFromDriverRecord(const BYTE* record);
  // Sets the remote end (name from the name cache, else dotted) and the
  // description that fits the protocol.
  void SetRemote(DWORD protocol, DWORD address, DWORD port);

  void Start() override {}
  // Out of the controller's table; the driver drops the mapping unless it
  // reported the end itself or a newer mapping took the id; then the
  // session's own end lines and history record.
  void OnTerminate(DWORD code) override;
  BOOL IsTimeoutEnabled() override { return FALSE; }
  BOOL UsesLocalAddress(DWORD) override { return FALSE; }
  void GetVariable(int id, CTKDataObject& value) override;

  // The driver reported the mapping's end: it is not asked to drop it.
  std::atomic<bool> DriverClosed{false};
  // A newer mapping took this one's id: neither the driver's mapping nor
  // the table's entry is this session's any more.
  std::atomic<bool> Replaced{false};

  DWORD MappingId = 0;
  DWORD Protocol = 0;
  std::string RemoteName;
  DWORD RemoteAddress = 0;  // host order
  DWORD RemotePort = 0;

 private:
  CTKNatController* controller_;
};
