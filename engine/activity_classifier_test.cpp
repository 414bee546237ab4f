#include "engine/activity_classifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One relayed chunk: 'C' from the client, 'S' from the server.
struct Chunk {
  char from;
  std::string data;
};

struct Conversation {
  const char* name;
  std::string server;
  int port;
  std::vector<Chunk> chunks;
  int kind;
  std::string description;
};

struct Replay {
  int changes = 0;
};

Replay Play(CActivityClassifier& c, const std::vector<Chunk>& chunks) {
  Replay r;
  for (const Chunk& chunk : chunks) {
    if (chunk.from == 'C') {
      if (c.OnClientData(chunk.data.data(), static_cast<int>(chunk.data.size()))) ++r.changes;
    } else {
      EXPECT_FALSE(c.OnServerData(chunk.data.data(), static_cast<int>(chunk.data.size())));
    }
  }
  return r;
}

const std::vector<Conversation>& Conversations() {
  static const std::vector<Conversation> table = {
      {"GetOnPort8080", "10.0.0.5", 8080,
       {{'C', "GET /index.html HTTP/1.1\r\nHost: www\r\n\r\n"}}, 5,
       "http://www:8080/index.html"},
      {"PostShowsItsMethod", "10.0.0.5", 8080,
       {{'C', "POST /index.html HTTP/1.1\r\nHost: www\r\n\r\n"}}, 5,
       "POST http://www:8080/index.html"},
      {"Port80HasNoPortText", "10.0.0.5", 80,
       {{'C', "GET /index.html HTTP/1.1\r\nHost: www\r\n\r\n"}}, 5, "http://www/index.html"},
      {"HostWithPortIsNotGivenThePortTwice", "10.0.0.5", 8080,
       {{'C', "GET /a HTTP/1.1\r\nHost: www:8080\r\n\r\n"}}, 5, "http://www:8080/a"},
      {"NoHostHeaderUsesTheServerName", "origin", 8080, {{'C', "GET /a?x=1 HTTP/1.0\r\n\r\n"}}, 5,
       "http://origin:8080/a"},
      {"AbsoluteURLTakesOnlyThePath", "origin", 80,
       {{'C', "GET http://elsewhere/b/c HTTP/1.0\r\n\r\n"}}, 5, "http://origin/b/c"},
      {"FtpGreetingThenLogin", "server", 21,
       {{'S', "220 ProFTP ready\r\n"}, {'C', "USER anna\r\n"}, {'S', "331 Password\r\n"},
        {'C', "PASS secret\r\n"}},
       6, "FTP account anna on server [PASS ********]"},
      {"FtpRetrieveAndUpload", "server", 21,
       {{'S', "220 ProFTP ready\r\n"}, {'C', "USER anna\r\n"}, {'C', "PASS secret\r\n"},
        {'C', "RETR a.txt\r\n"}},
       6, "FTP account anna on server [Retrieving a.txt]"},
      {"FtpUpload", "server", 21,
       {{'S', "220 FTP\r\n"}, {'C', "USER anna\r\n"}, {'C', "PASS s\r\n"}, {'C', "STOR b.bin\r\n"}},
       6, "FTP account anna on server [Uploading b.bin]"},
      {"FtpQuitHasNoSuffix", "server", 21,
       {{'S', "220 FTP\r\n"}, {'C', "USER anna\r\n"}, {'C', "PASS s\r\n"}, {'C', "QUIT\r\n"}}, 6,
       "FTP account anna on server"},
      {"FtpPipelinedLoginHidesThePassword", "server", 21,
       {{'S', "220 FTP\r\n"}, {'C', "USER anna\r\nPASS secret\r\n"}}, 6,
       "FTP account anna on server [PASS ********]"},
      {"FtpPasswordSplitOverTwoChunksStaysHidden", "server", 21,
       {{'S', "220 FTP\r\n"}, {'C', "USER anna\r\n"}, {'C', "PA"}, {'C', "SS secret\r\n"}}, 6,
       "FTP account anna on server [PASS ********]"},
      {"FtpAccountHidesItsArgument", "server", 21,
       {{'S', "220 FTP\r\n"}, {'C', "USER anna\r\n"}, {'C', "PASS s\r\n"},
        {'C', "ACCT acc-pw\r\n"}},
       6, "FTP account anna on server [ACCT ********]"},
      {"FtpSiteHidesItsArgument", "server", 21,
       {{'S', "220 FTP\r\n"}, {'C', "USER anna\r\n"}, {'C', "PASS s\r\n"},
        {'C', "site passwd old new\r\n"}},
       6, "FTP account anna on server [site ********]"},
      {"UnknownGreetingThenUserIsFtp", "server", 21,
       {{'S', "220 hello\r\n"}, {'C', "USER anna\r\n"}, {'C', "PASS s\r\n"}}, 6,
       "FTP account anna on server [PASS ********]"},
      {"Pop3RetrieveShowsNumberOfCount", "server", 110,
       {{'S', "+OK ready\r\n"}, {'C', "USER anna\r\n"}, {'C', "PASS x\r\n"}, {'C', "STAT\r\n"},
        {'S', "+OK 12 3400\r\n"}, {'C', "RETR 3\r\n"}},
       7, "Check mail account anna@server [Retrieving 3/12]"},
      {"Pop3ListAndNoopLeaveTheDescription", "server", 110,
       {{'S', "+OK ready\r\n"}, {'C', "USER anna\r\n"}, {'C', "PASS x\r\n"}, {'C', "LIST\r\n"},
        {'C', "NOOP\r\n"}},
       7, "Check mail account anna@server [PASS]"},
      {"Pop3QuitRemovesTheSuffix", "server", 110,
       {{'S', "+OK ready\r\n"}, {'C', "USER anna\r\n"}, {'C', "QUIT\r\n"}}, 7,
       "Check mail account anna@server"},
      {"Pop3Apop", "server", 110,
       {{'S', "+OK <1.2@x>\r\n"}, {'C', "APOP anna c4c9334bac560ecc979e58001b3e22fb\r\n"}}, 7,
       "Check mail account anna@server [using APOP]"},
      {"Pop3TopTakesTheMessageNumber", "server", 110,
       {{'S', "+OK ready\r\n"}, {'C', "USER anna\r\n"}, {'C', "STAT\r\n"}, {'S', "+OK 5 100\r\n"},
        {'C', "TOP 2 10\r\n"}},
       7, "Check mail account anna@server [Retrieving 2/5]"},
      {"SmtpMailIsDescribedAfterItsHeader", "mx", 25,
       {{'S', "220 mx ESMTP ready\r\n"}, {'C', "EHLO me\r\n"}, {'C', "MAIL FROM:<a@x>\r\n"},
        {'C', "RCPT TO:<b@y>\r\n"}, {'C', "DATA\r\n"}, {'S', "354 go\r\n"},
        {'C', "From: Anna <a@x>\r\nTo: Bob <b@y>\r\nSubject: Hi\r\n\r\nbody\r\n"}},
       8, "Mail from Anna <a@x> to Bob <b@y>"},
      {"SmtpPipelinedEnvelope", "mx", 25,
       {{'S', "220 mx SMTP\r\n"},
        {'C', "EHLO me\r\nMAIL FROM:<a@x>\r\nRCPT TO:<b@y>\r\nDATA\r\nSubject: s\r\n\r\n"}},
       8, "Mail from <a@x> to <b@y>"},
      {"NntpGreeting", "news", 119, {{'S', "200 news ready\r\n"}, {'C', "GROUP x\r\n"}}, 9,
       "Reading news on news"},
  };
  return table;
}

