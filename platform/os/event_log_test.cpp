#include "platform/os/event_log.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "platform/os/errors.h"
#include "test_support/console_capture.h"
#include "test_support/descriptors.h"
#include "test_support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using trovane::platform::EventLogPath;
using trovane::platform::EventMessage;
using trovane::platform::RegisterEventMessageTable;
using trovane::platform::SetEventLogEcho;
using trovane::test_support::Capture;

const EventMessage kMessages[] = {
    {0, "The %1 service was installed successfully.\r\n"},
    {8, "%1.\r\n"},
    {20, "%1 then %2; %%1 is literal; %3 is not there\r\n"},
};

class EventLog : public ::testing::Test {
 protected:
  void SetUp() override {
    home_dir_.emplace("trovane-evlog");
    home_ = home_dir_->path();
    ASSERT_FALSE(home_.empty());
    RegisterEventMessageTable("TrovaneEngine", kMessages, std::size(kMessages));
    source_ = RegisterEventSource(nullptr, "TrovaneEngine");
    ASSERT_NE(source_, nullptr);
  }
  void TearDown() override {
    SetEventLogEcho(false);
    if (source_ != nullptr) DeregisterEventSource(source_);
    home_dir_.reset();
  }

  BOOL Report(WORD type, DWORD id, std::vector<const char*> strings, HANDLE source = nullptr) {
    return ReportEvent(source != nullptr ? source : source_, type, 0, id, nullptr,
                       static_cast<WORD>(strings.size()), 0, strings.data(), nullptr);
  }

  std::vector<std::string> Lines() {
    std::ifstream in(EventLogPath());
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

  static std::vector<std::string> Fields(const std::string& line) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
      std::size_t tab = line.find('\t', start);
      out.push_back(line.substr(start, tab - start));
      if (tab == std::string::npos) return out;
      start = tab + 1;
    }
  }

  std::optional<trovane::test_support::TempHome> home_dir_;
  std::string home_;
  HANDLE source_ = nullptr;
};

TEST_F(EventLog, EventIsOneLineOfTimeSourceTypeIdAndMessageText) {
  ASSERT_TRUE(Report(EVENTLOG_INFORMATION_TYPE, 0, {"TrovaneEngine"}));
  ASSERT_TRUE(Report(EVENTLOG_ERROR_TYPE, 8, {"TrovaneEngine already running - terminating"}));
  EXPECT_EQ(EventLogPath(), home_ + "/EventLog/Application.log");
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  auto first = Fields(lines[0]);
  ASSERT_EQ(first.size(), 5u);
  EXPECT_TRUE(std::regex_match(first[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << first[0];
  EXPECT_EQ(first[1], "TrovaneEngine");
  EXPECT_EQ(first[2], "Information");
  EXPECT_EQ(first[3], "0");
  EXPECT_EQ(first[4], "The TrovaneEngine service was installed successfully.");
  auto second = Fields(lines[1]);
  EXPECT_EQ(second[2], "Error");
  EXPECT_EQ(second[3], "8");
  EXPECT_EQ(second[4], "TrovaneEngine already running - terminating.");
}

TEST_F(EventLog, InsertsFillTheMessageAndNeverBreakTheLine) {
  struct Case {
    DWORD id;
    std::vector<const char*> strings;
    const char* text;
  } cases[] = {
      {20, {"one", "two"}, "one then two; %1 is literal; %3 is not there"},
      {8, {"tab\there\r\nnext line"}, "tab here  next line."},
      {8, {}, "%1."},
      {99, {"no", "table", "entry"}, "no table entry"},
      {8, {nullptr}, "."},
  };
  for (const Case& c : cases) ASSERT_TRUE(Report(EVENTLOG_WARNING_TYPE, c.id, c.strings));
  auto lines = Lines();
  ASSERT_EQ(lines.size(), std::size(cases));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto fields = Fields(lines[i]);
    ASSERT_EQ(fields.size(), 5u) << lines[i];
    EXPECT_EQ(fields[2], "Warning");
    EXPECT_EQ(fields[4], cases[i].text);
  }
}

TEST_F(EventLog, SourceWithoutATableLogsItsStrings) {
  HANDLE other = RegisterEventSource("", "Trovane Tool");
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(Report(EVENTLOG_AUDIT_FAILURE, 4, {"free", "text"}, other));
  DeregisterEventSource(other);
  auto fields = Fields(Lines().at(0));
  EXPECT_EQ(fields[1], "Trovane Tool");
  EXPECT_EQ(fields[2], "Audit Failure");
  EXPECT_EQ(fields[4], "free text");
}

TEST_F(EventLog, EchoCopiesEachLineToStandardError) {
  std::string quiet = Capture(2, [&] { Report(EVENTLOG_INFORMATION_TYPE, 8, {"Starting Engine"}); });
  EXPECT_EQ(quiet, "");
  SetEventLogEcho(true);
  std::string echoed =
      Capture(2, [&] { Report(EVENTLOG_INFORMATION_TYPE, 8, {"Engine stopped"}); });
  EXPECT_NE(echoed.find("\tTrovaneEngine\tInformation\t8\tEngine stopped.\n"), std::string::npos)
      << echoed;
  EXPECT_EQ(Lines().size(), 2u);
}

TEST_F(EventLog, EventIsWrittenWhenTheProcessHasNoDescriptorLeft) {
  ASSERT_TRUE(Report(EVENTLOG_INFORMATION_TYPE, 8, {"Starting"}));
  {
    trovane::test_support::DescriptorsUsedUp full;
    EXPECT_TRUE(Report(EVENTLOG_WARNING_TYPE, 8, {"Out of file descriptors"}));
  }
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ("Out of file descriptors.", Fields(lines[1]).back());
}

TEST_F(EventLog, LogRemovedMeanwhileIsMadeAgain) {
  ASSERT_TRUE(Report(EVENTLOG_INFORMATION_TYPE, 8, {"first"}));
  fs::remove(EventLogPath());
  ASSERT_TRUE(Report(EVENTLOG_INFORMATION_TYPE, 8, {"second"}));
  const std::vector<std::string> lines = Lines();
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("second.", Fields(lines[0]).back());
}

TEST_F(EventLog, BadSourcesAreRefused) {
  SetLastError(0);
  EXPECT_EQ(RegisterEventSource("otherhost", "TrovaneEngine"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegisterEventSource(nullptr, ""), nullptr);
  HANDLE h = RegisterEventSource(nullptr, "TrovaneEngine");
  ASSERT_TRUE(DeregisterEventSource(h));
  EXPECT_FALSE(DeregisterEventSource(h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(Report(EVENTLOG_ERROR_TYPE, 8, {"lost"}, h));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

}  // namespace
