#include "foundation/tk_data_object.h"

#include "foundation/registry_helpers.h"
#include "platform/classlib/archive.h"
#include "platform/classlib/text.h"

IMPLEMENT_SERIAL(CTKDataObject, CObject, 1)

void CTKDataObject::SetInt(int value) {
  DataType = kInt;
  nData = value;
}

void CTKDataObject::SetDWORD(DWORD value) {
  DataType = kDWORD;
  dwData = value;
}

void CTKDataObject::SetString(const std::string& value) {
  DataType = kString;
  strData = value;
}

void CTKDataObject::SetDouble(double value) {
  DataType = kDouble;
  dData = value;
}

BOOL CTKDataObject::IsEqual(const CTKDataObject& other) const {
  if (DataType != other.DataType) return FALSE;
  switch (DataType) {
    case kInt:
      return nData == other.nData;
    case kDWORD:
      return dwData == other.dwData;
    case kString:
      return cstr::EqualsNoCase(strData, other.strData);
    case kDouble:
      return dData == other.dData;
    default:
      return FALSE;
  }
}

BOOL CTKDataObject::EqualsString(const std::string& text) const {
  return cstr::EqualsNoCase(strData, text);
}

int CTKDataObject::Compare(const CTKDataObject& other) const {
  switch (DataType) {
    case kInt:
      return nData < other.nData ? -1 : nData > other.nData ? 1 : 0;
    case kDWORD:
      return dwData < other.dwData ? -1 : dwData > other.dwData ? 1 : 0;
    case kString:
      return strData.compare(other.strData);
    case kDouble:
      return dData < other.dData ? -1 : dData > other.dData ? 1 : 0;
    default:
      return 0;
  }
}

BOOL CTKDataObject::IsGreaterThan(const CTKDataObject& other) const {
  return DataType == other.DataType && Compare(other) > 0;
}

BOOL CTKDataObject::IsLessThan(const CTKDataObject& other) const {
  return DataType == other.DataType && Compare(other) < 0;
}

void CTKDataObject::Serialize(CArchive& ar) {
  if (ar.IsStoring()) {
    ar << DataType << dwData << nData << dData << strData;
    return;
  }
  try {
    ar >> DataType >> dwData >> nData >> dData >> strData;
  } catch (const CArchiveException&) {
    // Recorded in the archive, which refuses every later read.
  }
}

void CTKDataObject::SaveToRegistry(const char* section) {
  WriteRegInt(section, "DataType", DataType);
  WriteRegInt(section, "dwData", static_cast<int>(dwData));
  WriteRegInt(section, "nData", nData);
  WriteRegDouble(section, "dData", dData);
  WriteRegString(section, "strData", strData.c_str());
}

void CTKDataObject::LoadFromRegistry(const char* section) {
  DataType = GetRegInt(section, "DataType", 0);
  dwData = static_cast<DWORD>(GetRegInt(section, "dwData", 0));
  nData = GetRegInt(section, "nData", 0);
  dData = GetRegDouble(section, "dData", 0.0);
  strData = GetRegString(section, "strData", "");
}
