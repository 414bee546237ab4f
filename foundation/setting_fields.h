// A class's registry values written once: a table of (value name, field,
// default) drives the load, the save and the copy of those values, so the
// three cannot drift apart.
//
// Kinds and their stored form (through the helpers of registry_helpers.h):
//   int (and BOOL), DWORD, std::atomic<int>  REG_DWORD
//   std::string                              REG_SZ
//   COleCurrency                             two REG_DWORDs, "<name>Hi" (the
//                                            signed high half) then "<name>Lo"
//                                            (the low half); missing halves 0
// A save writes the values in table order, and the registry lists values
// in the order they were first written, so the table's order is part of
// the stored form. A load reads each value with its default, also in table
// order, so a default taken from another field (DefaultFrom) sees that
// field already loaded when it comes earlier in the table.
//
// The tables are plain data; the helpers hold no state and may be called
// on any thread, with the owner guarded as its class requires.
#pragma once

#include <atomic>
#include <string>
#include <variant>

#include "foundation/registry_helpers.h"
#include "platform/classlib/currency.h"
#include "platform/os/win_types.h"

// The default of an int value taken from another int field of the owner.
template <class Owner>
struct DefaultFrom {
  explicit DefaultFrom(int Owner::*from) : field(from) {}
  int Owner::*field;
};

template <class Owner>
class SettingField {
 public:
  SettingField(const char* name, int Owner::*field, int default_value)
      : name_(name), field_(field), default_int_(default_value) {}
  SettingField(const char* name, int Owner::*field, DefaultFrom<Owner> default_from)
      : name_(name), field_(field), default_from_(default_from.field) {}
  SettingField(const char* name, DWORD Owner::*field, DWORD default_value)
      : name_(name), field_(field), default_int_(static_cast<int>(default_value)) {}
  SettingField(const char* name, std::atomic<int> Owner::*field, int default_value)
      : name_(name), field_(field), default_int_(default_value) {}
  SettingField(const char* name, std::string Owner::*field, const char* default_value)
      : name_(name), field_(field), default_text_(default_value) {}
  SettingField(const char* name, COleCurrency Owner::*field) : name_(name), field_(field) {}

  void Load(const char* section, Owner& owner) const {
    std::visit(
        [&](auto member) {
          using Field = std::remove_reference_t<decltype(owner.*member)>;
          if constexpr (std::is_same_v<Field, std::string>) {
            owner.*member = GetRegString(section, name_, default_text_);
          } else if constexpr (std::is_same_v<Field, COleCurrency>) {
            owner.*member = COleCurrency::FromHiLo(
                GetRegInt(section, Half("Hi").c_str(), 0),
                static_cast<DWORD>(GetRegInt(section, Half("Lo").c_str(), 0)));
          } else if constexpr (std::is_same_v<Field, std::atomic<int>>) {
            (owner.*member).store(GetRegInt(section, name_, default_int_));
          } else {
            const int fallback = default_from_ != nullptr ? owner.*default_from_ : default_int_;
            owner.*member = static_cast<Field>(GetRegInt(section, name_, fallback));
          }
        },
        field_);
  }

  void Save(const char* section, const Owner& owner) const {
    std::visit(
        [&](auto member) {
          using Field = std::remove_cv_t<std::remove_reference_t<decltype(owner.*member)>>;
          if constexpr (std::is_same_v<Field, std::string>) {
            WriteRegString(section, name_, (owner.*member).c_str());
          } else if constexpr (std::is_same_v<Field, COleCurrency>) {
            WriteRegInt(section, Half("Hi").c_str(), (owner.*member).GetHi());
            WriteRegInt(section, Half("Lo").c_str(), static_cast<int>((owner.*member).GetLo()));
          } else if constexpr (std::is_same_v<Field, std::atomic<int>>) {
            WriteRegInt(section, name_, (owner.*member).load());
          } else {
            WriteRegInt(section, name_, static_cast<int>(owner.*member));
          }
        },
        field_);
  }

  // The field as a load from a section without this value leaves it.
  void SetDefault(Owner& owner) const {
    std::visit(
        [&](auto member) {
          using Field = std::remove_reference_t<decltype(owner.*member)>;
          if constexpr (std::is_same_v<Field, std::string>) {
            owner.*member = default_text_;
          } else if constexpr (std::is_same_v<Field, COleCurrency>) {
            owner.*member = COleCurrency::FromHiLo(0, 0);
          } else if constexpr (std::is_same_v<Field, std::atomic<int>>) {
            (owner.*member).store(default_int_);
          } else {
            const int fallback = default_from_ != nullptr ? owner.*default_from_ : default_int_;
            owner.*member = static_cast<Field>(fallback);
          }
        },
        field_);
  }

  void Copy(Owner& to, const Owner& from) const {
    std::visit(
        [&](auto member) {
          using Field = std::remove_reference_t<decltype(to.*member)>;
          if constexpr (std::is_same_v<Field, std::atomic<int>>) {
            (to.*member).store((from.*member).load());
          } else {
            to.*member = from.*member;
          }
        },
        field_);
  }

 private:
  std::string Half(const char* half) const { return std::string(name_) + half; }

  const char* name_;
  std::variant<int Owner::*, DWORD Owner::*, std::atomic<int> Owner::*, std::string Owner::*,
               COleCurrency Owner::*>
      field_;
  int default_int_ = 0;
  int Owner::*default_from_ = nullptr;
  const char* default_text_ = "";
};

// Every value of `table` from `section`, each with its default.
template <class Owner, class Table>
void LoadSettingFields(const std::string& section, Owner& owner, const Table& table) {
  for (const SettingField<Owner>& field : table) field.Load(section.c_str(), owner);
}

// Every value of `table` to `section` (created when missing), in table
// order.
template <class Owner, class Table>
void SaveSettingFields(const std::string& section, const Owner& owner, const Table& table) {
  for (const SettingField<Owner>& field : table) field.Save(section.c_str(), owner);
}

// Every field of `table` set to its default, as a load from an empty
// section sets it, without touching the registry.
template <class Owner, class Table>
void SetSettingDefaults(Owner& owner, const Table& table) {
  for (const SettingField<Owner>& field : table) field.SetDefault(owner);
}

// Every field of `table` from `from` to `to`.
template <class Owner, class Table>
void CopySettingFields(Owner& to, const Owner& from, const Table& table) {
  for (const SettingField<Owner>& field : table) field.Copy(to, from);
}
