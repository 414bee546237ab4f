#include "foundation/resource_strings.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/os/file_ops.h"

namespace trovane::foundation {
namespace {

std::mutex g_module_mu;
std::shared_ptr<const CStringModule> g_module;

std::shared_ptr<const CStringModule> CurrentModule() {
  std::lock_guard<std::mutex> lock(g_module_mu);
  return g_module;
}

const char* FindBuiltin(UINT id) {
  const BuiltinString* end = kBuiltinStrings + kBuiltinStringCount;
  const BuiltinString* it = std::lower_bound(
      kBuiltinStrings, end, id, [](const BuiltinString& s, UINT v) { return s.id < v; });
  return it != end && it->id == id ? it->text : nullptr;
}

bool Unescape(const std::string& in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      out += in[i];
      continue;
    }
    if (++i == in.size()) return false;
    switch (in[i]) {
      case 't': out += '\t'; break;
      case 'n': out += '\n'; break;
      case '\\': out += '\\'; break;
      default: return false;
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<CStringModule> CStringModule::LoadFile(const std::string& path,
                                                      std::string* error) {
  std::string bytes;
  if (!trovane::platform::ReadWholeFile(path, bytes)) {
    if (error) *error = "cannot open " + path;
    return nullptr;
  }
  std::istringstream in(bytes);
  auto module = std::unique_ptr<CStringModule>(new CStringModule);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::size_t tab = line.find('\t');
    std::string text;
    bool ok = tab != std::string::npos && tab > 0 && tab <= 10 &&
              std::all_of(line.begin(), line.begin() + static_cast<long>(tab),
                          [](char c) { return c >= '0' && c <= '9'; }) &&
              Unescape(line.substr(tab + 1), text);
    unsigned long id = ok ? std::stoul(line.substr(0, tab)) : 0;
    if (!ok || id > 0xFFFF) {
      if (error) *error = path + ": line " + std::to_string(number) + " is not \"id<TAB>text\"";
      return nullptr;
    }
    module->texts_[static_cast<UINT>(id)] = std::move(text);
  }
  return module;
}

const std::string* CStringModule::Find(UINT id) const {
  auto it = texts_.find(id);
  return it == texts_.end() ? nullptr : &it->second;
}

void SetStringModule(std::shared_ptr<const CStringModule> module) {
  std::lock_guard<std::mutex> lock(g_module_mu);
  g_module = std::move(module);
}

}  // namespace trovane::foundation

BOOL LoadString(UINT id, std::string& out) {
  using namespace trovane::foundation;
  if (auto module = CurrentModule()) {
    if (const std::string* text = module->Find(id)) {
      out = *text;
      return TRUE;
    }
  }
  const char* text = FindBuiltin(id);
  out = text != nullptr ? text : "";
  return text != nullptr;
}

std::string LoadStringText(UINT id) {
  std::string out;
  LoadString(id, out);
  return out;
}

namespace {

struct DisplayTable {
  UINT first_id;
  int count;
};
constexpr DisplayTable kVariables{32000, 38};
constexpr DisplayTable kCacheVariables{32064, 9};
constexpr DisplayTable kOperators{32096, 9};
constexpr DisplayTable kScheduleActions{32160, 16};
constexpr std::size_t kMaxDisplayText = 200;

struct DisplayTexts {
  std::vector<std::string> variables, cache_variables, operators, schedule_actions;
};

const DisplayTexts& Texts() {
  // Read once, after the engine has chosen the language.
  static const DisplayTexts* texts = [] {
    auto* t = new DisplayTexts;
    auto fill = [](const DisplayTable& table, std::vector<std::string>& into) {
      for (int i = 0; i < table.count; ++i) {
        std::string text = LoadStringText(table.first_id + static_cast<UINT>(i));
        if (text.size() > kMaxDisplayText) text.resize(kMaxDisplayText);
        into.push_back(std::move(text));
      }
    };
    fill(kVariables, t->variables);
    fill(kCacheVariables, t->cache_variables);
    fill(kOperators, t->operators);
    fill(kScheduleActions, t->schedule_actions);
    return t;
  }();
  return *texts;
}

const char* Pick(const std::vector<std::string>& table, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= table.size()) return "";
  return table[static_cast<std::size_t>(index)].c_str();
}

}  // namespace

const char* GetVariableName(int index) { return Pick(Texts().variables, index); }
const char* GetOperatorName(int index) { return Pick(Texts().operators, index); }
const char* GetCacheVariableName(int index) { return Pick(Texts().cache_variables, index); }
const char* GetScheduleActionName(int index) { return Pick(Texts().schedule_actions, index); }
