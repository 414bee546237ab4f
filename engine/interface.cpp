#include "engine/interface.h"

#include <atomic>

#include "foundation/ipv4_address.h"
#include "foundation/registry_helpers.h"
#include "platform/classlib/archive.h"

IMPLEMENT_SERIAL(CInterface, CObject, 1)
IMPLEMENT_SERIAL(CBinding, CObject, 1)

namespace {

std::atomic<DialUpAddressSource> g_dial_up_source{nullptr};

constexpr DWORD kLoopbackAddress = 0x7F000001;

}  // namespace

void SetDialUpAddressSource(DialUpAddressSource source) { g_dial_up_source.store(source); }

CInterface::CInterface(int type, std::string name)
    : InterfaceType(type), InterfaceName(std::move(name)) {}

DWORD CInterface::GetAddress() {
  switch (InterfaceType) {
    case kLan:
      Address = ParseDottedQuad(InterfaceName.c_str());
      break;
    case kDialUp:
      if (DialUpAddressSource source = g_dial_up_source.load()) {
        DWORD address = 0;
        if (source(InterfaceName, address)) Address = address;
      }
      break;
    case kLoopback:
      Address = kLoopbackAddress;
      break;
    default:
      break;
  }
  return Address;
}

BOOL CInterface::IsAvailable() {
  switch (InterfaceType) {
    case kLan:
    case kLoopback:
      return TRUE;
    case kDialUp: {
      DialUpAddressSource source = g_dial_up_source.load();
      DWORD address = 0;
      if (source == nullptr || !source(InterfaceName, address)) return FALSE;
      Address = address;
      return TRUE;
    }
    default:
      return FALSE;
  }
}

void CInterface::CopyFrom(const CInterface& other) {
  InterfaceType = other.InterfaceType;
  Address = other.Address;
  InterfaceName = other.InterfaceName;
  IsAdapter = other.IsAdapter;
  IsExternal = other.IsExternal;
}

void CInterface::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar << InterfaceType << InterfaceName << static_cast<UINT>(Address) << IsAdapter << IsExternal;
  } else {
    UINT address = 0;
    ar >> InterfaceType >> InterfaceName >> address >> IsAdapter >> IsExternal;
    Address = address;
  }
}

void CInterface::SaveToRegistry(const std::string& section) {
  WriteRegInt(section.c_str(), "InterfaceType", InterfaceType);
  WriteRegString(section.c_str(), "InterfaceName", InterfaceName.c_str());
  WriteRegString(section.c_str(), "InterfaceIP", FormatDottedQuad(Address).c_str());
}

void CInterface::LoadFromRegistry(const std::string& section) {
  InterfaceType = GetRegInt(section.c_str(), "InterfaceType", kLan);
  InterfaceName = GetRegString(section.c_str(), "InterfaceName", "");
  Address = ParseDottedQuad(GetRegString(section.c_str(), "InterfaceIP", "").c_str());
}

CBinding::CBinding(int type, std::string name) : Interface(type, std::move(name)) {}

CBinding::~CBinding() = default;  // the socket closes itself

void CBinding::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar << State;
  } else {
    ar >> State;
  }
  Interface.Serialize(ar);
}

void CBinding::SaveToRegistry(const std::string& section) {
  Interface.SaveToRegistry(section);
  // Written only when set: an older engine reads the section as before.
  if (Chosen) WriteRegInt(section.c_str(), "Chosen", 1);
}

void CBinding::LoadFromRegistry(const std::string& section) {
  Interface.LoadFromRegistry(section);
  Chosen = GetRegInt(section.c_str(), "Chosen", 0) != 0 ? TRUE : FALSE;
}
