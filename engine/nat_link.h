// CNatLink: what the engine and the service families ask of the NAT
// controller, which lives above the engine (netservices/nat) and installs
// itself here when the composition root creates it. Until one is installed,
// and whenever its driver is closed, the answers are those of a gateway
// without NAT: no controller, the driver not open, nothing to refresh.
//
// Threads: any; each call takes the controller's own locks. The installed
// object lives as long as the process.
#pragma once

#include "platform/os/win_types.h"

class CService;

// Why the interface table is refreshed (RefreshInterfaces).
namespace nat_refresh {
inline constexpr int kTimer = 0;
inline constexpr int kDialUpAppeared = 1;
inline constexpr int kDialUpVanished = 2;
}  // namespace nat_refresh

class CNatLink {
 public:
  CNatLink() = default;
  CNatLink(const CNatLink&) = delete;
  CNatLink& operator=(const CNatLink&) = delete;
  virtual ~CNatLink() noexcept(false) = default;

  // The controller (the service of kind 17, which is not in the service
  // map), or nullptr without one.
  virtual CService* NatController() { return nullptr; }
  // Whether the NAT driver is open: the gateway then translates, so DHCP
  // offers it as router and gateway discovery answers NAT requests.
  virtual BOOL IsNatDriverOpen() { return FALSE; }
  // The interface table read again and pushed to the driver (reasons in
  // nat_refresh); nothing while the driver is closed. Any thread.
  virtual void RefreshInterfaces(int /*reason*/) {}
  // The engine's start-up, after the services: the controller opens the
  // driver its settings name and starts its thread. Engine thread.
  virtual void StartNatController() {}
  // The engine's shutdown, before the services: translation off, the
  // thread ended, the driver closed.
  virtual void ShutdownNatController() {}
};

// The installed controller, or a link that answers as a gateway without
// NAT. Never null.
CNatLink& NatLink();
// Installs `link` for the whole process (nullptr: none). The caller keeps
// ownership.
void SetNatLink(CNatLink* link);
