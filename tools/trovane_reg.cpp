// trovane-reg: reads and changes the registry store of a home folder, the
// way reg.exe does on the platform the gateway was designed for. Tests use it
// to seed a configuration; an operator uses it to inspect or repair one.
// It reads (query, export, save) also while the engine runs; the verbs that
// change the store (add, delete, import, restore) refuse a home folder
// whose engine runs, naming its process: the engine holds its
// configuration in memory and writes it back, and would drop the change
// or mix it with its own.
//
//   trovane-reg query KEY [/v NAME] [/s]
//   trovane-reg add KEY [/v NAME [/t TYPE] [/d DATA]]
//   trovane-reg delete KEY [/v NAME] [/f]
//   trovane-reg export KEY FILE
//   trovane-reg import FILE
//   trovane-reg save FILE
//   trovane-reg restore FILE
//
// KEY starts with a root: HKLM, HKCU, HKCC or their full names
// (HKEY_LOCAL_MACHINE, ...). TYPE is REG_SZ (the default), REG_EXPAND_SZ,
// REG_MULTI_SZ (strings separated by the two characters \0), REG_DWORD
// (decimal or 0x-prefixed hex) or REG_BINARY (hex digits). A value name ""
// names the key's default value. delete asks for confirmation on standard
// input unless /f is given; deleting a key deletes everything below it, in
// one step. export writes the key and everything below it in the REGEDIT4
// text format; import applies such a file, wholly or (on any error) not at
// all. save writes a copy of the whole store, consistent also while the
// engine changes it; restore puts such a copy back in place of the whole
// store (and its write-ahead log).
//
// The store is the one of the home folder: TROVANE_HOME when set, else the
// directory of this executable. A command that only reads (query, export,
// save) never makes a store: on a home folder without one it fails. Every
// change names the store it was made in, so that a change that went to
// another home folder than meant is seen at once. Exit status: 0 done,
// 1 failed (not found, refused, bad data), 2 bad arguments.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/errors.h"
#include "platform/os/file_ops.h"
#include "platform/os/home.h"
#include "platform/os/registry.h"
#include "platform/os/registry_key.h"
#include "platform/os/sync.h"
#include "tools/running_engine.h"

namespace {

using trovane::platform::RegistryKey;
using trovane::platform::RegistryTransaction;
using trovane::platform::RegistryValue;

constexpr std::size_t kMaxValueName = 16383;

// A failure to report: the message goes to standard error as "ERROR: ...".
struct Failure {
  int status;
  std::string message;
};

[[noreturn]] void Fail(const std::string& message, int status = 1) {
  throw Failure{status, message};
}

std::string ErrorText(LONG code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
      return "The system was unable to find the specified registry key or value.";
    case ERROR_ACCESS_DENIED: return "Access is denied.";
    case ERROR_INVALID_PARAMETER:
      return "A name is too long (key names hold at most 255 characters, value names 16383).";
    case ERROR_BAD_PATHNAME: return "The key path has an empty name in it.";
    case ERROR_BUSY: return "The registry store is busy; try again.";
    case ERROR_REGISTRY_CORRUPT:
      return "The registry store " + trovane::platform::RegistryStorePath() +
             " is damaged; it was left as it is.";
    case ERROR_CANTOPEN:
      return "The registry store " + trovane::platform::RegistryStorePath() +
             " cannot be opened.";
    case ERROR_DISK_FULL: return "The disk is full.";
    default: return "Registry error " + std::to_string(code) + ".";
  }
}

void Check(LONG code) {
  if (code != ERROR_SUCCESS) Fail(ErrorText(code));
}

