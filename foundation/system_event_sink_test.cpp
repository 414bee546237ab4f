#include "foundation/system_event_sink.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

struct Event {
  int category;
  int code;
  std::string source;
  std::string text;
  std::string user;
};

class Capture : public CSystemEventSink {
 public:
  DWORD PostSystemEvent(int category, int code, const char* source, const char* text,
                        const char* user) override {
    events.push_back(Event{category, code, source, text, user});
    return 0;
  }
  std::vector<Event> events;
};

// Installs a sink for one test and puts back the one before it.
class SystemEventSink : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = SetSystemEventSink(&capture_); }
  void TearDown() override { EXPECT_EQ(SetSystemEventSink(previous_), &capture_); }

  // Held by pointer: a sink's destructor may throw, a fixture's may not.
  std::unique_ptr<Capture> capture_holder_ = std::make_unique<Capture>();
  Capture& capture_ = *capture_holder_;
  CSystemEventSink* previous_ = nullptr;
};

TEST_F(SystemEventSink, AnEventReachesTheInstalledSink) {
  EXPECT_EQ(GetSystemEventSink(), &capture_);
  EXPECT_EQ(PostSystemEvent(2, 0x102, "User Database", "text", "SYSTEM"), 0u);
  ASSERT_EQ(capture_.events.size(), 1u);
  const Event& e = capture_.events[0];
  EXPECT_EQ(e.category, 2);
  EXPECT_EQ(e.code, 0x102);
  EXPECT_EQ(e.source, "User Database");
  EXPECT_EQ(e.text, "text");
  EXPECT_EQ(e.user, "SYSTEM");
}

TEST_F(SystemEventSink, TheStringTableGivesSourceAndText) {
  PostSystemEventRes(1, 0x102, 32200, 32235, "SYSTEM");
  ASSERT_EQ(capture_.events.size(), 1u);
  EXPECT_EQ(capture_.events[0].source, "Trovane Engine");
  EXPECT_EQ(capture_.events[0].text, "User account not found - new default account added");
}

TEST_F(SystemEventSink, WithoutASinkTheEventIsDropped) {
  SetSystemEventSink(nullptr);
  EXPECT_EQ(PostSystemEvent(2, 0x102, "s", "t", "u"), 0u);
  SetSystemEventSink(&capture_);
  EXPECT_TRUE(capture_.events.empty());
}

TEST(LogField, TabsAndLineEndsBecomeSpaces) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},
      {"a\tb", "a b"},
      {"line\r\nnext", "line  next"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(LogField(c.in), c.out) << c.in;
}

}  // namespace
