// The archive reader with the images of every class that archives create
// by name. The first byte of an input picks a class (in the order of their
// names) whose Serialize reads the rest as its image, as a settings image
// from the administration program is read into an existing object; a byte
// past the last class reads the rest as dynamic objects, class names and
// all, as the remote command that adds a service reads its image (a service
// of any kind, with everything nested in it; nested objects are read with
// the element classes their owners give). What loads is stored
// again, so the writers see every state a reader can leave behind.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/service.h"
#include "foundation/lockable_containers.h"
#include "foundation/tk_data_object.h"
#include "fuzz/fuzz_support.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/mem_file.h"
#include "platform/classlib/runtime_class.h"
#include "platform/os/exception.h"

namespace {

// Classes whose objects are whole engines or threads of their own: their
// construction starts what a parser test must not (the engine's tables and
// its timer, a thread with a message loop), and their images are the sums of
// the other classes' images, which are fuzzed one by one.
const char* const kNotFuzzed[] = {"CTrovaneEngine"};

std::vector<const CRuntimeClass*> FuzzedClasses() {
  std::vector<const CRuntimeClass*> classes;
  for (const CRuntimeClass* cls : RegisteredRuntimeClasses()) {
    if (!cls->IsCreatable()) continue;
    if (std::any_of(std::begin(kNotFuzzed), std::end(kNotFuzzed), [cls](const char* name) {
          return std::strcmp(name, cls->m_lpszClassName) == 0;
        })) {
      continue;
    }
    classes.push_back(cls);
  }
  std::sort(classes.begin(), classes.end(), [](const CRuntimeClass* a, const CRuntimeClass* b) {
    return std::strcmp(a->m_lpszClassName, b->m_lpszClassName) < 0;
  });
  return classes;
}

const std::vector<const CRuntimeClass*>& Classes() {
  static const auto* classes = new std::vector<const CRuntimeClass*>(FuzzedClasses());
  return *classes;
}

void Store(CObject& object) {
  CMemFile file;
  CArchive ar(&file, CArchive::store);
  object.Serialize(ar);
  ar.Close();
}

void Delete(std::unique_ptr<CObject>& object);

// The plain containers hold their elements for an owner, which deletes
// them (their destructors delete nothing): here the target is that owner.
// A class derived from one deletes its own elements.
template <class Container>
void DeleteElements(Container& container) {
  for (auto& element : container) {
    std::unique_ptr<CObject> owned(element);
    Delete(owned);
  }
  container.RemoveAll();
}

template <class Container>
void DeleteMapElements(Container& container) {
  for (auto& [key, element] : container) {
    std::unique_ptr<CObject> owned(element);
    Delete(owned);
  }
  container.RemoveAll();
}

// Deleting an object may throw (see CObject); a fault there is not what
// this target looks for, and the object is gone either way.
void Delete(std::unique_ptr<CObject>& object) {
  if (!object) return;
  const CRuntimeClass* cls = object->GetRuntimeClass();
  if (cls == RUNTIME_CLASS(CLockableArray)) DeleteElements(static_cast<CLockableArray&>(*object));
  if (cls == RUNTIME_CLASS(CLockableList)) DeleteElements(static_cast<CLockableList&>(*object));
  if (cls == RUNTIME_CLASS(CLockableMap)) DeleteMapElements(static_cast<CLockableMap&>(*object));
  if (cls == RUNTIME_CLASS(CLockableDWORDMap)) {
    DeleteMapElements(static_cast<CLockableDWORDMap&>(*object));
  }
  try {
    object.reset();
  } catch (...) {
  }
}

// A new object of `cls`. The plain containers are made as their owners in
// the system make them, with an element class (here a leaf class): one
// made by name would take any element, containers among them, which no
// image the system reads can give it, and which this target, as their
// owner, could not free after a failed load inside such a nested one.
std::unique_ptr<CObject> NewObject(const CRuntimeClass* cls) {
  const CRuntimeClass* leaf = RUNTIME_CLASS(CTKDataObject);
  if (cls == RUNTIME_CLASS(CLockableArray)) return std::make_unique<CLockableArray>(leaf);
  if (cls == RUNTIME_CLASS(CLockableList)) return std::make_unique<CLockableList>(leaf);
  if (cls == RUNTIME_CLASS(CLockableMap)) return std::make_unique<CLockableMap>(leaf);
  if (cls == RUNTIME_CLASS(CLockableDWORDMap)) return std::make_unique<CLockableDWORDMap>(leaf);
  return cls->CreateObject();
}

void LoadImage(const CRuntimeClass* cls, const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<CObject> object = NewObject(cls);
  if (!object) return;
  bool loaded = false;
  try {
    CMemFile file(data, size);
    CArchive ar(&file, CArchive::load);
    object->Serialize(ar);
    ar.Close();
    loaded = true;
  } catch (const CException&) {
  }
  if (loaded) {
    try {
      Store(*object);
    } catch (const CException&) {
    }
  }
  Delete(object);
}

void LoadObjects(const std::uint8_t* data, std::size_t size) {
  std::vector<std::unique_ptr<CObject>> owned;
  try {
    CMemFile file(data, size);
    CArchive ar(&file, CArchive::load);
    while (ar.BytesRemaining() > 0) {
      std::unique_ptr<CObject> object = ar.ReadNewObject(RUNTIME_CLASS(CService));
      if (!object) continue;
      owned.push_back(std::move(object));
    }
    ar.Close();
  } catch (const CException&) {
  }
  for (auto& object : owned) {
    try {
      Store(*object);
    } catch (const CException&) {
    }
    Delete(object);
  }
}

// Seeds: each class's own image of a new object, and all of them as
// dynamic objects in one archive.
void WriteSeeds() {
  const auto& classes = Classes();
  CMemFile all;
  CArchive all_ar(&all, CArchive::store);
  for (std::size_t i = 0; i < classes.size(); ++i) {
    std::unique_ptr<CObject> object = classes[i]->CreateObject();
    CMemFile file;
    CArchive ar(&file, CArchive::store);
    object->Serialize(ar);
    ar.Close();
    const std::vector<BYTE> image = file.Detach();
    std::string seed(1, static_cast<char>(i));
    seed.append(image.begin(), image.end());
    trovane::fuzz::WriteSeed(classes[i]->m_lpszClassName, seed);
    if (object->IsKindOf(RUNTIME_CLASS(CService))) all_ar.WriteObject(object.get());
    Delete(object);
  }
  all_ar.Close();
  const std::vector<BYTE> image = all.Detach();
  std::string seed(1, static_cast<char>(0xFF));
  seed.append(image.begin(), image.end());
  trovane::fuzz::WriteSeed("services", seed);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  trovane::fuzz::StartInPrivateHome(WriteSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& classes = Classes();
  const std::size_t pick = data[0];
  if (pick < classes.size()) {
    LoadImage(classes[pick], data + 1, size - 1);
  } else {
    LoadObjects(data + 1, size - 1);
  }
  return 0;
}