bool SameText(const std::string& a, const char* b) {
  if (a.size() != std::strlen(b)) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// ---- the store ----

std::string StorePath() { return trovane::platform::RegistryStorePath(); }

// A reading command ends here on a home folder without a store, rather
// than make an empty one there.
void NeedStore() {
  if (FileExists(StorePath().c_str())) return;
  // The home folder falls back to the tool's own folder only when
  // TROVANE_HOME is not set, which is then the likely mistake.
  const bool defaulted =
      trovane::platform::HomeFolder() == trovane::platform::ExecutableDirectory();
  Fail("There is no registry store " + StorePath() +
       (defaulted ? " (TROVANE_HOME is not set: give it the gateway's home folder)." : "."));
}

// The line that ends every change.
int Done() {
  std::cout << "The operation completed successfully.\n"
            << "Registry store: " << StorePath() << "\n";
  return 0;
}

// ---- keys ----

struct KeyPath {
  HKEY root = nullptr;
  std::string root_name;  // full name, as printed
  std::string sub;        // below the root, without a trailing "\"

  std::string Display() const { return sub.empty() ? root_name : root_name + "\\" + sub; }
  KeyPath Child(const std::string& name) const {
    KeyPath c = *this;
    c.sub = sub.empty() ? name : sub + "\\" + name;
    return c;
  }
};

KeyPath ParseKey(const std::string& text) {
  std::size_t slash = text.find('\\');
  std::string head = text.substr(0, slash);
  KeyPath k;
  struct Root {
    const char* brief;
    const char* full;
    HKEY key;
  };
  const Root roots[] = {{"HKLM", "HKEY_LOCAL_MACHINE", HKEY_LOCAL_MACHINE},
                        {"HKCU", "HKEY_CURRENT_USER", HKEY_CURRENT_USER},
                        {"HKCC", "HKEY_CURRENT_CONFIG", HKEY_CURRENT_CONFIG}};
  for (const Root& r : roots) {
    if (SameText(head, r.brief) || SameText(head, r.full)) {
      k.root = r.key;
      k.root_name = r.full;
    }
  }
  if (k.root == nullptr) Fail("Invalid key name \"" + text + "\": it must start with HKLM, HKCU or HKCC.");
  if (slash != std::string::npos) k.sub = text.substr(slash + 1);
  if (!k.sub.empty() && k.sub.back() == '\\') k.sub.pop_back();
  return k;
}

// Opens a key for the command; one that cannot be opened ends it.
RegistryKey OpenKey(const KeyPath& path, REGSAM sam) {
  RegistryKey key = RegistryKey::Open(path.root, path.sub.c_str(), sam);
  Check(key.error());
  return key;
}

std::vector<std::string> SubKeyNames(const RegistryKey& key) {
  std::vector<std::string> names;
  auto sub_keys = key.SubKeys();
  for (const std::string& name : sub_keys) names.push_back(name);
  Check(sub_keys.error());
  return names;
}

struct Value {
  std::string name;
  DWORD type = 0;
  std::string data;
};

bool ReadValue(HKEY key, const std::string& name, Value* v) {
  DWORD size = 0;
  LONG r = RegQueryValueEx(key, name.c_str(), nullptr, &v->type, nullptr, &size);
  if (r == ERROR_FILE_NOT_FOUND) return false;
  Check(r);
  v->name = name;
  v->data.assign(size, '\0');
  Check(RegQueryValueEx(key, name.c_str(), nullptr, &v->type,
                        reinterpret_cast<BYTE*>(v->data.data()), &size));
  v->data.resize(size);
  return true;
}

std::vector<Value> Values(const RegistryKey& key) {
  std::vector<Value> values;
  auto walk = key.Values();
  for (const RegistryValue& v : walk) values.push_back(Value{v.name, v.type, v.data});
  Check(walk.error());
  return values;
}

// ---- query ----

std::string TypeName(DWORD type) {
  switch (type) {
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    case REG_MULTI_SZ: return "REG_MULTI_SZ";
    default: {
      char buf[16];
      std::snprintf(buf, sizeof(buf), "0x%X", type);
      return buf;
    }
  }
}

std::string Hex(const std::string& data) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : data) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string ShownData(const Value& v) {
  switch (v.type) {
    case REG_SZ:
    case REG_EXPAND_SZ: return v.data.substr(0, v.data.find('\0'));
    case REG_DWORD:
      if (v.data.size() == 4) {
        DWORD d;
        std::memcpy(&d, v.data.data(), 4);
        char buf[16];
        std::snprintf(buf, sizeof(buf), "0x%x", d);
        return buf;
      }
      return Hex(v.data);
    case REG_MULTI_SZ: {
      std::string out;
      std::size_t pos = 0;
      while (pos < v.data.size()) {
        std::size_t nul = v.data.find('\0', pos);
        if (nul == pos) break;
        if (nul == std::string::npos) nul = v.data.size();
        if (!out.empty()) out += "\\0";
        out += v.data.substr(pos, nul - pos);
        pos = nul + 1;
      }
      return out;
    }
    default: return Hex(v.data);
  }
}

