#include "platform/classlib/collections.h"

#include <algorithm>
#include <stdexcept>

#include "platform/classlib/archive.h"

IMPLEMENT_DYNAMIC(CObArray, CObject)
IMPLEMENT_DYNAMIC(CObList, CObject)
IMPLEMENT_DYNAMIC(CMapStringToOb, CObject)
IMPLEMENT_DYNAMIC(CMapDWORDToOb, CObject)
IMPLEMENT_DYNAMIC(CMapStringToString, CObject)

// ---- CObArray ---------------------------------------------------------------

std::size_t CObArray::Index(INT_PTR index) {
  if (index < 0) throw std::out_of_range("CObArray index");
  return static_cast<std::size_t>(index);
}

void CObArray::SetSize(INT_PTR size) { items_.resize(Index(size), nullptr); }

INT_PTR CObArray::Add(CObject* object) {
  items_.push_back(object);
  return GetUpperBound();
}

void CObArray::InsertAt(INT_PTR index, CObject* object) {
  std::size_t i = Index(index);
  if (i > items_.size()) items_.resize(i, nullptr);
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(i), object);
}

void CObArray::RemoveAt(INT_PTR index, INT_PTR count) {
  std::size_t first = Index(index);
  std::size_t n = Index(count);
  if (first > items_.size() || n > items_.size() - first) throw std::out_of_range("CObArray index");
  auto begin = items_.begin() + static_cast<std::ptrdiff_t>(first);
  items_.erase(begin, begin + static_cast<std::ptrdiff_t>(n));
}

void CObArray::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar.WriteCount(static_cast<DWORD>(items_.size()));
    for (CObject* object : items_) ar.WriteObject(object);
    return;
  }
  DWORD count = ar.ReadCount();
  // Every element takes at least its two-byte tag.
  ar.EnsureRemaining(2ULL * count);
  items_.assign(count, nullptr);
  for (CObject*& slot : items_) slot = ar.ReadNewObject(element_class_).release();
}

// ---- CObList ----------------------------------------------------------------

CObject* CObList::RemoveHead() {
  if (items_.empty()) return nullptr;
  CObject* object = items_.front();
  items_.pop_front();
  return object;
}

CObject* CObList::RemoveTail() {
  if (items_.empty()) return nullptr;
  CObject* object = items_.back();
  items_.pop_back();
  return object;
}

CObList::iterator CObList::Find(const CObject* object) {
  return std::find(items_.begin(), items_.end(), object);
}

void CObList::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar.WriteCount(static_cast<DWORD>(items_.size()));
    for (CObject* object : items_) ar.WriteObject(object);
    return;
  }
  DWORD count = ar.ReadCount();
  ar.EnsureRemaining(2ULL * count);
  for (DWORD i = 0; i < count; ++i) {
    std::unique_ptr<CObject> object = ar.ReadNewObject(element_class_);
    if (!object) ar.Fail(CArchiveException::badClass);
    AddTail(object.release());
  }
}

// ---- CMapStringToString -----------------------------------------------------

void CMapStringToString::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar.WriteCount(static_cast<DWORD>(GetCount()));
    for (const auto& [key, value] : *this) ar << key << value;
    return;
  }
  DWORD count = ar.ReadCount();
  // A key and a value take a length byte each at least.
  ar.EnsureRemaining(2ULL * count);
  for (DWORD i = 0; i < count; ++i) {
    std::string key;
    std::string value;
    ar >> key >> value;
    SetAt(key, value);
  }
}
