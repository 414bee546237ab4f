#include "engine/sys_info.h"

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