void PrintValue(const Value& v) {
  std::cout << "    " << (v.name.empty() ? "(Default)" : v.name) << "    " << TypeName(v.type)
            << "    " << ShownData(v) << "\n";
}

// Prints the key with its values; `only` limits them to one name. Returns
// whether anything matched.
bool PrintKey(const KeyPath& path, const RegistryKey& key, const std::string* only) {
  std::vector<Value> values;
  if (only != nullptr) {
    Value v;
    if (ReadValue(key.get(), *only, &v)) values.push_back(v);
    if (values.empty()) return false;
  } else {
    values = Values(key);
  }
  std::cout << path.Display() << "\n";
  for (const Value& v : values) PrintValue(v);
  std::cout << "\n";
  return true;
}

bool QueryTree(const KeyPath& path, const std::string* only) {
  RegistryKey key = OpenKey(path, KEY_READ);
  bool found = PrintKey(path, key, only);
  for (const std::string& name : SubKeyNames(key)) {
    found = QueryTree(path.Child(name), only) || found;
  }
  return found;
}

int Query(const KeyPath& path, const std::string* only, bool recurse) {
  RegistryKey key = OpenKey(path, KEY_READ);
  std::cout << "\n";
  if (recurse) {
    if (!QueryTree(path, only)) Fail(ErrorText(ERROR_FILE_NOT_FOUND));
    return 0;
  }
  if (!PrintKey(path, key, only)) Fail(ErrorText(ERROR_FILE_NOT_FOUND));
  if (only == nullptr) {
    for (const std::string& name : SubKeyNames(key)) {
      std::cout << path.Child(name).Display() << "\n";
    }
  }
  return 0;
}

// ---- add ----

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Encode(const std::string& type_name, const std::string& data, DWORD* type) {
  if (SameText(type_name, "REG_SZ") || SameText(type_name, "REG_EXPAND_SZ")) {
    *type = SameText(type_name, "REG_SZ") ? REG_SZ : REG_EXPAND_SZ;
    return data + '\0';
  }
  if (SameText(type_name, "REG_MULTI_SZ")) {
    *type = REG_MULTI_SZ;
    std::string out;
    std::size_t pos = 0;
    while (!data.empty()) {
      std::size_t sep = data.find("\\0", pos);
      std::string part = data.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos);
      if (part.empty()) Fail("REG_MULTI_SZ data may not hold an empty string.");
      out += part + '\0';
      if (sep == std::string::npos) break;
      pos = sep + 2;
    }
    return out + '\0';
  }
  if (SameText(type_name, "REG_DWORD")) {
    *type = REG_DWORD;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(data.c_str(), &end, 0);
    if (data.empty() || data[0] == '-' || *end != '\0' || errno != 0 || v > 0xFFFFFFFFull) {
      Fail("\"" + data + "\" is not a valid REG_DWORD value.");
    }
    DWORD d = static_cast<DWORD>(v);
    return std::string(reinterpret_cast<const char*>(&d), 4);
  }
  if (SameText(type_name, "REG_BINARY")) {
    *type = REG_BINARY;
    if (data.size() % 2 != 0) Fail("REG_BINARY data needs an even number of hex digits.");
    std::string out;
    for (std::size_t i = 0; i < data.size(); i += 2) {
      int hi = HexDigit(data[i]), lo = HexDigit(data[i + 1]);
      if (hi < 0 || lo < 0) Fail("\"" + data + "\" is not valid REG_BINARY data.");
      out += static_cast<char>(hi * 16 + lo);
    }
    return out;
  }
  Fail("Unknown type \"" + type_name + "\".", 2);
}

