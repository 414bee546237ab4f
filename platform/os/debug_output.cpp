#include "platform/os/debug_output.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

namespace trovane::platform {
namespace {
std::atomic<bool> g_to_stderr{false};
}

void SetDebugOutputToStderr(bool on) { g_to_stderr.store(on, std::memory_order_relaxed); }
bool DebugOutputToStderr() { return g_to_stderr.load(std::memory_order_relaxed); }

}  // namespace trovane::platform

void OutputDebugStringA(const char* text) {
  if (text == nullptr || !trovane::platform::DebugOutputToStderr()) return;
  std::size_t n = std::strlen(text);
  while (n > 0) {
    ssize_t written = ::write(STDERR_FILENO, text, n);
    if (written <= 0) return;  // nobody to tell about a broken standard error
    text += written;
    n -= static_cast<std::size_t>(written);
  }
}
