#include "foundation/registry_helpers.h"

#include <cstring>
#include <mutex>
#include <string>

#include "platform/os/registry_key.h"

namespace {

using trovane::platform::RegistryKey;

// Every key a helper opens or creates; the existence tests only read.
constexpr REGSAM kHelperAccess = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;  // 0x2001F
constexpr REGSAM kExistsAccess = KEY_READ;

// The root names may change while other threads read settings (the
// migration reads the previous product's key for a while), so they are
// copied under a lock rather than read in place.
std::mutex g_root_mu;
std::string g_company = "Vorn Software";  // guarded by g_root_mu
std::string g_product = "Trovane";        // guarded by g_root_mu

bool Given(const char* s) { return s != nullptr && *s != '\0'; }

// Opens an existing section below `key` for a read; a read never creates.
RegistryKey OpenForRead(HKEY key, const char* section, REGSAM access) {
  if (key == nullptr || !Given(section)) return RegistryKey();
  return RegistryKey::Open(key, section, access);
}

// Reads a value of exactly `size` bytes. A value of another size is not
// the kind asked for: a shorter one would leave part of the result unset.
bool ReadExact(HKEY key, const char* section, const char* entry, void* out, DWORD size) {
  RegistryKey k = OpenForRead(key, section, kHelperAccess);
  if (!k) return false;
  DWORD got = size;
  LONG r = RegQueryValueEx(k.get(), entry, nullptr, nullptr, static_cast<BYTE*>(out), &got);
  return r == ERROR_SUCCESS && got == size;
}

// Stores a value in the section (created when missing) or, with no
// section, in `key` itself.
BOOL WriteValue(HKEY key, const char* section, const char* entry, DWORD type, const BYTE* data,
                DWORD size) {
  if (key == nullptr) return FALSE;
  HKEY k = OpenRegSubKey(key, section);
  if (k == nullptr) return FALSE;
  LONG r = RegSetValueEx(k, entry, 0, type, data, size);
  if (k != key) RegCloseKey(k);
  return r == ERROR_SUCCESS;
}

// Runs `f` on the application key, which it closes afterwards.
template <class F, class R>
R WithAppKey(F&& f, R on_failure) {
  RegistryKey app(OpenAppKey());
  if (!app) return on_failure;
  return f(app.get());
}

void DeleteTree(const char* section) {
  RegistryKey k(OpenAppSubKey(section));
  if (!k) return;
  // The first sub-key is always the next one left; one that is still first
  // after its own deletion could not be deleted, and the walk ends there.
  std::string previous;
  for (;;) {
    auto sub_keys = k.SubKeys();
    auto first = sub_keys.begin();
    if (first == sub_keys.end()) break;
    const std::string name = *first;
    if (!previous.empty() && previous == name) break;
    previous = name;
    std::string path = Given(section) ? std::string(section) + "\\" + name : name;
    DeleteTree(path.c_str());
  }
  k.Close();
  RegistryKey app(OpenAppKey());
  if (!app) return;
  RegDeleteKey(app.get(), Given(section) ? section : "");
}

}  // namespace

// ---- the application key ----

void SetRegistryRoot(const char* company, const char* product) {
  std::lock_guard<std::mutex> lock(g_root_mu);
  g_company = company != nullptr ? company : "";
  g_product = product != nullptr ? product : "";
}

HKEY OpenAppKey() {
  std::string company, product;
  {
    std::lock_guard<std::mutex> lock(g_root_mu);
    company = g_company;
    product = g_product;
  }
  // An empty name would make the application key one of the keys above it.
  if (company.empty() || product.empty()) return nullptr;
  RegistryKey software = RegistryKey::Open(HKEY_LOCAL_MACHINE, "SOFTWARE", kHelperAccess);
  if (!software) return nullptr;
  RegistryKey company_key = software.CreateSubKey(company.c_str(), kHelperAccess);
  software.Close();
  if (!company_key) return nullptr;
  return company_key.CreateSubKey(product.c_str(), kHelperAccess).Release();
}

HKEY OpenAppSubKey(const char* section) {
  HKEY app = OpenAppKey();
  if (app == nullptr || !Given(section)) return app;
  RegistryKey owned(app);
  return OpenRegSubKey(owned.get(), section);
}