RegistryKey CreateKey(const KeyPath& path) {
  RegistryKey key = RegistryKey::Create(path.root, path.sub.c_str(), KEY_ALL_ACCESS);
  Check(key.error());
  return key;
}

void SetValue(HKEY key, const std::string& name, DWORD type, const std::string& data) {
  Check(RegSetValueEx(key, name.c_str(), 0, type, reinterpret_cast<const BYTE*>(data.data()),
                      static_cast<DWORD>(data.size())));
}

int Add(const KeyPath& path, const std::string* name, const std::string& type_name,
        const std::string& data) {
  DWORD type = 0;
  std::string bytes;
  if (name != nullptr) bytes = Encode(type_name, data, &type);
  RegistryKey key = CreateKey(path);
  if (name != nullptr) SetValue(key.get(), *name, type, bytes);
  key.Close();
  return Done();
}

// ---- delete ----

bool Confirm(const std::string& question) {
  std::cout << question << " (Yes/No)? " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return SameText(answer, "y") || SameText(answer, "yes");
}

void DeleteTree(const KeyPath& path) {
  {
    RegistryKey key = OpenKey(path, KEY_ALL_ACCESS);
    // Each pass deletes the first sub-key left, so the walk starts afresh.
    for (;;) {
      auto sub_keys = key.SubKeys();
      auto first = sub_keys.begin();
      if (first == sub_keys.end()) {
        Check(sub_keys.error());
        break;
      }
      DeleteTree(path.Child(*first));
    }
  }
  Check(RegDeleteKey(path.root, path.sub.c_str()));
}

int Delete(const KeyPath& path, const std::string* name, bool force) {
  if (name != nullptr) {
    RegistryKey key = OpenKey(path, KEY_ALL_ACCESS);
    if (!force && !Confirm("Delete the registry value " + (name->empty() ? "(Default)" : *name))) {
      Fail("The operation was cancelled.");
    }
    Check(RegDeleteValue(key.get(), name->c_str()));
  } else {
    OpenKey(path, KEY_READ);  // the key must exist before the question
    if (!force && !Confirm("Permanently delete the registry key " + path.Display())) {
      Fail("The operation was cancelled.");
    }
    // Everything below goes with the key, or nothing does.
    RegistryTransaction txn;
    DeleteTree(path);
    Check(txn.Commit());
  }
  return Done();
}

// ---- export ----

std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A string that the quoted form keeps exactly: its one NUL at the end, no
// line breaks. Anything else is written as hex(1) so that nothing is lost.
bool QuotedFormKeeps(const std::string& data) {
  if (data.empty() || data.back() != '\0') return false;
  return data.find_first_of(std::string("\0\r\n", 3)) == data.size() - 1;
}

std::string ExportLine(const Value& v) {
  std::string line = v.name.empty() ? "@=" : Quoted(v.name) + "=";
  if (v.type == REG_SZ && QuotedFormKeeps(v.data)) return line + Quoted(v.data.substr(0, v.data.size() - 1));
  if (v.type == REG_DWORD && v.data.size() == 4) {
    DWORD d;
    std::memcpy(&d, v.data.data(), 4);
    char buf[16];
    std::snprintf(buf, sizeof(buf), "dword:%08x", d);
    return line + buf;
  }
  if (v.type == REG_BINARY) {
    line += "hex:";
  } else {
    char buf[24];
    std::snprintf(buf, sizeof(buf), "hex(%x):", v.type);
    line += buf;
  }
  // Lines of hex pairs are broken after a comma with "\", as regedit does,
  // to stay within 80 columns.
  std::string out;
  static const char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < v.data.size(); ++i) {
    auto c = static_cast<unsigned char>(v.data[i]);
    std::string piece = {kDigits[c >> 4], kDigits[c & 15]};
    if (i + 1 < v.data.size()) piece += ',';
    if (line.size() + piece.size() > 77) {
      out += line + "\\\n";
      line = "  ";
    }
    line += piece;
  }
  return out + line;
}

