// CPolicyEngine: what users, groups, rights and request criteria ask of the
// engine. The engine implements it and installs itself before it loads the
// configuration; tests install a fake, so that this subsystem runs on its
// own.
#pragma once

#include <string>

#include "platform/os/win_types.h"

class CGroupMemberDatabase;
class CRight;

class CPolicyEngine {
 public:
  CPolicyEngine() = default;
  CPolicyEngine(const CPolicyEngine&) = delete;
  CPolicyEngine& operator=(const CPolicyEngine&) = delete;
  // May throw, as CObject's may: the engine is a class-library object too.
  virtual ~CPolicyEngine() noexcept(false) = default;

  // The engine's one user and group database. The engine owns it for its
  // whole life; its lock is the user database lock, which callers hold
  // around every look-up and every use of what they found. Any thread.
  virtual CGroupMemberDatabase& GetUserDatabase() = 0;

  // The engine's default right of type 0 (access), 1 (start/stop) or 2
  // (edit); nullptr for any other type. The engine owns it. Any thread.
  virtual CRight* GetDefaultRight(int right_type) = 0;

  // Whether the dial-up profile of that name is connected now (the dialer's
  // on-line test); FALSE when there is no such profile or no dialer. Any
  // thread; it may take the dialer's own locks.
  virtual BOOL IsProfileOnLine(const std::string& profile) = 0;
};

// Installs the engine that policy objects ask (nullptr: none). The caller
// keeps it and uninstalls it before destroying it. Any thread.
void SetPolicyEngine(CPolicyEngine* engine);

// The installed engine, or nullptr.
CPolicyEngine* GetPolicyEngine();

// The installed engine's user database, or nullptr when no engine is
// installed (every user and group look-up then finds nothing).
CGroupMemberDatabase* PolicyUserDatabase();
