#include "platform/classlib/runtime_class.h"

#include <cstring>
#include <mutex>
#include <vector>

namespace trovane::platform {
namespace {

struct ClassRegistry {
  std::mutex mu;
  std::vector<const CRuntimeClass*> classes;
};

// Built on first use, so that registrations made during static
// initialisation of other files never meet an unconstructed registry.
ClassRegistry& Registry() {
  static ClassRegistry* registry = new ClassRegistry;
  return *registry;
}

}  // namespace

ClassRegistration::ClassRegistration(const CRuntimeClass* cls) {
  ClassRegistry& r = Registry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (const CRuntimeClass* known : r.classes) {
    if (std::strcmp(known->m_lpszClassName, cls->m_lpszClassName) == 0) return;
  }
  r.classes.push_back(cls);
}

}  // namespace trovane::platform

const CRuntimeClass CObject::classCObject = {"CObject", kNotSerializableSchema, nullptr, nullptr};
static const trovane::platform::ClassRegistration trovane_class_registration_CObject(
    &CObject::classCObject);

std::unique_ptr<CObject> CRuntimeClass::CreateObject() const {
  if (m_pfnCreateObject == nullptr) return nullptr;
  return std::unique_ptr<CObject>(m_pfnCreateObject());
}

BOOL CRuntimeClass::IsDerivedFrom(const CRuntimeClass* base) const {
  if (base == nullptr) return FALSE;
  for (const CRuntimeClass* c = this; c != nullptr; c = c->m_pBaseClass) {
    if (c == base) return TRUE;
  }
  return FALSE;
}

const CRuntimeClass* FindRuntimeClass(const std::string& name) {
  auto& r = trovane::platform::Registry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (const CRuntimeClass* cls : r.classes) {
    if (name == cls->m_lpszClassName) return cls;
  }
  return nullptr;
}

std::vector<const CRuntimeClass*> RegisteredRuntimeClasses() {
  auto& r = trovane::platform::Registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.classes;
}

const CRuntimeClass* CObject::GetRuntimeClass() const { return &classCObject; }

void CObject::Serialize(CArchive&) {}

BOOL CObject::IsKindOf(const CRuntimeClass* cls) const {
  return GetRuntimeClass()->IsDerivedFrom(cls);
}

BOOL CObject::IsSerializable() const { return GetRuntimeClass()->IsCreatable() ? TRUE : FALSE; }
