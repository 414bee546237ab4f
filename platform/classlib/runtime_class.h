// Run-time classes: every class whose objects travel in archive images or are
// created by name carries one constant record (name, schema, factory, base).
// The records form the process's class registry, which archives consult to
// create the object an image names and to check that it is of the kind the
// reader expects.
//
// Declaring a class:
//   class CUser : public CFilterComponent {
//     DECLARE_SERIAL(CUser)        // creatable by name, kind-of tests
//     ...
//   };
//   IMPLEMENT_SERIAL(CUser, CFilterComponent, 1)   // in the .cpp: schema 1
// DECLARE_DYNAMIC / IMPLEMENT_DYNAMIC give the kind-of test only; such a class
// cannot be created by name, so archives refuse to load it.
//
// A class is in the registry only when its .cpp is linked into the program;
// code that must create a class by name from an image links that class in
// (its constructor or RUNTIME_CLASS referenced somewhere does it).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/os/win_types.h"

class CArchive;
class CObject;

// Schema of a class that archives cannot create.
inline constexpr UINT kNotSerializableSchema = 0xFFFF;

// One class's record. Records are constants made by the IMPLEMENT_ macros;
// they live for the whole process and may be read from any thread.
struct CRuntimeClass {
  const char* m_lpszClassName;
  UINT m_wSchema;
  CObject* (*m_pfnCreateObject)();  // nullptr: not creatable by name
  const CRuntimeClass* m_pBaseClass;

  // A new object of this class, owned by the caller; nullptr for a class that
  // cannot be created by name. Exceptions of the constructor pass through.
  std::unique_ptr<CObject> CreateObject() const;

  bool IsCreatable() const { return m_pfnCreateObject != nullptr; }

  // TRUE when this class is `base` or derives from it; FALSE for nullptr.
  BOOL IsDerivedFrom(const CRuntimeClass* base) const;
};

// The record of the class named `name`, compared exactly (case-sensitive), or
// nullptr when no linked class has that name. Any thread may call it.
const CRuntimeClass* FindRuntimeClass(const std::string& name);

// Every class of the registry, in the order the program entered them (the
// order of static initialisation). Any thread.
std::vector<const CRuntimeClass*> RegisteredRuntimeClasses();

// The root of every class that has a run-time class.
//
// Its destructor may throw: objects of the system close files and sockets as
// they go, and the containers that delete them go on with the next element
// when one fails (see the lockable containers). A class deriving from CObject
// and from another class with a non-throwing virtual destructor must
// therefore declare its own destructor noexcept(false).
class CObject {
 public:
  static const CRuntimeClass classCObject;

  CObject() = default;
  CObject(const CObject&) = delete;
  CObject& operator=(const CObject&) = delete;
  virtual ~CObject() noexcept(false) = default;

  virtual const CRuntimeClass* GetRuntimeClass() const;

  // Writes or reads the object's image; the base has none.
  virtual void Serialize(CArchive& ar);

  // TRUE when the object's class is `cls` or derives from it.
  BOOL IsKindOf(const CRuntimeClass* cls) const;

  // TRUE when archives can create the object's class by name.
  BOOL IsSerializable() const;
};

namespace trovane::platform {

// Enters a record into the class registry; made by IMPLEMENT_ macros during
// static initialisation. A second class of the same name is ignored: the
// first one linked keeps the name.
struct ClassRegistration {
  explicit ClassRegistration(const CRuntimeClass* cls);
};

}  // namespace trovane::platform

#define RUNTIME_CLASS(class_name) (&class_name::class##class_name)

#define DECLARE_DYNAMIC(class_name)             \
 public:                                        \
  static const CRuntimeClass class##class_name; \
  const CRuntimeClass* GetRuntimeClass() const override;

#define DECLARE_SERIAL(class_name) \
  DECLARE_DYNAMIC(class_name)      \
  static CObject* CreateObject();

#define TROVANE_IMPLEMENT_RUNTIMECLASS(class_name, base_name, schema, factory)                   \
  const CRuntimeClass class_name::class##class_name = {#class_name, schema, factory,             \
                                                       RUNTIME_CLASS(base_name)};                \
  const CRuntimeClass* class_name::GetRuntimeClass() const { return RUNTIME_CLASS(class_name); } \
  static const ::trovane::platform::ClassRegistration trovane_class_registration_##class_name(   \
      RUNTIME_CLASS(class_name));

#define IMPLEMENT_DYNAMIC(class_name, base_name) \
  TROVANE_IMPLEMENT_RUNTIMECLASS(class_name, base_name, kNotSerializableSchema, nullptr)

#define IMPLEMENT_SERIAL(class_name, base_name, schema)          \
  CObject* class_name::CreateObject() { return new class_name; } \
  TROVANE_IMPLEMENT_RUNTIMECLASS(class_name, base_name, schema, &class_name::CreateObject)
