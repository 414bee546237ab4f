// The string table: display texts, event texts and descriptions by id.
//
// The built-in English texts are compiled in. A language file
// ("<program>_<code>.lng" beside the executable, loaded by CLanguageDLL)
// may replace any of them; while one is in force every look-up asks it
// first. Look-ups are safe from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "platform/os/win_types.h"

namespace trovane::foundation {

struct BuiltinString {
  UINT id;
  const char* text;
};
extern const BuiltinString kBuiltinStrings[];
extern const std::size_t kBuiltinStringCount;

// The texts of one language file. Its format: one text per line, the id in
// decimal, a tab, then the text, in which "\t", "\n" and "\\" stand for a
// tab, a line feed and a backslash. Empty lines and lines starting with "#"
// are skipped.
class CStringModule {
 public:
  // Reads a language file; nullptr (with `error` set when given) when it
  // cannot be read or a line is malformed.
  static std::unique_ptr<CStringModule> LoadFile(const std::string& path, std::string* error);

  // The text of `id`, or nullptr when the file lacks it.
  const std::string* Find(UINT id) const;

 private:
  std::map<UINT, std::string> texts_;
};

// Makes `module` the language in force (nullptr: the built-in texts only).
void SetStringModule(std::shared_ptr<const CStringModule> module);

}  // namespace trovane::foundation

// The text of `id` from the language in force, else the built-in one. FALSE
// with `out` empty when no text has that id.
BOOL LoadString(UINT id, std::string& out);
std::string LoadStringText(UINT id);

// Display texts of the request variables (32000 + index, 38), comparison
// operators (32096 + index, 9), cache-entry variables (32064 + index, 9) and
// schedule actions (32160 + index, 16). The tables are read from the string
// table once, on the first call of any of them, at most 200 characters each;
// an index outside a table gives "".
const char* GetVariableName(int index);
const char* GetOperatorName(int index);
const char* GetCacheVariableName(int index);
const char* GetScheduleActionName(int index);
