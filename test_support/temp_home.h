// Folders of a test's own: a temporary folder removed with everything in it
// when the test is done, and a temporary home, which is such a folder that
// TROVANE_HOME names for as long as it lives (the settings, logs and named
// objects of the code under test go there, never into another test's home).
#pragma once

#include <optional>
#include <string>

namespace trovane::test_support {

// Makes a fresh folder /tmp/<prefix>-XXXXXX; removes it, with its contents,
// when destroyed. path() is empty when the folder could not be made (the
// constructor has then already failed the running test).
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "trovane-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A TempDir that TROVANE_HOME names while it lives; the value TROVANE_HOME
// had before (or its absence) comes back when it is destroyed, so that one
// test's home never leaks into the next.
class TempHome {
 public:
  explicit TempHome(const std::string& prefix = "trovane-home");
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::string& path() const { return dir_.path(); }

 private:
  std::optional<std::string> previous_;
  TempDir dir_;
};

// Sets TROVANE_HOME to `value` while it lives (a folder the test made or a
// path that cannot be one), then puts back what was there before.
class ScopedHomeVariable {
 public:
  explicit ScopedHomeVariable(const std::string& value);
  ~ScopedHomeVariable();
  ScopedHomeVariable(const ScopedHomeVariable&) = delete;
  ScopedHomeVariable& operator=(const ScopedHomeVariable&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace trovane::test_support
