// The class library's collections: an array and a list of object pointers,
// maps from strings and from DWORDs to object pointers, and a map from
// strings to strings.
//
// The object collections hold pointers and never delete what they hold:
// removing an element (RemoveAt, RemoveKey, RemoveAll) hands it back to the
// caller, who deletes it when it was the owner. Whether a collection owns its
// elements is its user's rule (the same map type serves as an owning table
// and as a second index over objects another table owns); the lockable
// containers built on these document which of their operations delete.
//
// Each collection may be given the class of the objects it holds; loading an
// image creates only objects of that class or derived ones (CObject: any).
//
// Nothing here is locked: a collection belongs to one thread, or its user
// locks around every use (see the lockable containers).
#pragma once

#include <list>
#include <map>
#include <string>
#include <vector>

#include "platform/classlib/runtime_class.h"
#include "platform/os/win_types.h"

class CObArray : public CObject {
  DECLARE_DYNAMIC(CObArray)

 public:
  using iterator = std::vector<CObject*>::iterator;
  using const_iterator = std::vector<CObject*>::const_iterator;

  explicit CObArray(const CRuntimeClass* element_class = RUNTIME_CLASS(CObject))
      : element_class_(element_class) {}

  INT_PTR GetSize() const { return static_cast<INT_PTR>(items_.size()); }
  INT_PTR GetCount() const { return GetSize(); }
  INT_PTR GetUpperBound() const { return GetSize() - 1; }
  BOOL IsEmpty() const { return items_.empty(); }
  // New positions hold nullptr; positions cut off are dropped, not deleted.
  void SetSize(INT_PTR size);

  // Index out of range throws std::out_of_range.
  CObject* GetAt(INT_PTR index) const { return items_.at(Index(index)); }
  void SetAt(INT_PTR index, CObject* object) { items_.at(Index(index)) = object; }
  CObject*& ElementAt(INT_PTR index) { return items_.at(Index(index)); }
  CObject*& operator[](INT_PTR index) { return ElementAt(index); }
  CObject* operator[](INT_PTR index) const { return GetAt(index); }

  // Appends and returns the new element's index.
  INT_PTR Add(CObject* object);
  void InsertAt(INT_PTR index, CObject* object);
  void RemoveAt(INT_PTR index, INT_PTR count = 1);
  void RemoveAll() { items_.clear(); }

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  // Storing: the count, then each element as a dynamic object (nullptr as
  // "no object"). Loading: the array takes the count's size and is filled
  // with new objects; the elements it held are dropped, not deleted (callers
  // empty it first). When loading fails, the positions not yet read hold
  // nullptr.
  void Serialize(CArchive& ar) override;

  const CRuntimeClass* GetElementClass() const { return element_class_; }

 private:
  static std::size_t Index(INT_PTR index);

  const CRuntimeClass* element_class_;
  std::vector<CObject*> items_;
};

class CObList : public CObject {
  DECLARE_DYNAMIC(CObList)

 public:
  using iterator = std::list<CObject*>::iterator;
  using const_iterator = std::list<CObject*>::const_iterator;

  explicit CObList(const CRuntimeClass* element_class = RUNTIME_CLASS(CObject))
      : element_class_(element_class) {}

  INT_PTR GetCount() const { return static_cast<INT_PTR>(items_.size()); }
  INT_PTR GetSize() const { return GetCount(); }
  BOOL IsEmpty() const { return items_.empty(); }

  void AddHead(CObject* object) { items_.push_front(object); }
  void AddTail(CObject* object) { items_.push_back(object); }
  // nullptr when the list is empty.
  CObject* GetHead() const { return items_.empty() ? nullptr : items_.front(); }
  CObject* GetTail() const { return items_.empty() ? nullptr : items_.back(); }
  // Remove and return the first or last element; nullptr when empty.
  CObject* RemoveHead();
  CObject* RemoveTail();
  void RemoveAll() { items_.clear(); }

  // The first position holding `object`, or end().
  iterator Find(const CObject* object);
  // Removes the element at `position` and returns the position after it.
  iterator RemoveAt(iterator position) { return items_.erase(position); }

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  // Storing: the count, then each element as a dynamic object. Loading
  // appends the count's new objects; "no object" is refused (badClass), as a
  // list never holds nullptr.
  void Serialize(CArchive& ar) override;

  const CRuntimeClass* GetElementClass() const { return element_class_; }

 private:
  const CRuntimeClass* element_class_;
  std::list<CObject*> items_;
};

// A map with unique keys, compared exactly (case-sensitive for strings).
// Iteration order is the map's own; callers must not rely on it.
template <class Key, class Value>
class CMapBase {
 public:
  using Map = std::map<Key, Value>;
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;

  INT_PTR GetCount() const { return static_cast<INT_PTR>(items_.size()); }
  INT_PTR GetSize() const { return GetCount(); }
  BOOL IsEmpty() const { return items_.empty(); }

  // TRUE and the value when `key` is present.
  BOOL Lookup(const Key& key, Value& value) const {
    auto it = items_.find(key);
    if (it == items_.end()) return FALSE;
    value = it->second;
    return TRUE;
  }
  // The value of `key`, entered empty when missing.
  Value& operator[](const Key& key) { return items_[key]; }
  // Enters or replaces; a replaced value is dropped, not deleted.
  void SetAt(const Key& key, const Value& value) { items_[key] = value; }
  // TRUE when `key` was present; its value is dropped, not deleted.
  BOOL RemoveKey(const Key& key) { return items_.erase(key) != 0; }
  void RemoveAll() { items_.clear(); }

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

 private:
  Map items_;
};

class CMapStringToOb : public CObject, public CMapBase<std::string, CObject*> {
  DECLARE_DYNAMIC(CMapStringToOb)

 public:
  explicit CMapStringToOb(const CRuntimeClass* element_class = RUNTIME_CLASS(CObject))
      : element_class_(element_class) {}
  const CRuntimeClass* GetElementClass() const { return element_class_; }

 private:
  const CRuntimeClass* element_class_;
};

class CMapDWORDToOb : public CObject, public CMapBase<DWORD, CObject*> {
  DECLARE_DYNAMIC(CMapDWORDToOb)

 public:
  explicit CMapDWORDToOb(const CRuntimeClass* element_class = RUNTIME_CLASS(CObject))
      : element_class_(element_class) {}
  const CRuntimeClass* GetElementClass() const { return element_class_; }

 private:
  const CRuntimeClass* element_class_;
};

class CMapStringToString : public CObject, public CMapBase<std::string, std::string> {
  DECLARE_DYNAMIC(CMapStringToString)

 public:
  // Storing: the count, then key and value of each entry. Loading enters the
  // pairs read (existing keys take the new value; the map is not emptied).
  void Serialize(CArchive& ar) override;
};
