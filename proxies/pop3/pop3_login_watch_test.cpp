#include "proxies/pop3/pop3_login_watch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pop3::LoginWatch;

// One step of a followed login.
//  'C': the client's bytes reach the watch (nothing new when empty), with
//       the address locked out or not; `server` is what goes upstream now,
//       `client` the gateway's own answer.
//  'S': the server's bytes, which reach the client unchanged; `outcomes`
//       names the login answers among them ('f' refused, 'a' accepted).
//  'E': the client's end: `server` is what goes with it ("-" when it waits
//       for the server's answers).
struct Step {
  char who;
  const char* bytes;
  const char* server = "";
  const char* client = "";
  const char* outcomes = "";
  bool locked = false;
};

struct Case {
  const char* name;
  bool user_line_sent;
  std::vector<Step> steps;
};

const std::string kRefusal = LoginWatch::kLockedOutAnswer;

void RunCase(const Case& c) {
  SCOPED_TRACE(c.name);
  LoginWatch watch(c.user_line_sent);
  int index = 0;
  for (const Step& step : c.steps) {
    SCOPED_TRACE(index++);
    std::string to_server;
    std::string to_client;
    switch (step.who) {
      case 'C':
        watch.TakeClientBytes(step.bytes);
        watch.PassClient([&step] { return step.locked; }, to_server, to_client);
        EXPECT_EQ(to_server, step.server);
        EXPECT_EQ(to_client, step.client);
        break;
      case 'S': {
        std::string outcomes;
        for (LoginWatch::Outcome o : watch.PassServer(step.bytes, to_client)) {
          outcomes += o == LoginWatch::Outcome::kAccepted ? 'a' : 'f';
        }
        EXPECT_EQ(to_client, step.bytes);
        EXPECT_EQ(outcomes, step.outcomes);
        if (outcomes.ends_with('a')) {
          EXPECT_FALSE(watch.Watching());
        }
        break;
      }
      case 'E':
        if (std::string(step.server) == "-") {
          EXPECT_FALSE(watch.TakeClientEnd(to_server));
        } else {
          EXPECT_TRUE(watch.TakeClientEnd(to_server));
          EXPECT_EQ(to_server, step.server);
        }
        break;
    }
  }
}

TEST(Pop3LoginWatch, PipelinedCommandsGoAtOnceAndLoginsOneAtATime) {
  const Case cases[] = {
      // A client that ends its side after its commands: they all go at
      // once, with no answer awaited (a server may answer only at the end).
      {"commands then the end",
       true,
       {{'C', "STAT\r\nQUIT\r\n", "STAT\r\nQUIT\r\n"}, {'E', "", ""}, {'S', "3\n"}}},
      // The password waits for the answer to the gateway's USER line, and
      // what follows it for the password's answer.
      {"login pipelined with the mail commands",
       true,
       {{'C', "PASS pw\r\nSTAT\r\nRETR 1\r\n", ""},
        {'S', "+OK\r\n"},
        {'C', "", "PASS pw\r\n"},
        {'S', "+OK Logged in.\r\n", "", "", "a"},
        {'C', "", "STAT\r\nRETR 1\r\n"},
        {'C', "PASS not a login now\r\n", "PASS not a login now\r\n"}}},
      {"guesses sent together are answered one by one",
       false,
       {{'C', "PASS a\r\nPASS b\r\nPASS c\r\n", "PASS a\r\n"},
        {'E', "", "-"},
        {'S', "-ERR [AUTH] Authentication failed.\r\n", "", "", "f"},
        {'C', "", "PASS b\r\n"},
        {'S', "-ERR [AUTH] Authentication failed.\r\n", "", "", "f"},
        // Locked out now: the last never goes.
        {'C', "", "", kRefusal.c_str(), "", true},
        {'E', "", ""}}},
      {"apop", false, {{'C', "APOP anna 0123\r\n", "APOP anna 0123\r\n"},
                       {'S', "-ERR no\r\n", "", "", "f"}}},
      // Refusals of anything else are no failed logins.
      {"other refusals",
       true,
       {{'C', "USER bob\r\nNOOP\r\n", "USER bob\r\nNOOP\r\n"},
        {'S', "-ERR no such mailbox\r\n-ERR no\r\n-ERR not now\r\n"}}},
      // A locked-out password is answered by the gateway, and the commands
      // after it go on.
      {"locked out",
       false,
       {{'C', "PASS right\r\nNOOP\r\n", "NOOP\r\n", kRefusal.c_str(), "", true}}},
  };
  for (const Case& c : cases) RunCase(c);
}

