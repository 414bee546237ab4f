#include "proxies/telnet/telnet_options.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace telnet;

std::string Reply(BYTE command, BYTE option) {
  return std::string{static_cast<char>(kIAC), static_cast<char>(command),
                     static_cast<char>(option)};
}

constexpr BYTE kTerminalType = 24;

TEST(TelnetOptions, TheOfferIsWillEchoWillAndDoSuppressGoAhead) {
  EXPECT_EQ(CTelnetOptions::Offer(),
            std::string("\xFF\xFB\x01\xFF\xFB\x03\xFF\xFD\x03", 9));
}

struct Step {
  BYTE command;
  BYTE option;
  std::string reply;
  BOOL echo_after;
};

// Each sequence starts from the offer. A command that confirms what was
// offered or agreed gets no answer; a refusal of an enabled option is
// acknowledged once; a refused WILL gets DONT, a refused DO gets WONT.
const std::vector<std::pair<const char*, std::vector<Step>>> kSequences = {
    {"the client takes the offer",
     {{kDO, kEchoOption, "", TRUE}, {kDO, kSuppressGoAhead, "", TRUE},
      {kWILL, kSuppressGoAhead, "", TRUE}, {kDO, kEchoOption, "", TRUE}}},
    {"the client refuses the echo, then asks for it",
     {{kDONT, kEchoOption, "", FALSE}, {kDONT, kEchoOption, "", FALSE},
      {kDO, kEchoOption, Reply(kWILL, kEchoOption), TRUE},
      {kDONT, kEchoOption, Reply(kWONT, kEchoOption), FALSE}}},
    {"the client would echo itself",
     {{kWILL, kEchoOption, Reply(kDONT, kEchoOption), TRUE},
      {kWILL, kEchoOption, "", TRUE}, {kWONT, kEchoOption, "", TRUE}}},
    {"unknown options",
     {{kWILL, kTerminalType, Reply(kDONT, kTerminalType), TRUE},
      {kDO, kTerminalType, Reply(kWONT, kTerminalType), TRUE},
      {kWILL, kTerminalType, "", TRUE}, {kDO, kTerminalType, "", TRUE},
      {kWONT, 31, "", TRUE}, {kDONT, 31, "", TRUE}}},
    {"suppress-go-ahead refused both ways, then wanted again",
     {{kDONT, kSuppressGoAhead, "", TRUE}, {kWONT, kSuppressGoAhead, "", TRUE},
      {kDO, kSuppressGoAhead, Reply(kWILL, kSuppressGoAhead), TRUE},
      {kWILL, kSuppressGoAhead, Reply(kDO, kSuppressGoAhead), TRUE},
      {kWONT, kSuppressGoAhead, Reply(kDONT, kSuppressGoAhead), TRUE}}},
};

TEST(TelnetOptions, RepliesNeverLoopAndRefuseWithTheRightCommand) {
  for (const auto& [name, steps] : kSequences) {
    CTelnetOptions options;
    int i = 0;
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(name) + ", step " + std::to_string(i++));
      EXPECT_EQ(options.Handle(step.command, step.option), step.reply);
      EXPECT_EQ(options.Echo(), step.echo_after);
    }
  }
}

TEST(TelnetOptions, RemembersTheClientsLastCommandPerOption) {
  CTelnetOptions options;
  options.Handle(kWILL, kTerminalType);
  options.Handle(kDO, kEchoOption);
  options.Handle(kDONT, kEchoOption);
  options.Handle(kSB, kTerminalType);  // no option command: ignored
  const std::map<BYTE, BYTE> expected{{kEchoOption, kDONT}, {kTerminalType, kWILL}};
  EXPECT_EQ(options.Remembered(), expected);
}

}  // namespace
