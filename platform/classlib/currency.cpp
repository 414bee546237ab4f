#include "platform/classlib/currency.h"

#include <limits>

#include "platform/classlib/archive.h"

namespace {

COleCurrency Result(bool ok, LONGLONG count, bool operands_valid) {
  COleCurrency r = COleCurrency::FromCount(ok ? count : 0);
  if (!ok || !operands_valid) r.m_status = COleCurrency::invalid;
  return r;
}

}  // namespace

COleCurrency::COleCurrency(LONGLONG units, LONG fraction) {
  LONGLONG scaled = 0;
  if (__builtin_mul_overflow(units, LONGLONG{10000}, &scaled) ||
      __builtin_add_overflow(scaled, static_cast<LONGLONG>(fraction), &m_cur)) {
    m_cur = 0;
    m_status = invalid;
  }
}

COleCurrency COleCurrency::FromCount(LONGLONG ten_thousandths) {
  COleCurrency c;
  c.m_cur = ten_thousandths;
  return c;
}

COleCurrency COleCurrency::FromHiLo(LONG hi, DWORD lo) {
  auto bits = (static_cast<ULONGLONG>(static_cast<DWORD>(hi)) << 32) | lo;
  return FromCount(static_cast<LONGLONG>(bits));
}

std::string COleCurrency::Format() const {
  if (m_status != valid) return std::string();
  // The magnitude as unsigned, so that the most negative count has one too.
  ULONGLONG magnitude =
      m_cur < 0 ? 0 - static_cast<ULONGLONG>(m_cur) : static_cast<ULONGLONG>(m_cur);
  std::string text = m_cur < 0 ? "-" : "";
  text += std::to_string(magnitude / 10000);
  unsigned fraction = static_cast<unsigned>(magnitude % 10000);
  if (fraction != 0) {
    std::string digits = std::to_string(fraction + 10000).substr(1);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text;
}

COleCurrency COleCurrency::operator+(const COleCurrency& other) const {
  LONGLONG r = 0;
  bool ok = !__builtin_add_overflow(m_cur, other.m_cur, &r);
  return Result(ok, r, m_status == valid && other.m_status == valid);
}

COleCurrency COleCurrency::operator-(const COleCurrency& other) const {
  LONGLONG r = 0;
  bool ok = !__builtin_sub_overflow(m_cur, other.m_cur, &r);
  return Result(ok, r, m_status == valid && other.m_status == valid);
}

COleCurrency COleCurrency::operator-() const {
  bool ok = m_cur != std::numeric_limits<LONGLONG>::min();
  return Result(ok, ok ? -m_cur : 0, m_status == valid);
}

COleCurrency COleCurrency::operator*(LONG factor) const {
  LONGLONG r = 0;
  bool ok = !__builtin_mul_overflow(m_cur, static_cast<LONGLONG>(factor), &r);
  return Result(ok, r, m_status == valid);
}

COleCurrency COleCurrency::operator/(LONG divisor) const {
  bool ok = divisor != 0 && !(m_cur == std::numeric_limits<LONGLONG>::min() && divisor == -1);
  return Result(ok, ok ? m_cur / divisor : 0, m_status == valid);
}

CArchive& operator<<(CArchive& ar, const COleCurrency& value) {
  return ar << static_cast<LONG>(value.m_status) << value.GetHi() << value.GetLo();
}

CArchive& operator>>(CArchive& ar, COleCurrency& value) {
  LONG status = 0;
  LONG hi = 0;
  DWORD lo = 0;
  ar >> status >> hi >> lo;
  value = COleCurrency::FromHiLo(hi, lo);
  value.m_status = static_cast<COleCurrency::CurrencyStatus>(status);
  return ar;
}