class ClassifierConversation : public ::testing::TestWithParam<Conversation> {};

TEST_P(ClassifierConversation, EndsWithItsKindAndDescription) {
  const Conversation& conv = GetParam();
  CActivityClassifier c;
  c.SetServer(conv.server, conv.port);
  Replay r = Play(c, conv.chunks);
  EXPECT_GT(r.changes, 0);
  EXPECT_EQ(c.Kind(), conv.kind);
  EXPECT_EQ(c.Description(), conv.description);
  EXPECT_EQ(c.Description().find("secret"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, ClassifierConversation, ::testing::ValuesIn(Conversations()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ActivityClassifier, LaterRequestsOnTheConnectionUpdateTheDescription) {
  CActivityClassifier c;
  c.SetServer("10.1.2.3", 8080);
  const std::string first = "GET /one HTTP/1.1\r\nHost: www\r\n\r\n";
  const std::string second = "GET /two HTTP/1.1\r\n\r\n";
  EXPECT_TRUE(c.OnClientData(first.data(), static_cast<int>(first.size())));
  EXPECT_EQ(c.Description(), "http://www:8080/one");
  // The Host header replaced the dotted server name for the later request.
  EXPECT_TRUE(c.OnClientData(second.data(), static_cast<int>(second.size())));
  EXPECT_EQ(c.Description(), "http://www:8080/two");
  EXPECT_EQ(c.ServerName(), "www");
}

TEST(ActivityClassifier, OtherMethodsLeaveTheDescription) {
  CActivityClassifier c;
  c.SetServer("origin", 80);
  const std::string get = "GET /a HTTP/1.1\r\n\r\n";
  const std::string put = "PUT /b HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(c.OnClientData(get.data(), static_cast<int>(get.size())));
  EXPECT_FALSE(c.OnClientData(put.data(), static_cast<int>(put.size())));
  EXPECT_EQ(c.Description(), "http://origin/a");
}

TEST(ActivityClassifier, UnrecognisedTrafficStopsTheClassifierForGood) {
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
  };
  const std::vector<Case> cases = {
      {"ClientFirstWithoutHTTP", {{'C', "hello there\r\n"}, {'C', "GET / HTTP/1.0\r\n\r\n"}}},
      {"OtherGreetingThenOtherCommand",
       {{'S', "* OK IMAP ready\r\n"}, {'C', "a1 LOGIN x y\r\n"}, {'C', "USER anna\r\n"}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CActivityClassifier c;
    c.SetServer("server", 1);
    EXPECT_EQ(Play(c, k.chunks).changes, 0);
    EXPECT_FALSE(c.WatchingClient());
    EXPECT_FALSE(c.WatchingServer());
    EXPECT_EQ(c.Kind(), 0);
    EXPECT_EQ(c.Description(), "");
  }
}

TEST(ActivityClassifier, SmtpServersAcceptanceLetsTheNextMailBeDescribed) {
  CActivityClassifier c;
  c.SetServer("mx", 25);
  Play(c, {{'S', "220 mx SMTP\r\n"}, {'C', "EHLO me\r\n"}, {'C', "MAIL FROM:<a@x>\r\n"},
           {'C', "RCPT TO:<b@y>\r\n"}, {'C', "DATA\r\n"}, {'C', "Subject: one\r\n\r\nx\r\n.\r\n"}});
  ASSERT_EQ(c.Description(), "Mail from <a@x> to <b@y>");
  ASSERT_FALSE(c.WatchingClient());
  Play(c, {{'S', "250 queued\r\n"}});
  ASSERT_TRUE(c.WatchingClient());
  Replay r = Play(c, {{'C', "MAIL FROM:<c@x>\r\n"}, {'C', "RCPT TO:<d@y>\r\n"}});
  EXPECT_EQ(r.changes, 0);  // not until its header has passed
  r = Play(c, {{'C', "DATA\r\n"}, {'C', "Subject: two\r\n\r\n"}});
  EXPECT_EQ(r.changes, 1);
  EXPECT_EQ(c.Description(), "Mail from <c@x> to <d@y>");
}

TEST(ActivityClassifier, DescriptionsHoldNoControlCharacters) {
  CActivityClassifier c;
  c.SetServer("server", 21);
  Play(c, {{'S', "220 FTP\r\n"}, {'C', "USER an\tna\r\n"}, {'C', "PASS s\r\n"},
           {'C', "RETR a\tb\x01.txt\r\n"}});
  EXPECT_EQ(c.Description(), "FTP account anna on server [Retrieving ab.txt]");
  CActivityClassifier h;
  h.SetServer("origin", 80);
  const std::string bare = "GET /x\r\nForged: line HTTP";
  ASSERT_TRUE(h.OnClientData(bare.data(), static_cast<int>(bare.size())));
  EXPECT_EQ(h.Description().find_first_of("\r\n\t"), std::string::npos);
}

TEST(ActivityClassifier, EmptyReadsAreNotTheFirstChunk) {
  CActivityClassifier c;
  c.SetServer("server", 21);
  // A read that found nothing, from the client, before the server greets:
  // the server still counts as the first speaker.
  EXPECT_FALSE(c.OnClientData("", 0));
  EXPECT_FALSE(c.OnServerData("", 0));
  Play(c, {{'S', "220 FTP ready\r\n"}, {'C', "USER anna\r\n"}, {'C', "PASS s\r\n"}});
  EXPECT_EQ(c.Kind(), 6);
  EXPECT_EQ(c.Description(), "FTP account anna on server [PASS ********]");
}

TEST(ActivityClassifier, AChunkOfTheFullSizeIsExaminedAsItsFirst1023Bytes) {
  // "HTTP" in the last four bytes of a 1024-byte chunk: its final byte is
  // cut off, so the chunk is not recognised.
  std::string late = "GET /" + std::string(1015, 'a') + "HTTP";
  ASSERT_EQ(late.size(), 1024u);
  CActivityClassifier cut;
  cut.SetServer("origin", 80);
  EXPECT_FALSE(cut.OnClientData(late.data(), 1024));
  EXPECT_EQ(cut.Protocol(), 0);
  // One byte earlier it is, and the path is read to its blank.
  std::string early = "GET /" + std::string(1013, 'a') + " HTTPx";
  ASSERT_EQ(early.size(), 1024u);
  CActivityClassifier whole;
  whole.SetServer("origin", 80);
  EXPECT_TRUE(whole.OnClientData(early.data(), 1024));
  EXPECT_EQ(whole.Description(), "http://origin/" + std::string(1013, 'a'));
}

}  // namespace
