#include "platform/os/append_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/os/errors.h"
#include "test_support/temp_home.h"

namespace {

using trovane::platform::AppendFile;

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Holds the process's file-size limit at `bytes` while it lives: a write
// that crosses it goes in only in part and the next one fails, as a write
// that meets a full disk does.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  sighandler_t old_handler_;
  bool ok_ = false;
};

TEST(AppendFile, LinesThatDoNotFitAreCutBackToTheLastWholeLine) {
  trovane::test_support::TempDir dir("trovane-append");
  const std::string path = dir.path() + "/service.log";
  std::shared_ptr<AppendFile> file = AppendFile::Open(path);
  ASSERT_TRUE(file);
  const std::string first = "12/25/26 10:00:00\tService started successfully\r\n";
  ASSERT_TRUE(file->Write(first));

  const std::string line = "12/25/26 10:00:01\tsome session line of a fair length\r\n";
  struct Case {
    const char* what;
    std::size_t room;  // bytes the file may still grow by
    std::size_t lines_kept;
  };
  const Case cases[] = {
      {"no room at all", 0, 0},
      {"room for part of the first line", 10, 0},
      {"room for one line and part of the next", 60, 1},
      {"room for exactly two lines", 2 * 54, 2},
  };
  ASSERT_EQ(line.size(), 54u);
  std::string expected = first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t size = Contents(path).size();
    std::string batch;
    for (int i = 0; i < 4; ++i) batch += line;
    {
      FileSizeLimit limit(size + c.room);
      ASSERT_TRUE(limit.ok());
      EXPECT_FALSE(file->Write(batch));
    }
    for (std::size_t i = 0; i < c.lines_kept; ++i) expected += line;
    EXPECT_EQ(Contents(path), expected);
  }
  // With room again the next lines follow the whole ones.
  EXPECT_TRUE(file->Write(line));
  EXPECT_EQ(Contents(path), expected + line);
}

}  // namespace
