// Debugger output and message boxes: the two ways the program talks to the
// person at the console.
#include <gtest/gtest.h>

#include "platform/os/debug_output.h"
#include "platform/os/message_box.h"
#include "test_support/console_capture.h"

namespace {

using trovane::platform::SetDebugOutputToStderr;
using trovane::test_support::Capture;

TEST(DebugOutput, ReachesStandardErrorOnlyInTheForeground) {
  SetDebugOutputToStderr(false);
  EXPECT_EQ(Capture(2, [] { OutputDebugStringA("[TrovaneEngine](7): dropped\n"); }), "");
  SetDebugOutputToStderr(true);
  EXPECT_EQ(Capture(2, [] { OutputDebugStringA("[TrovaneEngine](7): shown\n"); }),
            "[TrovaneEngine](7): shown\n");
  EXPECT_EQ(Capture(2, [] { OutputDebugStringA(nullptr); }), "");
  SetDebugOutputToStderr(false);
}

TEST(MessageBox, PrintsItsTextOnStandardOutputAndAnswersOk) {
  int answer = 0;
  std::string out = Capture(1, [&] {
    answer = MessageBox(nullptr, "Trovane Engine is running", "Trovane Engine",
                        MB_OK | MB_ICONINFORMATION | MB_SERVICE_NOTIFICATION);
  });
  EXPECT_EQ(out, "Trovane Engine is running\n");
  EXPECT_EQ(answer, IDOK);
}

}  // namespace
