#include "tools/running_engine.h"

#include <vector>

#include "platform/os/sync.h"

namespace trovane_tools {

namespace {
// The mutex the engine holds for its whole run.
constexpr char kEngineMutex[] = "TrovaneEngineApp";
}  // namespace

std::string RunningEngineRefusal(const std::string& nothing_done) {
  if (!trovane::platform::IsNamedObjectOpen(kEngineMutex)) return "";
  const std::vector<DWORD> holders = trovane::platform::NamedObjectHolders(kEngineMutex);
  std::string who;
  for (DWORD pid : holders) who += (who.empty() ? "" : ", ") + std::to_string(pid);
  std::string text = "The engine is running on this home folder";
  text += who.empty() ? "" : (holders.size() == 1 ? " (process " : " (processes ") + who + ")";
  text +=
      "; stop it first (trovane-engine -stop, or Ctrl-C in the foreground). " + nothing_done;
  return text;
}

}  // namespace trovane_tools
