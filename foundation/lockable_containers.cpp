#include "foundation/lockable_containers.h"

#include <new>
#include <set>
#include <string>
#include <vector>

#include "platform/os/handles.h"
#include "platform/os/sync.h"

IMPLEMENT_SERIAL(CLockableArray, CObArray, 1)
IMPLEMENT_SERIAL(CLockableList, CObList, 1)
IMPLEMENT_SERIAL(CLockableMap, CMapStringToOb, 1)
IMPLEMENT_SERIAL(CLockableDWORDMap, CMapDWORDToOb, 1)
IMPLEMENT_SERIAL(CLockableStringMap, CMapStringToString, 1)

namespace {

// The class an entry's name asks for, refused unless it can be created and
// is of the map's element kind.
const CRuntimeClass* ElementClassNamed(CArchive& ar, const std::string& name,
                                       const CRuntimeClass* element_class) {
  const CRuntimeClass* cls = FindRuntimeClass(name);
  if (cls == nullptr || !cls->IsCreatable() || !cls->IsDerivedFrom(element_class)) {
    ar.Fail(CArchiveException::badClass);
  }
  return cls;
}

// The class name an element is stored under; an element that no reader
// could create is refused rather than written.
std::string StoredClassName(CArchive& ar, const CObject* object) {
  const CRuntimeClass* cls = object->GetRuntimeClass();
  if (!cls->IsCreatable()) ar.Fail(CArchiveException::badClass);
  return cls->m_lpszClassName;
}

// Entries with an object; a null entry has nothing an image could carry.
template <class Map>
DWORD CountObjects(const Map& map) {
  DWORD n = 0;
  for (const auto& entry : map) n += entry.second != nullptr ? 1 : 0;
  return n;
}

void ReadElementImage(CArchive& ar, CObject* object) {
  CArchive::NestedLoad nested(ar);
  object->Serialize(ar);
}

}  // namespace

void DeleteElement(CObject* object) noexcept {
  try {
    delete object;
  } catch (...) {
    // The element is gone either way; its owner table goes on.
  }
}

// ---- CLockableBase ------------------------------------------------------------

CLockableBase::CLockableBase() = default;

CLockableBase::~CLockableBase() = default;

BOOL CLockableBase::Lock(DWORD /*timeout_ms*/) {
  mutex_.Lock();
  return TRUE;
}

BOOL CLockableBase::Unlock() { return mutex_.Unlock() ? TRUE : FALSE; }

// ---- CLockableList ------------------------------------------------------------

void CLockableList::AddTail(CObject* object) {
  CScopedLock lock(*this);
  CObList::AddTail(object);
}

void CLockableList::Serialize(CArchive& ar) {
  CScopedLock lock(*this);
  if (ar.IsLoading()) {
    for (CObject* object : *this) DeleteElement(object);
    RemoveAll();
  }
  try {
    CObList::Serialize(ar);
  } catch (const CArchiveException&) {
    // Recorded in the archive, which refuses every later read or write.
  }
}

// ---- CLockableMap -------------------------------------------------------------

void CLockableMap::Serialize(CArchive& ar) {
  CScopedLock lock(*this);
  if (ar.IsStoring()) {
    ar << CountObjects(*this);
    for (const auto& [key, object] : *this) {
      if (object == nullptr) continue;
      ar << key << StoredClassName(ar, object);
      object->Serialize(ar);
    }
    return;
  }

  DWORD count = 0;
  ar >> count;
  // Each entry takes at least the length bytes of its key and class name.
  ar.EnsureRemaining(2ULL * count);
  std::set<std::string> loaded;
  for (DWORD i = 0; i < count; ++i) {
    std::string key;
    std::string class_name;
    ar >> key >> class_name;
    loaded.insert(key);
    CObject* existing = nullptr;
    if (Lookup(key, existing) && existing != nullptr) {
      // Reading another class's image into the object would read it out of
      // step and leave the object half overwritten.
      if (class_name != existing->GetRuntimeClass()->m_lpszClassName) {
        ar.Fail(CArchiveException::badClass);
      }
      ReadElementImage(ar, existing);
      continue;
    }
    const CRuntimeClass* cls = ElementClassNamed(ar, class_name, GetElementClass());
    CObject* object = cls->CreateObject().release();
    SetAt(key, object);
    ReadElementImage(ar, object);
  }

  std::vector<std::string> gone;
  for (const auto& entry : *this) {
    if (loaded.count(entry.first) == 0) gone.push_back(entry.first);
  }
  for (const std::string& key : gone) {
    CObject* object = nullptr;
    Lookup(key, object);
    RemoveKey(key);
    DeleteElement(object);
  }
}

// ---- CLockableDWORDMap --------------------------------------------------------

void CLockableDWORDMap::DeleteAll() {
  for (auto& entry : *this) DeleteElement(entry.second);
  RemoveAll();
}

void CLockableDWORDMap::Serialize(CArchive& ar) {
  CScopedLock lock(*this);
  try {
    if (ar.IsStoring()) {
      ar << CountObjects(*this);
      for (const auto& [key, object] : *this) {
        if (object == nullptr) continue;
        ar << key << StoredClassName(ar, object);
        object->Serialize(ar);
      }
      return;
    }
    DeleteAll();
    DWORD count = 0;
    ar >> count;
    // A key and the class name's length byte at least.
    ar.EnsureRemaining(5ULL * count);
    for (DWORD i = 0; i < count; ++i) {
      DWORD key = 0;
      std::string class_name;
      ar >> key >> class_name;
      const CRuntimeClass* cls = ElementClassNamed(ar, class_name, GetElementClass());
      CObject* object = cls->CreateObject().release();
      CObject* earlier = nullptr;
      // A key named twice: the later entry wins and the earlier object goes.
      if (Lookup(key, earlier)) DeleteElement(earlier);
      SetAt(key, object);
      ReadElementImage(ar, object);
    }
  } catch (const CArchiveException&) {
    // Recorded in the archive, which refuses every later read or write.
  }
}

// ---- CLockableStringMap -------------------------------------------------------

void CLockableStringMap::Serialize(CArchive& ar) {
  CScopedLock lock(*this);
  if (ar.IsLoading()) RemoveAll();
  try {
    CMapStringToString::Serialize(ar);
  } catch (const CArchiveException&) {
    // Recorded in the archive, which refuses every later read or write.
  }
}