void ExportTree(const KeyPath& path, std::ostream& out) {
  RegistryKey key = OpenKey(path, KEY_READ);
  out << "[" << path.Display() << "]\n";
  for (const Value& v : Values(key)) out << ExportLine(v) << "\n";
  out << "\n";
  for (const std::string& name : SubKeyNames(key)) ExportTree(path.Child(name), out);
}

int Export(const KeyPath& path, const std::string& file) {
  std::ostringstream text;
  text << "REGEDIT4\n\n";
  ExportTree(path, text);
  if (!trovane::platform::WriteWholeFile(file, text.str())) Fail("Cannot write \"" + file + "\": " + std::strerror(errno) + ".");
  std::cout << "The operation completed successfully.\n";
  return 0;
}

// ---- import ----

struct Change {
  KeyPath key;
  bool set_value = false;
  Value value;
};

class Importer {
 public:
  explicit Importer(std::istream& in) {
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines_.push_back(line);
    }
  }

  std::vector<Change> Parse() {
    std::vector<Change> changes;
    std::size_t i = 0;
    if (!lines_.empty() && lines_[0].rfind("\xEF\xBB\xBF", 0) == 0) lines_[0].erase(0, 3);
    if (lines_.empty() || Trim(lines_[0]) != "REGEDIT4") Fail("The file does not start with REGEDIT4.");
    bool have_key = false;
    KeyPath key;
    for (i = 1; i < lines_.size(); ++i) {
      line_no_ = i + 1;
      std::string line = Trim(lines_[i]);
      if (line.empty() || line[0] == ';') continue;
      if (line[0] == '[') {
        std::size_t close = line.rfind(']');
        if (close == std::string::npos || close == 1) Bad("a key line needs [KEY]");
        try {
          key = ParseKey(line.substr(1, close - 1));
        } catch (const Failure& f) {
          Fail("Line " + std::to_string(line_no_) + ": " + f.message);
        }
        have_key = true;
        changes.push_back(Change{key, false, {}});
        continue;
      }
      if (!have_key) Bad("a value comes before any [KEY] line");
      Change c{key, true, {}};
      std::size_t pos = 0;
      if (line[0] == '@') {
        pos = 1;
      } else if (line[0] == '"') {
        c.value.name = QuotedText(line, &pos);
        if (c.value.name.size() > kMaxValueName) Bad("the value name is too long");
      } else {
        Bad("expected [KEY], \"NAME\"=DATA or @=DATA");
      }
      if (pos >= line.size() || line[pos] != '=') Bad("expected = after the value name");
      ++pos;
      ParseData(line, pos, &i, &c.value);
      changes.push_back(std::move(c));
    }
    return changes;
  }

 private:
  static std::string Trim(const std::string& s) {
    std::size_t b = s.find_first_not_of(" \t"), e = s.find_last_not_of(" \t");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  }

  [[noreturn]] void Bad(const std::string& what) const {
    Fail("Line " + std::to_string(line_no_) + ": " + what + ".");
  }

  // Reads a "..." text with \\ and \" escapes starting at line[*pos].
  std::string QuotedText(const std::string& line, std::size_t* pos) const {
    std::string out;
    std::size_t p = *pos + 1;
    for (; p < line.size(); ++p) {
      char c = line[p];
      if (c == '"') {
        *pos = p + 1;
        return out;
      }
      if (c == '\\') {
        if (p + 1 >= line.size()) break;
        c = line[++p];
      }
      out += c;
    }
    Bad("a quoted text is not closed");
  }

  void ParseData(const std::string& line, std::size_t pos, std::size_t* index, Value* v) {
    std::string rest = line.substr(pos);
    if (!rest.empty() && rest[0] == '"') {
      std::size_t end = 0;
      std::string text = QuotedText(rest, &end);
      if (!Trim(rest.substr(end)).empty()) Bad("text after the closing quote");
      v->type = REG_SZ;
      v->data = text + '\0';
      return;
    }
    if (rest.rfind("dword:", 0) == 0) {
      std::string digits = rest.substr(6);
      if (digits.empty() || digits.size() > 8) Bad("dword: needs 1 to 8 hex digits");
      DWORD d = 0;
      for (char c : digits) {
        int h = HexDigit(c);
        if (h < 0) Bad("dword: needs hex digits");
        d = d * 16 + static_cast<DWORD>(h);
      }
      v->type = REG_DWORD;
      v->data.assign(reinterpret_cast<const char*>(&d), 4);
      return;
    }
    std::string bytes;
    if (rest.rfind("hex:", 0) == 0) {
      v->type = REG_BINARY;
      bytes = rest.substr(4);
    } else if (rest.rfind("hex(", 0) == 0) {
      std::size_t close = rest.find("):");
      if (close == std::string::npos || close == 4 || close > 12) Bad("hex(TYPE): expected");
      DWORD t = 0;
      for (std::size_t k = 4; k < close; ++k) {
        int h = HexDigit(rest[k]);
        if (h < 0) Bad("hex(TYPE): needs a hex type number");
        t = t * 16 + static_cast<DWORD>(h);
      }
      v->type = t;
      bytes = rest.substr(close + 2);
    } else {
      Bad("unknown data form (expected \"text\", dword:, hex: or hex(TYPE):)");
    }
    // A line that ends with "\" goes on in the next one.
    bytes = Trim(bytes);
    while (!bytes.empty() && bytes.back() == '\\') {
      bytes.pop_back();
      if (++*index >= lines_.size()) Bad("the file ends inside a hex value");
      line_no_ = *index + 1;
      bytes += Trim(lines_[*index]);
    }
    v->data.clear();
    if (Trim(bytes).empty()) return;
    std::stringstream list(bytes);
    std::string item;
    while (std::getline(list, item, ',')) {
      item = Trim(item);
      if (item.empty() || item.size() > 2) Bad("hex bytes are written as xx,xx,...");
      int value = 0;
      for (char c : item) {
        int h = HexDigit(c);
        if (h < 0) Bad("\"" + item + "\" is not a hex byte");
        value = value * 16 + h;
      }
      v->data += static_cast<char>(value);
    }
    if (bytes.back() == ',') Bad("hex bytes end with a comma");
  }

  std::vector<std::string> lines_;
  std::size_t line_no_ = 1;
};

