#include "engine/sys_info.h"

#include "platform/classlib/archive.h"
#include "platform/classlib/text.h"

IMPLEMENT_SERIAL(CSysInfo, CObject, 1)

BOOL CSysInfo::IsOwnName(const std::string& name) const {
  std::string bare = name;
  if (!bare.empty() && bare.back() == '.') bare.pop_back();
  if (bare.empty()) return FALSE;
  if (cstr::EqualsNoCase(bare, "TROVANE")) return TRUE;
  return !ComputerName.empty() && cstr::EqualsNoCase(bare, ComputerName) ? TRUE : FALSE;
}

CSysInfo::~CSysInfo() {
  try {
    ClearInterfaces();
  } catch (...) {
  }
}

void CSysInfo::AddInterface(CInterface* interface) {
  CScopedLock lock(Interfaces);
  CObject* old = nullptr;
  if (Interfaces.Lookup(interface->InterfaceName, old) && old != interface) DeleteElement(old);
  Interfaces.SetAt(interface->InterfaceName, interface);
}

void CSysInfo::ClearInterfaces() {
  CScopedLock lock(Interfaces);
  for (auto& [name, object] : Interfaces) DeleteElement(object);
  Interfaces.RemoveAll();
}

void CSysInfo::GetOSVersion() {
  OSVERSIONINFOA info{};
  info.dwOSVersionInfoSize = sizeof(info);
  if (GetVersionExA(&info)) TakeOSVersion(info);
}

void CSysInfo::TakeOSVersion(const OSVERSIONINFOA& info) {
  IsNT = info.dwPlatformId == VER_PLATFORM_WIN32_NT ? 1 : 0;
  if (IsNT) {
    OSMajorVersion = info.dwMajorVersion;
    OSMinorVersion = info.dwMinorVersion;
  } else {
    OSMajorVersion = (info.dwBuildNumber >> 24) & 0xFF;
    OSMinorVersion = (info.dwBuildNumber >> 16) & 0xFF;
  }
}

void CSysInfo::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar << OSMajorVersion << OSMinorVersion << IsNT << Reserved1 << Reserved2 << Reserved3
       << Reserved4 << Reserved5 << Reserved6 << Reserved7 << Reserved8 << ProductName
       << ProductVersion;
  } else {
    ar >> OSMajorVersion >> OSMinorVersion >> IsNT >> Reserved1 >> Reserved2 >> Reserved3 >>
        Reserved4 >> Reserved5 >> Reserved6 >> Reserved7 >> Reserved8 >> ProductName >>
        ProductVersion;
  }
}
