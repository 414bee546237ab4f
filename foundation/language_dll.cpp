#include "foundation/language_dll.h"

#include <cctype>
#include <cstring>
#include <mutex>

#include "foundation/resource_strings.h"
#include "platform/os/command_line.h"
#include "platform/os/home.h"
#include "platform/os/locale.h"
#include "platform/os/registry.h"
#include "platform/os/registry_key.h"

namespace {

std::mutex g_load_mu;
bool g_choice_made = false;
std::mutex g_choice_mu;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool EqualsNoCase(const std::string& a, const char* b) {
  std::size_t n = std::char_traits<char>::length(b);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

std::string ProgramName() {
  std::string path = trovane::platform::ExecutablePath();
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ReadUserLanguage() {
  trovane::platform::RegistryKey key = trovane::platform::RegistryKey::Open(
      HKEY_CURRENT_USER, "SOFTWARE\\Vorn Software\\Settings", KEY_READ);
  if (!key) return "";
  char buf[80] = {};
  DWORD size = sizeof(buf) - 1, type = 0;
  std::string value;
  if (RegQueryValueEx(key.get(), "Language", nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) ==
          ERROR_SUCCESS &&
      type == REG_SZ) {
    value = std::string(buf, strnlen(buf, size));
  }
  return value;
}

}  // namespace

std::string TakeLanguageOption(std::string& line) {
  static const char kWord[] = "LANGUAGE";
  const std::size_t word = sizeof(kWord) - 1;
  for (std::size_t start = 0; start + word <= line.size(); ++start) {
    if (!EqualsNoCase(line.substr(start, word), kWord)) continue;
    std::size_t i = start + word;
    while (i < line.size() && IsSpace(line[i])) ++i;
    if (i == line.size() || line[i] != '=') continue;
    ++i;
    while (i < line.size() && IsSpace(line[i])) ++i;
    std::size_t code_start = i;
    while (i < line.size() && !IsSpace(line[i])) ++i;
    std::size_t length = i - code_start;
    if (length == 0 || length > 79) continue;
    std::string code = line.substr(code_start, length);
    line.erase(start, i - start);
    return code;
  }
  return "";
}

CLanguageDLL::CLanguageDLL(const char* base_name) : base_name_(base_name != nullptr ? base_name : "") {
  std::lock_guard<std::mutex> lock(g_choice_mu);
  if (g_choice_made) return;
  g_choice_made = true;
  std::string code = TakeLanguageOption(trovane::platform::CommandLine());
  if (!code.empty() && TryLanguage(code.c_str())) return;
  code = ReadUserLanguage();
  if (!code.empty() && TryLanguage(code.c_str())) return;
  TryLanguage(trovane::platform::UserLanguageAbbreviation().c_str());
}

CLanguageDLL::~CLanguageDLL() { Unload(); }

std::string CLanguageDLL::FileFor(const std::string& code) const {
  std::string base = base_name_.empty() ? ProgramName() : base_name_;
  if (base.find('/') == std::string::npos) base = trovane::platform::ExecutableDirectory() + "/" + base;
  return base + "_" + code + ".lng";
}

BOOL CLanguageDLL::TryLanguage(const char* code) {
  std::string c = code != nullptr ? code : "";
  if (c.empty() || c.size() > 8) return FALSE;
  for (char ch : c)
    if (!std::isalpha(static_cast<unsigned char>(ch))) return FALSE;
  if (EqualsNoCase(c, "ENU") || EqualsNoCase(c, "ENG")) {
    language_ = c;
    return TRUE;
  }
  // Language files are named in capitals, but codes typed by people or
  // stored by other tools may not be.
  std::string upper = c;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (!Load(FileFor(c)) && (upper == c || !Load(FileFor(upper)))) return FALSE;
  language_ = c;
  return TRUE;
}

BOOL CLanguageDLL::Load(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_load_mu);
  if (module_) {
    trovane::foundation::SetStringModule(previous_);
    module_.reset();
    module_path_.clear();
    language_.clear();
  }
  std::shared_ptr<const trovane::foundation::CStringModule> module =
      trovane::foundation::CStringModule::LoadFile(path, nullptr);
  if (!module) return FALSE;
  previous_ = nullptr;  // the built-in texts are the only module below a language
  module_ = module;
  module_path_ = path;
  trovane::foundation::SetStringModule(module_);
  return TRUE;
}

void CLanguageDLL::Unload() {
  std::lock_guard<std::mutex> lock(g_load_mu);
  if (!module_) return;
  trovane::foundation::SetStringModule(previous_);
  module_.reset();
  module_path_.clear();
  language_.clear();
}

void CLanguageDLL::ResetChoiceForTesting() {
  std::lock_guard<std::mutex> lock(g_choice_mu);
  g_choice_made = false;
}
