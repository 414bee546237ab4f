// What the tools that change a home folder's store ask before they do:
// whether an engine runs on it. A running engine holds its configuration
// in memory and writes it back whole on its next save, so a change made
// beside it would be dropped, or mixed with its own.
#pragma once

#include <string>

namespace trovane_tools {

// Empty when no engine runs on the current home folder; otherwise the
// refusal to print: which process runs (its id, when it can be seen), what
// to do (stop it first, and how), and `nothing_done` (such as "Nothing was
// restored.") at the end.
std::string RunningEngineRefusal(const std::string& nothing_done);

}  // namespace trovane_tools
