// An open registry key that closes itself, with its sub-keys and values as
// ranges to iterate.
//
// A RegistryKey owns one handle from RegOpenKeyEx/RegCreateKeyEx (or one
// it adopted) and closes it when destroyed or assigned over; it moves and
// never copies. A key that failed to open is empty (false); its sub-keys
// and values are empty ranges whose error() says why it is empty. The
// predefined roots may be wrapped too: closing them does nothing.
//
// SubKeys() and Values() walk the key by index, one registry call per
// step, against the store as it is at that step (see registry.h). An error
// other than the end ends the walk early; the range's error() then tells
// it, ERROR_SUCCESS after a complete walk. Adding or deleting sub-keys or
// values of the key while walking it shifts the indexes, so an entry may be
// skipped or seen twice: collect the names first when the loop changes the
// key. A key and its ranges belong to one thread at a time; the handle
// itself may be used from any thread, as every registry call may.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>

#include "platform/os/registry.h"

namespace trovane::platform {

// One value as enumerated: its name, type and stored bytes.
struct RegistryValue {
  std::string name;
  DWORD type = 0;
  std::string data;
};

class RegistryKey {
 public:
  RegistryKey() = default;
  // Takes ownership of `key` (nullptr: an empty key).
  explicit RegistryKey(HKEY key) : key_(key) {}
  ~RegistryKey() { Close(); }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  RegistryKey(RegistryKey&& other) noexcept : key_(other.Release()), error_(other.error_) {}
  RegistryKey& operator=(RegistryKey&& other) noexcept;

  // Opens the existing key `sub_key` below `parent` (nullptr or "": `parent`
  // itself) with the rights `sam`. Empty on failure, error() the reason.
  static RegistryKey Open(HKEY parent, const char* sub_key, REGSAM sam);

  // Opens `sub_key` below `parent`, creating the missing levels;
  // *disposition as RegCreateKeyEx gives it. Empty on failure.
  static RegistryKey Create(HKEY parent, const char* sub_key, REGSAM sam,
                            DWORD* disposition = nullptr);

  // The same, below this key.
  RegistryKey OpenSubKey(const char* sub_key, REGSAM sam) const { return Open(key_, sub_key, sam); }
  RegistryKey CreateSubKey(const char* sub_key, REGSAM sam) const {
    return Create(key_, sub_key, sam);
  }

  explicit operator bool() const { return key_ != nullptr; }
  HKEY get() const { return key_; }

  // The error of the open or create that made this key (ERROR_SUCCESS for
  // an open key).
  LONG error() const { return error_; }

  // Gives up ownership: the caller closes the handle returned.
  HKEY Release() {
    HKEY k = key_;
    key_ = nullptr;
    return k;
  }

  // Closes the handle now (nothing for an empty key).
  void Close();

  class SubKeyRange;
  class ValueRange;

  // The names of the sub-keys, in the order RegEnumKeyEx gives them.
  SubKeyRange SubKeys() const;
  // The values, in the order RegEnumValue gives them, each read whole.
  ValueRange Values() const;

 private:
  HKEY key_ = nullptr;
  LONG error_ = ERROR_SUCCESS;
};

// A walk over one key's entries; `Entry` is std::string (a sub-key's name)
// or RegistryValue. Single pass: begin() starts the walk at index 0 and an
// iterator's increment makes the next registry call.
template <class Entry>
class RegistryRange {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const Entry*;
    using reference = const Entry&;

    iterator() = default;
    const Entry& operator*() const { return range_->entry_; }
    const Entry* operator->() const { return &range_->entry_; }
    iterator& operator++() {
      if (!range_->Fetch(++range_->index_)) range_ = nullptr;
      return *this;
    }
    bool operator==(const iterator& other) const { return range_ == other.range_; }
    bool operator!=(const iterator& other) const { return range_ != other.range_; }

   private:
    friend class RegistryRange;
    explicit iterator(RegistryRange* range) : range_(range) {}
    RegistryRange* range_ = nullptr;
  };

  iterator begin() {
    index_ = 0;
    error_ = ERROR_SUCCESS;
    if (key_ == nullptr) {
      error_ = key_error_;
      return iterator();
    }
    return Fetch(0) ? iterator(this) : iterator();
  }
  iterator end() { return iterator(); }

  // ERROR_SUCCESS once the walk reached the end, else the error that ended
  // it. ERROR_MORE_DATA only for a value that kept growing while it was
  // read; every name fits.
  LONG error() const { return error_; }

 protected:
  // `key_error` is what the walk of an empty key reports.
  RegistryRange(HKEY key, LONG key_error)
      : key_(key), key_error_(key_error == ERROR_SUCCESS ? ERROR_INVALID_HANDLE : key_error) {}

  // Reads entry `index` into entry_; false at the end or on an error
  // (recorded in error_).
  virtual bool Fetch(DWORD index) = 0;

  HKEY key_;
  LONG key_error_;
  DWORD index_ = 0;
  LONG error_ = ERROR_SUCCESS;
  Entry entry_;

 public:
  virtual ~RegistryRange() = default;
  RegistryRange(const RegistryRange&) = delete;
  RegistryRange& operator=(const RegistryRange&) = delete;
  RegistryRange(RegistryRange&&) = default;
};

class RegistryKey::SubKeyRange : public RegistryRange<std::string> {
 public:
  SubKeyRange(HKEY key, LONG error) : RegistryRange(key, error) {}

 private:
  bool Fetch(DWORD index) override;
};

class RegistryKey::ValueRange : public RegistryRange<RegistryValue> {
 public:
  ValueRange(HKEY key, LONG error) : RegistryRange(key, error) {}

 private:
  bool Fetch(DWORD index) override;
};

}  // namespace trovane::platform