int Import(const std::string& file) {
  std::string bytes;
  if (!trovane::platform::ReadWholeFile(file, bytes))
    Fail("Cannot read \"" + file + "\": " + std::strerror(errno) + ".");
  std::istringstream in(bytes);
  Importer importer(in);
  std::vector<Change> changes = importer.Parse();
  RegistryTransaction txn;
  for (const Change& c : changes) {
    RegistryKey key = CreateKey(c.key);
    if (c.set_value) SetValue(key.get(), c.value.name, c.value.type, c.value.data);
  }
  Check(txn.Commit());
  return Done();
}

// ---- save and restore ----

// Why a file could not be made, in words an operator can act on.
std::string WriteFailureReason(const std::string& file, DWORD why) {
  const std::size_t slash = file.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : file.substr(0, slash == 0 ? 1 : slash);
  switch (why) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return "the folder \"" + folder + "\" does not exist (make it first: mkdir -p " + folder + ").";
    case ERROR_ACCESS_DENIED: return "permission denied.";
    case ERROR_WRITE_PROTECT: return "the file system is read-only.";
    case ERROR_DISK_FULL: return "the disk is full.";
    default: return "error " + std::to_string(why) + ".";
  }
}

int Save(const std::string& file) {
  NeedStore();
  LONG error = trovane::platform::SaveRegistryStore(file);
  if (error == ERROR_CANTWRITE) {
    Fail("Cannot write \"" + file + "\": " + WriteFailureReason(file, GetLastError()) +
         " Nothing was saved.");
  }
  Check(error);
  std::cout << "The registry store " << StorePath() << " was saved to " << file << ".\n";
  return 0;
}

