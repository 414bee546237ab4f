// Shared by the tests of the console facilities: captures what a block
// writes to standard output or standard error.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

namespace trovane::test_support {

// Runs `block` with descriptor `fd` (1 or 2) sent to a temporary file and
// returns what was written there.
inline std::string Capture(int fd, const std::function<void()>& block) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::FILE* sink = std::tmpfile();
  int saved = ::dup(fd);
  ::dup2(::fileno(sink), fd);
  block();
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(saved, fd);
  ::close(saved);
  std::string out;
  std::rewind(sink);
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), sink)) > 0) out.append(buf, n);
  std::fclose(sink);
  return out;
}

}  // namespace trovane::test_support
