// CSysInfo: what the engine knows of the gateway machine itself: the
// interface map that interface discovery builds at start-up, this
// computer's name, and the record the administration program is sent
// (operating-system version, product name and version).
#pragma once

#include <string>

#include "engine/interface.h"
#include "engine/product.h"
#include "foundation/lockable_containers.h"
#include "platform/os/os_version.h"
#include "platform/classlib/runtime_class.h"

// Discovery fills the map on the engine thread before any service starts;
// afterwards it is only read (services, sessions, the DHCP server). Readers
// still take its lock, which costs nothing uncontended and keeps a test or
// a later rebuild safe. The version fields are written once by the engine
// thread's start-up, before any administration session can read them.
class CSysInfo : public CObject {
  DECLARE_SERIAL(CSysInfo)

 public:
  CSysInfo() = default;
  CSysInfo(const CSysInfo&) = delete;
  CSysInfo& operator=(const CSysInfo&) = delete;
  // Deletes every interface of the map.
  ~CSysInfo();

  // Puts `interface` under its name, deleting one it replaces. Takes the
  // map's lock.
  void AddInterface(CInterface* interface);
  // Deletes every interface and empties the map. Takes the map's lock.
  void ClearInterfaces();

  // Interface name to CInterface, owned.
  CLockableMap Interfaces{RUNTIME_CLASS(CInterface)};
  // At most 15 characters.
  std::string ComputerName;

  // Whether the gateway answers for `name` itself, as its own: "TROVANE"
  // or the computer name, in any case, a trailing dot ignored. Any thread.
  BOOL IsOwnName(const std::string& name) const;

  // Fills the version fields from the operating system (start-up). When
  // the system cannot say, they keep their values.
  void GetOSVersion();
  // The version fields from what GetVersionExA reported: on the NT-class
  // platform its major and minor version, on the older ones the top two
  // bytes of the build number, which is where those kept them.
  void TakeOSVersion(const OSVERSIONINFOA& info);

  // The record for the administration program: the three version fields,
  // the eight reserved fields and the product name and version (the map
  // and the computer name are not part of it). Loading reads the same
  // order; a short image throws CArchiveException.
  void Serialize(CArchive& ar) override;

  UINT OSMajorVersion = 0;
  UINT OSMinorVersion = 0;
  UINT IsNT = 0;
  // Carried in the image for the administration program; the engine gives
  // them no meaning and sends them empty.
  std::string Reserved1;
  std::string Reserved2;
  BYTE Reserved3 = 0;
  UINT Reserved4 = 0;
  WORD Reserved5 = 0;
  UINT Reserved6 = 0;
  UINT Reserved7 = 0;
  UINT Reserved8 = 0;
  std::string ProductName = kProductName;
  std::string ProductVersion = kProductVersion;
};