HKEY OpenRegSubKey(HKEY key, const char* sub_key) {
  if (key == nullptr) return nullptr;
  if (!Given(sub_key)) return key;
  HKEY k = nullptr;
  if (RegCreateKeyEx(key, sub_key, 0, nullptr, REG_OPTION_NON_VOLATILE, kHelperAccess, nullptr,
                     &k, nullptr) != ERROR_SUCCESS) {
    return nullptr;
  }
  return k;
}

BOOL RegKeyExists(HKEY key, const char* sub_key) {
  return OpenForRead(key, sub_key, kExistsAccess) ? TRUE : FALSE;
}

BOOL RegSectionExists(const char* section) {
  RegistryKey app(OpenAppKey());
  return app ? RegKeyExists(app.get(), section) : FALSE;
}

void DeleteRegTree(const char* section) {
  // One step for readers and for a crash: a section is never seen half
  // deleted. Whatever could be deleted is kept even when a key stayed.
  trovane::platform::RegistryTransaction txn;
  DeleteTree(section);
  txn.Commit();
}

// ---- values below an open key ----

int GetRegIntFrom(HKEY key, const char* section, const char* entry, int default_value) {
  BYTE b[4];
  if (!ReadExact(key, section, entry, b, sizeof(b))) return default_value;
  return static_cast<int>(static_cast<DWORD>(b[0]) | static_cast<DWORD>(b[1]) << 8 |
                          static_cast<DWORD>(b[2]) << 16 | static_cast<DWORD>(b[3]) << 24);
}

std::string GetRegStringFrom(HKEY key, const char* section, const char* entry,
                             const char* default_value) {
  std::string fallback = default_value != nullptr ? default_value : "";
  RegistryKey k = OpenForRead(key, section, kHelperAccess);
  if (!k) return fallback;
  std::string text;
  LONG r = ERROR_MORE_DATA;
  // Another process may lengthen the value between the two queries; the
  // next round then reads it at its new size.
  for (int round = 0; round < 3 && r == ERROR_MORE_DATA; ++round) {
    DWORD size = 0;
    r = RegQueryValueEx(k.get(), entry, nullptr, nullptr, nullptr, &size);
    if (r != ERROR_SUCCESS) break;
    text.assign(size, '\0');
    r = RegQueryValueEx(k.get(), entry, nullptr, nullptr, reinterpret_cast<BYTE*>(text.data()),
                        &size);
    text.resize(size);
  }
  k.Close();
  if (r != ERROR_SUCCESS) return fallback;
  std::size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

double GetRegDoubleFrom(HKEY key, const char* section, const char* entry, double default_value) {
  double v = 0;
  if (!ReadExact(key, section, entry, &v, sizeof(v))) return default_value;
  return v;
}

UINT GetRegBinaryFrom(HKEY key, const char* section, const char* entry, BYTE* buffer, UINT size) {
  if (buffer == nullptr) return 0;
  RegistryKey k = OpenForRead(key, section, kHelperAccess);
  if (!k) return 0;
  DWORD got = size;
  LONG r = RegQueryValueEx(k.get(), entry, nullptr, nullptr, buffer, &got);
  return r == ERROR_SUCCESS ? got : 0;
}

BOOL WriteRegIntTo(HKEY key, const char* section, const char* entry, int value) {
  DWORD v = static_cast<DWORD>(value);
  const BYTE b[4] = {static_cast<BYTE>(v), static_cast<BYTE>(v >> 8), static_cast<BYTE>(v >> 16),
                     static_cast<BYTE>(v >> 24)};
  return WriteValue(key, section, entry, REG_DWORD, b, sizeof(b));
}

BOOL WriteRegStringTo(HKEY key, const char* section, const char* entry, const char* value) {
  if (key == nullptr) return FALSE;
  if (entry == nullptr) return Given(section) && RegDeleteKey(key, section) == ERROR_SUCCESS;
  if (value == nullptr) return DeleteRegValueIn(key, section, entry);
  return WriteValue(key, section, entry, REG_SZ, reinterpret_cast<const BYTE*>(value),
                    static_cast<DWORD>(std::strlen(value) + 1));
}

BOOL WriteRegDoubleTo(HKEY key, const char* section, const char* entry, double value) {
  BYTE b[sizeof(double)];
  std::memcpy(b, &value, sizeof(b));
  return WriteValue(key, section, entry, REG_BINARY, b, sizeof(b));
}

BOOL WriteRegBinaryTo(HKEY key, const char* section, const char* entry, const BYTE* data,
                      UINT count) {
  return WriteValue(key, section, entry, REG_BINARY, data, count);
}

BOOL RegValueExistsIn(HKEY key, const char* section, const char* entry) {
  RegistryKey k = OpenForRead(key, section, kExistsAccess);
  if (!k) return FALSE;
  DWORD size = 0;
  LONG r = RegQueryValueEx(k.get(), entry, nullptr, nullptr, nullptr, &size);
  return r == ERROR_SUCCESS;
}

BOOL DeleteRegValueIn(HKEY key, const char* section, const char* entry) {
  HKEY k = OpenRegSubKey(key, section);
  if (k == nullptr) return FALSE;
  LONG r = RegDeleteValue(k, entry);
  if (k != key) RegCloseKey(k);
  return r == ERROR_SUCCESS;
}

void ReadRegStringList(HKEY key, const char* section, const char* entry,
                       std::vector<std::string>& list) {
  RegistryKey k = OpenForRead(key, section, kHelperAccess);
  if (!k) return;
  std::string data;
  LONG r = ERROR_MORE_DATA;
  for (int round = 0; round < 3 && r == ERROR_MORE_DATA; ++round) {
    DWORD size = 0;
    r = RegQueryValueEx(k.get(), entry, nullptr, nullptr, nullptr, &size);
    if (r != ERROR_SUCCESS) break;
    data.assign(size, '\0');
    r = RegQueryValueEx(k.get(), entry, nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()),
                        &size);
    data.resize(size);
  }
  k.Close();
  if (r != ERROR_SUCCESS) return;
  std::size_t pos = 0;
  while (pos < data.size()) {
    std::size_t nul = data.find('\0', pos);
    if (nul == pos) break;  // the empty string that ends the list
    if (nul == std::string::npos) nul = data.size();
    list.push_back(data.substr(pos, nul - pos));
    pos = nul + 1;
  }
}

