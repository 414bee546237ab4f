// One value of one of four types, so that the request variables of a
// session, the columns of a cache entry and the constant of a policy
// condition can be compared without knowing their types in advance. It
// travels inside the criteria to the administration program (archive image)
// and is stored inside a criterion's registry section.
//
// A value belongs to the object that holds it; it has no lock of its own.
#pragma once

#include <string>

#include "platform/classlib/runtime_class.h"
#include "platform/os/win_types.h"

class CTKDataObject : public CObject {
  DECLARE_SERIAL(CTKDataObject)

 public:
  static constexpr int kNone = -1;
  static constexpr int kInt = 0;
  static constexpr int kDWORD = 1;
  static constexpr int kString = 2;
  static constexpr int kDouble = 3;

  // No type yet, the numbers 0 and an empty string.
  CTKDataObject() = default;

  // Each sets the type and its field; the other fields keep their values.
  void SetInt(int value);
  void SetDWORD(DWORD value);
  void SetString(const std::string& value);
  void SetDouble(double value);

  // FALSE when the types differ or neither has a type; ints and DWORDs
  // compare numerically, strings ignoring case, doubles by ==.
  BOOL IsEqual(const CTKDataObject& other) const;
  // strData equals `text` ignoring case, whatever the type.
  BOOL EqualsString(const std::string& text) const;
  // FALSE when the types differ or neither has a type; ints signed, DWORDs
  // unsigned, doubles numerically, strings byte by byte with case (so "GET"
  // sorts before "get").
  BOOL IsGreaterThan(const CTKDataObject& other) const;
  BOOL IsLessThan(const CTKDataObject& other) const;

  // DataType, dwData, nData (4 bytes each), dData (8 bytes), strData, all
  // five whatever the type. An archive error while loading is caught: the
  // fields read before it keep their new values, the rest their old ones
  // (the archive keeps the failure, see CArchive).
  void Serialize(CArchive& ar) override;

  // The values "DataType", "dwData", "nData" (integers), "dData" (double)
  // and "strData" (string) in `section` below the application key.
  virtual void SaveToRegistry(const char* section);
  // Reads the five values with the defaults 0, 0, 0, 0.0 and "", so a
  // section without them gives the int 0.
  virtual void LoadFromRegistry(const char* section);

  int DataType = kNone;
  DWORD dwData = 0;
  int nData = 0;
  double dData = 0.0;
  std::string strData;

 private:
  // < 0, 0, > 0 for values of one type; 0 as well for types without an order.
  int Compare(const CTKDataObject& other) const;
};