// Refuses a change while an engine runs on the home folder (see the top).
void NeedEngineStopped(const char* nothing_done) {
  const std::string running = trovane_tools::RunningEngineRefusal(nothing_done);
  if (!running.empty()) Fail(running);
}

int Restore(const std::string& file) {
  NeedEngineStopped("Nothing was restored.");
  LONG error = trovane::platform::RestoreRegistryStore(file);
  if (error == ERROR_FILE_NOT_FOUND) Fail("Cannot read \"" + file + "\".");
  if (error == ERROR_REGISTRY_CORRUPT) {
    Fail("\"" + file + "\" is not a whole registry store; the store was left as it was.");
  }
  Check(error);
  std::cout << "The registry store " << StorePath() << " was restored from " << file << ".\n";
  return 0;
}

// ---- arguments ----

[[noreturn]] void Usage() {
  Fail(
      "usage: trovane-reg query KEY [/v NAME] [/s]\n"
      "       trovane-reg add KEY [/v NAME [/t TYPE] [/d DATA]]\n"
      "       trovane-reg delete KEY [/v NAME] [/f]\n"
      "       trovane-reg export KEY FILE\n"
      "       trovane-reg import FILE\n"
      "       trovane-reg save FILE\n"
      "       trovane-reg restore FILE",
      2);
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) Usage();
  const std::string& cmd = args[0];
  if (SameText(cmd, "import") || SameText(cmd, "save") || SameText(cmd, "restore")) {
    if (args.size() != 2) Usage();
    if (SameText(cmd, "save")) return Save(args[1]);
    if (SameText(cmd, "restore")) return Restore(args[1]);
    NeedEngineStopped("Nothing was imported.");
    return Import(args[1]);
  }
  if (args.size() < 2) Usage();
  KeyPath key = ParseKey(args[1]);
  if (SameText(cmd, "export")) {
    if (args.size() != 3) Usage();
    NeedStore();
    return Export(key, args[2]);
  }
  bool have_name = false, have_type = false, have_data = false, recurse = false, force = false;
  std::string name, type = "REG_SZ", data;
  for (std::size_t i = 2; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto next = [&]() -> const std::string& {
      if (i + 1 >= args.size()) Usage();
      return args[++i];
    };
    if (SameText(a, "/v")) {
      name = next();
      have_name = true;
    } else if (SameText(a, "/t")) {
      type = next();
      have_type = true;
    } else if (SameText(a, "/d")) {
      data = next();
      have_data = true;
    } else if (SameText(a, "/s")) {
      recurse = true;
    } else if (SameText(a, "/f")) {
      force = true;
    } else {
      Usage();
    }
  }
  const std::string* only = have_name ? &name : nullptr;
  if (SameText(cmd, "query")) {
    if (have_type || have_data || force) Usage();
    NeedStore();
    return Query(key, only, recurse);
  }
  if (SameText(cmd, "add")) {
    if (recurse || force || ((have_type || have_data) && !have_name)) Usage();
    NeedEngineStopped("Nothing was changed.");
    return Add(key, only, type, data);
  }
  if (SameText(cmd, "delete")) {
    if (recurse || have_type || have_data) Usage();
    NeedStore();  // nothing to delete in a store that is not there
    NeedEngineStopped("Nothing was deleted.");
    return Delete(key, only, force);
  }
  Usage();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return Run(args);
  } catch (const Failure& f) {
    std::cout.flush();
    if (f.status == 2 && f.message.rfind("usage:", 0) == 0) {
      std::cerr << f.message << "\n";
    } else {
      std::cerr << "ERROR: " << f.message << "\n";
    }
    return f.status;
  }
}