// ---- values below the application key ----

int GetRegInt(const char* section, const char* entry, int default_value) {
  return WithAppKey([&](HKEY app) { return GetRegIntFrom(app, section, entry, default_value); },
                    default_value);
}

std::string GetRegString(const char* section, const char* entry, const char* default_value) {
  return WithAppKey(
      [&](HKEY app) { return GetRegStringFrom(app, section, entry, default_value); },
      std::string(default_value != nullptr ? default_value : ""));
}

double GetRegDouble(const char* section, const char* entry, double default_value) {
  return WithAppKey(
      [&](HKEY app) { return GetRegDoubleFrom(app, section, entry, default_value); },
      default_value);
}

UINT GetRegBinary(const char* section, const char* entry, BYTE* buffer, UINT size) {
  return WithAppKey([&](HKEY app) { return GetRegBinaryFrom(app, section, entry, buffer, size); },
                    UINT{0});
}

BOOL WriteRegInt(const char* section, const char* entry, int value) {
  return WithAppKey([&](HKEY app) { return WriteRegIntTo(app, section, entry, value); }, FALSE);
}

BOOL WriteRegString(const char* section, const char* entry, const char* value) {
  return WithAppKey([&](HKEY app) { return WriteRegStringTo(app, section, entry, value); },
                    FALSE);
}

BOOL WriteRegDouble(const char* section, const char* entry, double value) {
  return WithAppKey([&](HKEY app) { return WriteRegDoubleTo(app, section, entry, value); },
                    FALSE);
}

BOOL WriteRegBinary(const char* section, const char* entry, const BYTE* data, UINT count) {
  return WithAppKey([&](HKEY app) { return WriteRegBinaryTo(app, section, entry, data, count); },
                    FALSE);
}

BOOL RegValueExists(const char* section, const char* entry) {
  return WithAppKey([&](HKEY app) { return RegValueExistsIn(app, section, entry); }, FALSE);
}

BOOL DeleteRegValue(const char* section, const char* entry) {
  return WithAppKey([&](HKEY app) { return DeleteRegValueIn(app, section, entry); }, FALSE);
}
