// CLanguageDLL: chooses the language of the engine's texts and makes its
// language file the place where string look-ups go first.
//
// Language files replace the original platform's resource modules: a text
// file "<base>_<code>.lng" (see CStringModule for the format), where <base>
// is the program's name beside the executable unless a base is given. The
// built-in texts are English, so "ENU" and "ENG" need no file.
//
// The choice runs once per process, before the engine thread starts: the
// command-line option LANGUAGE=<code> (then removed from the command line),
// else the value "Language" of HKEY_CURRENT_USER\SOFTWARE\Vorn
// Software\Settings, else the user's locale. Load and Unload are guarded by
// a process-wide lock; the object belongs to the engine.
#pragma once

#include <memory>
#include <string>

#include "platform/os/win_types.h"

namespace trovane::foundation {
class CStringModule;
}

class CLanguageDLL {
 public:
  // `base_name` nullptr or "": the program's name in the executable's
  // directory; a name without "/" is taken in that directory too.
  explicit CLanguageDLL(const char* base_name = nullptr);
  CLanguageDLL(const CLanguageDLL&) = delete;
  CLanguageDLL& operator=(const CLanguageDLL&) = delete;
  ~CLanguageDLL();

  // TRUE, with the language recorded, when the file of `code` loads or the
  // code is ENU or ENG. Codes that are not 1 to 8 letters are refused, so
  // that no code can name a path.
  BOOL TryLanguage(const char* code);

  // Loads the language file `path` and makes it the one in force; TRUE on
  // success. Whatever was loaded before is unloaded first.
  BOOL Load(const std::string& path);

  // Back to the built-in texts.
  void Unload();

  const std::string& ModulePath() const { return module_path_; }
  const std::string& Language() const { return language_; }

  // Lets a test run the once-per-process choice again.
  static void ResetChoiceForTesting();

 private:
  std::string FileFor(const std::string& code) const;

  std::shared_ptr<const trovane::foundation::CStringModule> previous_;
  std::shared_ptr<const trovane::foundation::CStringModule> module_;
  std::string module_path_;
  std::string base_name_;
  std::string language_;
};

// Finds the option LANGUAGE=<code> in `command_line` (the word in any letter
// case anywhere in the line, white space allowed around "="; the code runs
// to the next white space, 1 to 79 characters), removes it from the line and
// returns the code; "" when there is none.
std::string TakeLanguageOption(std::string& command_line);
