// The class library's currency: a signed 64-bit count of ten-thousandths of
// a unit with a status. Archives carry the status, then the high and the low
// 32 bits of the count (4 bytes each); the registry keeps the two halves as
// the DWORD values "<name>Hi" and "<name>Lo" (written by the registry
// helpers from GetHi / GetLo, read back with FromHiLo).
//
// Arithmetic that overflows, divides by zero or meets a value that is not
// valid gives a result with the status invalid.
#pragma once

#include <string>

#include "platform/os/win_types.h"

class CArchive;

class COleCurrency {
 public:
  enum CurrencyStatus : LONG { valid = 0, invalid = 1, null = 2 };

  // 0, valid.
  COleCurrency() = default;
  // units + fraction / 10000; 2.5 is (2, 5000), -1.5 is (-1, -5000). Invalid
  // when the sum does not fit.
  COleCurrency(LONGLONG units, LONG fraction);

  static COleCurrency FromCount(LONGLONG ten_thousandths);
  // The value whose 64-bit count is hi * 2^32 + lo, the low half unsigned.
  static COleCurrency FromHiLo(LONG hi, DWORD lo);

  CurrencyStatus GetStatus() const { return m_status; }
  void SetStatus(CurrencyStatus status) { m_status = status; }
  LONGLONG GetCount() const { return m_cur; }
  LONG GetHi() const { return static_cast<LONG>(static_cast<ULONGLONG>(m_cur) >> 32); }
  DWORD GetLo() const { return static_cast<DWORD>(static_cast<ULONGLONG>(m_cur)); }

  // The whole units, truncated toward zero.
  LONGLONG GetUnits() const { return m_cur / 10000; }

  // The value as text: "-" when negative, the units, and when there is a
  // fraction "." and its digits without trailing zeros ("12.5", "-1.5",
  // "0"). "" when not valid.
  std::string Format() const;

  COleCurrency operator+(const COleCurrency& other) const;
  COleCurrency operator-(const COleCurrency& other) const;
  COleCurrency operator-() const;
  COleCurrency operator*(LONG factor) const;
  // Truncates toward zero.
  COleCurrency operator/(LONG divisor) const;
  COleCurrency& operator+=(const COleCurrency& other) { return *this = *this + other; }
  COleCurrency& operator-=(const COleCurrency& other) { return *this = *this - other; }

  bool operator==(const COleCurrency& other) const {
    return m_status == other.m_status && m_cur == other.m_cur;
  }
  bool operator!=(const COleCurrency& other) const { return !(*this == other); }
  bool operator<(const COleCurrency& other) const { return m_cur < other.m_cur; }
  bool operator>(const COleCurrency& other) const { return m_cur > other.m_cur; }
  bool operator<=(const COleCurrency& other) const { return m_cur <= other.m_cur; }
  bool operator>=(const COleCurrency& other) const { return m_cur >= other.m_cur; }

  LONGLONG m_cur = 0;
  CurrencyStatus m_status = valid;
};

CArchive& operator<<(CArchive& ar, const COleCurrency& value);
CArchive& operator>>(CArchive& ar, COleCurrency& value);
