#include "platform/os/message_box.h"

#include <cstdio>

int MessageBox(HWND /*owner*/, const char* text, const char* /*caption*/, UINT /*type*/) {
  std::fputs(text != nullptr ? text : "", stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return IDOK;
}
