#include "platform/os/disk_full.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/os/append_file.h"
#include "platform/os/errors.h"
#include "platform/os/event_log.h"
#include "test_support/console_capture.h"
#include "test_support/temp_home.h"

namespace {

using trovane::platform::AppendFile;
using trovane::platform::EventLogPath;
using trovane::platform::NoteWriteFailed;
using trovane::platform::NoteWriteSucceeded;
using trovane::test_support::Capture;

// The reporter remembers files for the whole process: every test names
// files of its own home.
class DiskFull : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.emplace("trovane-diskfull");
    ASSERT_FALSE(home_->path().empty());
  }
  void TearDown() override { home_.reset(); }

  std::string File(const std::string& name) {
    std::string path = home_->path() + "/" + name;
    std::ofstream(path) << "x\n";
    return path;
  }
  // The event log's lines that mention `text`.
  std::vector<std::string> Events(const std::string& text) {
    std::ifstream in(EventLogPath());
    std::vector<std::string> found;
    for (std::string line; std::getline(in, line);)
      if (line.find(text) != std::string::npos) found.push_back(line);
    return found;
  }
  static int Count(const std::string& haystack, const std::string& needle) {
    int n = 0;
    for (auto at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + 1))
      ++n;
    return n;
  }

  std::optional<trovane::test_support::TempHome> home_;
};

TEST_F(DiskFull, NoRoomIsReportedOnceAndRoomAgainOnce) {
  const std::string log = File("session.log");
  std::string err = Capture(2, [&] {
    NoteWriteFailed(log, ENOSPC);
    NoteWriteFailed(log, ENOSPC);
    NoteWriteFailed(log, EDQUOT);
  });
  EXPECT_EQ(Count(err, "No room to write " + log + ": No space left on device"), 1) << err;
  std::vector<std::string> failed = Events("No room to write " + log);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("\tTrovane Storage\tError\t1\t"), std::string::npos) << failed[0];

  err = Capture(2, [&] {
    NoteWriteSucceeded(log);
    NoteWriteSucceeded(log);
  });
  EXPECT_EQ(Count(err, "There is room again to write " + log), 1) << err;
  std::vector<std::string> again = Events("There is room again to write " + log);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_NE(again[0].find("\tTrovane Storage\tInformation\t2\t"), std::string::npos);

  // Full again later: reported again, once.
  Capture(2, [&] {
    NoteWriteFailed(log, ENOSPC);
    NoteWriteFailed(log, ENOSPC);
  });
  EXPECT_EQ(Events("No room to write " + log).size(), 2u);
}

TEST_F(DiskFull, OtherErrorsAndFilesThatNeverFailedSayNothing) {
  const std::string log = File("other.log");
  std::string err = Capture(2, [&] {
    for (int error : {EIO, EACCES, EBADF, EFBIG, 0}) NoteWriteFailed(log, error);
    NoteWriteSucceeded(log);
  });
  EXPECT_EQ(err, "");
  EXPECT_TRUE(Events(log).empty());
}

TEST_F(DiskFull, EachFileIsReportedOnItsOwn) {
  const std::string a = File("a.log");
  const std::string b = File("b.log");
  Capture(2, [&] {
    NoteWriteFailed(a, ENOSPC);
    NoteWriteFailed(b, ENOSPC);
    NoteWriteFailed(a, ENOSPC);
    NoteWriteSucceeded(a);
  });
  EXPECT_EQ(Events("No room to write " + a).size(), 1u);
  EXPECT_EQ(Events("No room to write " + b).size(), 1u);
  EXPECT_EQ(Events("There is room again to write " + a).size(), 1u);
  EXPECT_TRUE(Events("There is room again to write " + b).empty());
  Capture(2, [&] { NoteWriteSucceeded(b); });
  EXPECT_EQ(Events("There is room again to write " + b).size(), 1u);
}

TEST_F(DiskFull, AnAppendThatFindsNoRoomFailsAndIsReported) {
  // /dev/full refuses every write with ENOSPC, as a full disk does.
  std::shared_ptr<AppendFile> full = AppendFile::Open("/dev/full");
  if (!full) GTEST_SKIP() << "no /dev/full here";
  std::string err = Capture(2, [&] {
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(full->Write("one line\r\n"));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_FALSE(full->Write("another line\r\n"));
  });
  EXPECT_EQ(Count(err, "No room to write /dev/full"), 1) << err;
}

}  // namespace