TEST(Pop3LoginWatch, TellsWhichServerLineAnswersThePassword) {
  const Case cases[] = {
      // The lines of a multi-line answer are not answers, however they begin.
      {"capability list",
       true,
       {{'S', "+OK\r\n"},
        {'C', "CAPA\r\nPASS x\r\n", "CAPA\r\n"},
        {'S', "+OK list follows\r\n-ERR looks like a refusal\r\n+OK too\r\n"},
        {'C', "", ""},
        {'S', ".\r\n"},
        {'C', "", "PASS x\r\n"},
        {'S', "-ERR\r\n", "", "", "f"}}},
      {"bare auth lists mechanisms",
       false,
       {{'C', "AUTH\r\nPASS x\r\n", "AUTH\r\n"},
        {'S', "+OK\r\nPLAIN\r\n.\r\n"},
        {'C', "", "PASS x\r\n"},
        {'S', "+OK\r\n", "", "", "a"}}},
      // A refused multi-line command answers in one line.
      {"refused list", true, {{'C', "LIST\r\nPASS x\r\n", "LIST\r\n"},
                              {'S', "+OK\r\n-ERR Unknown command.\r\n"},
                              {'C', "", "PASS x\r\n"}}},
      {"server lines split anywhere",
       false,
       {{'C', "PASS x\r\n", "PASS x\r\n"}, {'S', "-E"}, {'S', "RR [AUTH] fail"}, {'S', "ed\r", "", "", ""},
        {'S', "\n", "", "", "f"}}},
      {"sasl with responses",
       false,
       {{'C', "AUTH PLAIN\r\n", "AUTH PLAIN\r\n"},
        {'S', "+ \r\n"},
        {'C', "AGFubmEAZ3Vlc3M=\r\nSTAT\r\n", "AGFubmEAZ3Vlc3M=\r\n"},
        {'S', "-ERR [AUTH] failed\r\n", "", "", "f"},
        {'C', "", "STAT\r\n"}}},
      {"sasl with an initial response",
       false,
       {{'C', "auth plain AGFubmEAcmlnaHQ=\r\n", "auth plain AGFubmEAcmlnaHQ=\r\n"},
        {'S', "+OK\r\n", "", "", "a"}}},
      // A login the client withdraws checked no password.
      {"sasl withdrawn",
       false,
       {{'C', "AUTH LOGIN\r\n", "AUTH LOGIN\r\n"},
        {'S', "+ VXNlcm5hbWU6\r\n"},
        {'C', "*\r\n", "*\r\n"},
        {'S', "-ERR cancelled\r\n"}}},
      {"locked-out sasl", false, {{'C', "AUTH PLAIN x\r\n", "", kRefusal.c_str(), "", true}}},
      // Once encryption starts nothing more can be read: the watch ends.
      {"start of encryption",
       false,
       {{'C', "STLS\r\n", "STLS\r\n"},
        {'S', "+OK begin\r\n"},
        {'C', "\x16\x03\x01PASS x\r\n", "\x16\x03\x01PASS x\r\n", "", "", true}}},
  };
  for (const Case& c : cases) RunCase(c);
}

TEST(Pop3LoginWatch, HoldsTheStartOfALineOnlyWhileItCouldBeALogin) {
  const Case cases[] = {
      {"a password split over reads",
       false,
       {{'C', "PA", ""}, {'C', "ss", ""}, {'C', " x\r\n", "PAss x\r\n"}}},
      {"other words go at once", false, {{'C', "still heard", "still heard"}}},
      {"the start of no word the watch tells apart", false, {{'C', "NO", "NO"}}},
      // Whatever ends the word, and blanks before it, the server may read
      // a password there.
      {"spellings of a password",
       true,
       {{'C', "pass\tx\r\n", ""},
        {'S', "+OK\r\n"},
        {'C', "", "pass\tx\r\n"},
        {'S', "-ERR\r\n", "", "", "f"},
        {'C', "  PASS y\r\n", "  PASS y\r\n"},
        {'S', "-ERR\r\n", "", "", "f"},
        {'C', "PASS", ""},
        {'C', "1x\r\n", "", kRefusal.c_str(), "", true}}},
      {"the start of a last line goes with the end",
       false,
       {{'C', "NOOP\r\nCA", "NOOP\r\n"}, {'E', "", "CA"}}},
      // A long line's later bytes are no line start.
      {"inside a line",
       false,
       {{'C', "NOOP padding", "NOOP padding"}, {'C', " PASS x\r\n", " PASS x\r\n"}}},
  };
  for (const Case& c : cases) RunCase(c);
}

TEST(Pop3LoginWatch, EndingGivesEverythingHeld) {
  LoginWatch watch(true);
  std::string to_server;
  std::string to_client;
  watch.TakeClientBytes("PASS x\r\nSTAT\r\n");
  watch.PassClient([] { return false; }, to_server, to_client);
  EXPECT_EQ(to_server, "");
  EXPECT_FALSE(watch.WantsClientBytes());
  watch.End(to_server);
  EXPECT_FALSE(watch.Watching());
  EXPECT_EQ(to_server, "PASS x\r\nSTAT\r\n");
}

}  // namespace
