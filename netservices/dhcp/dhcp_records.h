// The small records of the DHCP server's configuration: one option as it
// goes on the wire (CDHCPOption), a locked set of options keyed by code
// (CDHCPOptionsContainer), an address reservation (CDHCPReservation) and an
// inclusive address range (CIPRange). Leases are the engine's
// (engine/dhcp_lease_table.h). Addresses are host-order integers.
//
// Threads: an option container carries its own mutex and holds it for each
// operation; reservations and ranges carry none (the database's maps and a
// scope's exclusion list guard them).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "foundation/lockable_containers.h"

class CDHCPOption : public CObject {
  DECLARE_SERIAL(CDHCPOption)

 public:
  CDHCPOption() = default;
  // Copies `length` bytes of `data`.
  CDHCPOption(BYTE code, BYTE length, const BYTE* data);
  void CopyFrom(const CDHCPOption& other);

  // Each data byte travels as a 16-bit word carrying it in its low byte.
  void Serialize(CArchive& ar) override;
  void SaveToRegistry(const std::string& section) const;
  void LoadFromRegistry(const std::string& section);

  BYTE Code = 0;
  BYTE Length = 0;
  BYTE Data[255] = {};
};

class CDHCPOptionsContainer : public CObject {
  DECLARE_SERIAL(CDHCPOptionsContainer)

 public:
  CDHCPOptionsContainer() = default;
  CDHCPOptionsContainer(const CDHCPOptionsContainer&) = delete;
  CDHCPOptionsContainer& operator=(const CDHCPOptionsContainer&) = delete;
  ~CDHCPOptionsContainer() override;

  // Takes ownership; an option of the same code is replaced and deleted.
  void Add(CDHCPOption* option);
  // The option of `code` (the container keeps it), or nullptr.
  CDHCPOption* Find(BYTE code);
  // Stores a borrowed option: the container's user empties it with
  // ReleaseBorrowed before destroying it.
  void Borrow(CDHCPOption* option);
  void ReleaseBorrowed();
  // A deep copy of `other`.
  void Assign(CDHCPOptionsContainer& other);
  // Deletes every option.
  void Clear();
  // The options in code order.
  std::vector<CDHCPOption*> All();

  // Loading keeps the options of the codes read (updated in place) and
  // deletes the others.
  void Serialize(CArchive& ar) override;
  // Every option under "section\code".
  void SaveToRegistry(const std::string& section);
  // Adds the options of the sub-keys of `section`; the stored "Option"
  // value, not the sub-key's name, decides the code.
  void LoadFromRegistry(const std::string& section);

 private:
  std::recursive_mutex mu_;
  CDHCPOption* options_[256] = {};
  bool borrowed_ = false;
};

class CIPRange : public CObject {
  DECLARE_SERIAL(CIPRange)

 public:
  CIPRange() = default;
  CIPRange(DWORD start, DWORD end) : StartAddress(start), EndAddress(end) {}
  void Assign(const CIPRange& other) {
    StartAddress = other.StartAddress;
    EndAddress = other.EndAddress;
  }
  // An EndAddress of 0 makes the range its StartAddress alone.
  BOOL Contains(DWORD address) const;
  // Whether the network of `address` lies within the networks the range
  // spans.
  BOOL CoversNetwork(DWORD address, DWORD mask) const;

  void Serialize(CArchive& ar) override;
  void SaveToRegistry(const std::string& section) const;
  void LoadFromRegistry(const std::string& section);

  DWORD StartAddress = 0;
  DWORD EndAddress = 0;
};

class CDHCPReservation : public CObject {
  DECLARE_SERIAL(CDHCPReservation)

 public:
  static constexpr DWORD kMatchName = 0;
  static constexpr DWORD kMatchHardware = 1;

  // MatchOn 0 compares the computer name, 1 the hardware text, both
  // without regard to case; any other MatchOn matches nothing. An empty
  // MatchData or an empty client value matches nothing.
  BOOL Matches(const std::string& computer_name, const std::string& hardware) const;

  void Serialize(CArchive& ar) override;
  void SaveToRegistry(const std::string& section);
  void LoadFromRegistry(const std::string& section);

  CDHCPOptionsContainer Options;
  DWORD IPAddress = 0;
  std::string MatchData;
  DWORD MatchOn = kMatchName;
  DWORD ScopeID = 0;
};

// The sub-key names of `section` below the application key, in order.
std::vector<std::string> RegistrySubKeyNames(const std::string& section);
