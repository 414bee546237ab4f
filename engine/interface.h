// CInterface and CBinding: where the gateway listens and from which local
// address it connects out. An interface is one usable network interface of
// the gateway machine (a LAN address, a dial-up phonebook entry or the
// loopback address); a binding is one listening endpoint of a service, with
// its own listening socket, the interface it listens on and that socket's
// state.
//
// Both are plain values owned by one table each (the engine's interface
// map, a service's bindings map or interface list, a session's outgoing
// interface); the lock of that table guards them.
#pragma once

#include <memory>
#include <string>

#include "foundation/x1_socket.h"
#include "platform/classlib/runtime_class.h"
#include "platform/os/win_types.h"

class CInterface : public CObject {
  DECLARE_SERIAL(CInterface)

 public:
  static constexpr int kLan = 1;
  static constexpr int kDialUp = 2;
  static constexpr int kLoopback = 4;

  // Type 1, empty name, address 0, both flags 0.
  CInterface() = default;
  // The given type and name, address 0, flags 0.
  CInterface(int type, std::string name);

  // Refreshes the cached Address by type and returns it: type 1 the name as
  // a dotted address (255.255.255.255 for a name that is not one), type 2
  // the address of that phonebook entry's connection while it is up (the
  // cached value otherwise), type 4 127.0.0.1, any other type the cached
  // value.
  DWORD GetAddress();
  // Types 1 and 4 always; type 2 while its connection is up (refreshing the
  // address as GetAddress does); any other type FALSE.
  BOOL IsAvailable();
  // Type, address, name and both flags.
  void CopyFrom(const CInterface& other);

  // InterfaceType, InterfaceName, Address, IsAdapter, IsExternal.
  void Serialize(CArchive& ar) override;
  // "InterfaceType", "InterfaceName" and "InterfaceIP" (the address in
  // dotted form); the flags are never stored, since only discovery sets
  // them.
  virtual void SaveToRegistry(const std::string& section);
  // The three values (defaults 1, "", ""); the flags are left as they are.
  virtual void LoadFromRegistry(const std::string& section);

  int InterfaceType = kLan;
  std::string InterfaceName;
  DWORD Address = 0;  // host order
  BOOL IsAdapter = FALSE;
  BOOL IsExternal = FALSE;
};

// How the dialer answers for a dial-up interface: TRUE with the local
// address of the phonebook entry's connection while it is up, FALSE while
// it is down. Installed by the dialer; without one every dial-up line is
// down. Called on any thread.
using DialUpAddressSource = BOOL (*)(const std::string& entry, DWORD& address);
// Installs the source for the whole process (nullptr: none).
void SetDialUpAddressSource(DialUpAddressSource source);

// Belongs to its service's bindings map; its socket is a callback socket of
// the service (TCP) or reports to the service's thread (UDP).
class CBinding : public CObject {
  DECLARE_SERIAL(CBinding)

 public:
  static constexpr int kListening = 0;
  static constexpr int kToBeStarted = 1;
  static constexpr int kFailed = 2;

  CBinding() = default;
  // A binding for the interface of that type and name, state 1.
  CBinding(int type, std::string name);
  // Closes the socket when it is open.
  ~CBinding() override;

  // State, then the interface's image; the socket is not part of it.
  void Serialize(CArchive& ar) override;
  // The interface's values, and "Chosen" (1) for a binding the gateway
  // chose itself; the state is not stored, so a loaded binding always
  // starts in state 1.
  virtual void SaveToRegistry(const std::string& section);
  virtual void LoadFromRegistry(const std::string& section);

  // The listening socket; never null. Each listen makes a fresh object and
  // retires the old one (see CService::Listen), so that an accept callback
  // still using the old object on the window's thread never sees it change.
  std::unique_ptr<X1Socket> Socket = std::make_unique<X1Socket>();
  int State = kToBeStarted;
  CInterface Interface;
  // Made by the gateway's own choice of interfaces (every suitable internal
  // one), not named by an administrator: such a binding follows the
  // interfaces and goes when its interface turns external. Stored as
  // "Chosen" = 1 beside the interface's values; a binding without it (every
  // binding of a store written before the gateway told the two apart, and
  // every one an administrator adds) is the administrator's and stays.
  // Not part of the archive image, whose layout the administration program
  // shares: an image read into an existing binding keeps its mark.
  BOOL Chosen = FALSE;
};
