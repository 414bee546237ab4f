#include "proxies/www/http_request_parser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::string_literals;

struct ParseCase {
  const char* name;
  const char* text;
  const char* method;
  const char* scheme;
  const char* host;
  const char* resource;
  const char* query;
  const char* version;
  bool non_proxy;
};

class RequestLineTable : public testing::TestWithParam<ParseCase> {};

TEST_P(RequestLineTable, SplitsTheRequestLineIntoItsParts) {
  const ParseCase& c = GetParam();
  const std::string text = c.text;
  ParsedRequest r;
  ParseRequestText(text.data(), text.size(), r);
  EXPECT_EQ(r.Method, c.method);
  EXPECT_EQ(r.SchemeText, c.scheme);
  EXPECT_EQ(r.HostAndPort, c.host);
  EXPECT_EQ(r.Resource, c.resource);
  EXPECT_EQ(r.QueryString, c.query);
  EXPECT_EQ(r.Version, c.version);
  EXPECT_EQ(r.IsNonProxyRequest, c.non_proxy);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestLineTable,
    testing::Values(
        ParseCase{"Absolute", "GET http://www.example:8080/a/b.html?x=1&y HTTP/1.0\r\n\r\n", "GET",
                  "http", "www.example:8080", "/a/b.html", "x=1&y", "HTTP/1.0", false},
        ParseCase{"TrailingQuestionMarkStays", "GET http://h/p? HTTP/1.0\r\n\r\n", "GET", "http",
                  "h", "/p?", "", "HTTP/1.0", false},
        ParseCase{"HostOnly", "HEAD http://h HTTP/1.1\r\n\r\n", "HEAD", "http", "h", "", "",
                  "HTTP/1.1", false},
        ParseCase{"Connect", "CONNECT secure.example:443 HTTP/1.0\r\n\r\n", "CONNECT", "SSL",
                  "secure.example:443", "", "", "HTTP/1.0", false},
        // Only "CONNECT" opens a tunnel; any other spelling is read as a
        // scheme and host, which the request then fails on.
        ParseCase{"LowerCaseConnectIsNoTunnel", "connect h:443 HTTP/1.0\r\n\r\n", "connect", "h",
                  "3", "", "", "HTTP/1.0", false},
        ParseCase{"OriginForm", "GET /index.html HTTP/1.0\r\n\r\n", "GET", "http", "",
                  "/index.html", "", "HTTP/1.0", true},
        ParseCase{"FtpWithUser", "GET ftp://u:p@ftp.example/pub/ HTTP/1.0\r\n\r\n", "GET", "ftp",
                  "u:p@ftp.example", "/pub/", "", "HTTP/1.0", false},
        ParseCase{"SimpleRequestHasNoLineEndInItsPath", "GET /x\r\n", "GET", "http", "", "/x", "",
                  "", true},
        ParseCase{"BareLineEnds", "GET http://h/p HTTP/1.0\nHost: h\n\n", "GET", "http", "h", "/p",
                  "", "HTTP/1.0", false},
        ParseCase{"NoSeparatorsLeaveFieldsEmpty", "GARBAGE", "GARBAGE", "", "", "", "", "",
                  false}),
    [](const testing::TestParamInfo<ParseCase>& param_info) { return std::string(param_info.param.name); });

TEST(RequestHeaders, ValuesLoseLeadingSpaceOnlyAndKeepOrderAndRepeats) {
  const std::string text =
      "GET http://h/ HTTP/1.0\r\nHost:    h  \r\nAccept: */*\r\nX-A: 1\r\nx-a: 2\r\n\r\n";
  ParsedRequest r;
  ParseRequestText(text.data(), text.size(), r);
  ASSERT_EQ(r.Headers.size(), 4u);
  EXPECT_EQ(r.Headers[0].Name, "Host");
  EXPECT_EQ(r.Headers[0].Value, "h  ");
  EXPECT_EQ(r.Headers[1].Value, "*/*");
  EXPECT_EQ(GetHeader(r.Headers, "HOST"), "h  ");
  EXPECT_EQ(GetHeader(r.Headers, "x-A"), "1");
  EXPECT_EQ(RemoveAllHeaders(r.Headers, "X-a"), 2);
  EXPECT_EQ(r.Headers.size(), 2u);
}

TEST(RequestHeaders, ALineWithoutColonRunsIntoTheNextName) {
  const std::string text = "GET / HTTP/1.0\r\nBroken\r\nName: v\r\n\r\n";
  ParsedRequest r;
  ParseRequestText(text.data(), text.size(), r);
  ASSERT_EQ(r.Headers.size(), 1u);
  EXPECT_EQ(r.Headers[0].Name, "BrokenName");
  EXPECT_EQ(r.Headers[0].Value, "v");
}

TEST(RequestHeaders, SetChangesEveryRecordOrAppendsOne) {
  CHTTPHeaderList list;
  SetHeader(list, "If-Modified-Since", "a");
  AddHeader(list, "if-modified-since", "b");
  SetHeader(list, "IF-MODIFIED-SINCE", "c");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Value, "c");
  EXPECT_EQ(list[1].Value, "c");
  EXPECT_TRUE(RemoveHeader(list, "if-modified-since"));
  EXPECT_EQ(list.size(), 1u);
  EXPECT_FALSE(RemoveHeader(list, "Host"));
  EXPECT_EQ(GetHeader(list, "Host"), "");
}

struct EndCase {
  const char* name;
  std::string text;
  RequestHeaderEnd result;
  std::size_t end;
};

class HeaderEndTable : public testing::TestWithParam<EndCase> {};

TEST_P(HeaderEndTable, FindsTheEndOrRefusesWhatIsTooLarge) {
  const EndCase& c = GetParam();
  std::size_t end = 0;
  EXPECT_EQ(FindRequestHeaderEnd(c.text.data(), c.text.size(), end), c.result);
  if (c.result == RequestHeaderEnd::kComplete) {
    EXPECT_EQ(end, c.end);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, HeaderEndTable,
    testing::Values(
        EndCase{"CrLf", "GET / HTTP/1.0\r\nA: b\r\n\r\nbody", RequestHeaderEnd::kComplete, 24},
        EndCase{"BareLf", "GET / HTTP/1.0\nA: b\n\nbody", RequestHeaderEnd::kComplete, 21},
        EndCase{"LfThenCrLf", "GET / HTTP/1.0\nA: b\n\r\nbody", RequestHeaderEnd::kComplete, 22},
        EndCase{"Incomplete", "GET / HTTP/1.0\r\nA: b\r\n", RequestHeaderEnd::kIncomplete, 0},
        EndCase{"SimpleRequest", "GET /\r\nrest", RequestHeaderEnd::kComplete, 7},
        EndCase{"LongRequestLine", "GET /" + std::string(9000, 'a'),
                RequestHeaderEnd::kTooLarge, 0},
        EndCase{"LongHeaderWithoutEnd",
                "GET / HTTP/1.0\r\nX: " + std::string(kMaxRequestHeader, 'a'),
                RequestHeaderEnd::kTooLarge, 0},
        EndCase{"LongHeaderWithEnd",
                "GET / HTTP/1.0\r\nX: " + std::string(kMaxRequestHeader, 'a') + "\r\n\r\n",
                RequestHeaderEnd::kTooLarge, 0},
        EndCase{"HeaderJustFits",
                "GET / HTTP/1.0\r\nX: " + std::string(kMaxRequestHeader - 23, 'a') + "\r\n\r\n",
                RequestHeaderEnd::kComplete, kMaxRequestHeader},
        // A line ended by a bare CR would leave the header waiting for an
        // end that never comes.
        EndCase{"BareCrLineEnds", "GET http://h/ HTTP/1.0\rHost: x\r\r", RequestHeaderEnd::kBareCr,
                0},
        EndCase{"BareCrInsideAValue", "GET / HTTP/1.0\r\nX: a\rb\r\n", RequestHeaderEnd::kBareCr,
                0},
        EndCase{"BareCrBeforeTheEnd", "GET / HTTP/1.0\r\nX: a\rb\r\n\r\n",
                RequestHeaderEnd::kBareCr, 0},
        EndCase{"CrWaitsForItsLf", "GET / HTTP/1.0\r\nX: a\r", RequestHeaderEnd::kIncomplete, 0},
        EndCase{"BodyMayHoldBareCr", "GET / HTTP/1.0\r\n\r\na\rb", RequestHeaderEnd::kComplete,
                18}),
    [](const testing::TestParamInfo<EndCase>& param_info) { return std::string(param_info.param.name); });

using Headers = std::vector<std::pair<std::string, std::string>>;

Headers Read(const std::string& lines) {
  CHTTPHeaderList list;
  CHTTPHeaderLineReader reader(list);
  for (char c : lines) reader.Put(c);
  Headers out;
  for (const CHTTPHeader& h : list) out.emplace_back(h.Name, h.Value);
  return out;
}

TEST(HeaderLines, AFoldedLineJoinsTheHeaderItContinues) {
  EXPECT_EQ(Read("X-Long: a\r\n b\r\nContent-Length: 4\r\n\r\n"),
            (Headers{{"X-Long", "a b"}, {"Content-Length", "4"}}));
  EXPECT_EQ(Read("X: a\n\t  b\n \tc\nY: d\n\n"), (Headers{{"X", "a b c"}, {"Y", "d"}}));
  // A continuation of white space only adds nothing.
  EXPECT_EQ(Read("X: a\r\n   \r\nY: b\r\n\r\n"), (Headers{{"X", "a"}, {"Y", "b"}}));
  // Before any header there is nothing to continue: the space stays in the
  // name, which the request's checks refuse.
  EXPECT_EQ(Read(" X: a\r\n\r\n"), (Headers{{" X", "a"}}));
  // A line without ":" still runs on into the next line's name.
  EXPECT_EQ(Read("Broken\r\nName: v\r\n\r\n"), (Headers{{"BrokenName", "v"}}));
}

TEST(HeaderLines, AFoldedRequestHeaderNeverBecomesANameOfItsOwn) {
  const std::string text = "GET http://h/ HTTP/1.0\r\nX-Long: a\r\n b\r\nAccept: */*\r\n\r\n";
  ParsedRequest r;
  ParseRequestText(text.data(), text.size(), r);
  ASSERT_EQ(r.Headers.size(), 2u);
  EXPECT_EQ(r.Headers[0].Value, "a b");
  EXPECT_EQ(r.Headers[1].Name, "Accept");
}

struct LengthCase {
  const char* name;
  Headers headers;
  ContentLength result;
  std::uint64_t length;
};

class ContentLengthTable : public testing::TestWithParam<LengthCase> {};

TEST_P(ContentLengthTable, ReadsOneDecimalNumberOrNone) {
  const LengthCase& c = GetParam();
  CHTTPHeaderList list;
  for (const auto& [name, value] : c.headers) AddHeader(list, name, value);
  std::uint64_t length = 12345;
  EXPECT_EQ(ReadContentLength(list, length), c.result);
  if (c.result == ContentLength::kValid) {
    EXPECT_EQ(length, c.length);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lengths, ContentLengthTable,
    testing::Values(
        LengthCase{"Absent", {{"Host", "h"}}, ContentLength::kAbsent, 0},
        LengthCase{"Number", {{"content-length", "2097152"}}, ContentLength::kValid, 2097152},
        LengthCase{"SpaceAround", {{"Content-Length", "5 \t"}}, ContentLength::kValid, 5},
        LengthCase{"Zero", {{"Content-Length", "0"}}, ContentLength::kValid, 0},
        LengthCase{"Largest", {{"Content-Length", "9223372036854775807"}}, ContentLength::kValid,
                   9223372036854775807ULL},
        LengthCase{"TwoThatAgree", {{"Content-Length", "5"}, {"Content-Length", "05"}},
                   ContentLength::kValid, 5},
        LengthCase{"TwoThatDiffer", {{"Content-Length", "5"}, {"Content-Length", "6"}},
                   ContentLength::kInvalid, 0},
        LengthCase{"Negative", {{"Content-Length", "-1"}}, ContentLength::kInvalid, 0},
        LengthCase{"Plus", {{"Content-Length", "+5"}}, ContentLength::kInvalid, 0},
        LengthCase{"NotANumber", {{"Content-Length", "5x"}}, ContentLength::kInvalid, 0},
        LengthCase{"List", {{"Content-Length", "5, 5"}}, ContentLength::kInvalid, 0},
        LengthCase{"Empty", {{"Content-Length", ""}}, ContentLength::kInvalid, 0},
        LengthCase{"TooLarge", {{"Content-Length", "9223372036854775808"}},
                   ContentLength::kInvalid, 0},
        LengthCase{"FarTooLarge", {{"Content-Length", "99999999999999999999999"}},
                   ContentLength::kInvalid, 0}),
    [](const testing::TestParamInfo<LengthCase>& param_info) { return std::string(param_info.param.name); });

struct FaultCase {
  const char* name;
  std::string text;
  RequestFault fault;
  std::uint64_t body_length;
};

class RequestFaultTable : public testing::TestWithParam<FaultCase> {};

TEST_P(RequestFaultTable, RefusesWhatNoServerMayBeHanded) {
  const FaultCase& c = GetParam();
  ParsedRequest r;
  ParseRequestText(c.text.data(), c.text.size(), r);
  std::uint64_t body_length = 12345;
  EXPECT_EQ(CheckRequest(r, body_length), c.fault);
  if (c.fault == RequestFault::kNone) {
    EXPECT_EQ(body_length, c.body_length);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, RequestFaultTable,
    testing::Values(
        FaultCase{"PlainGet", "GET http://h/ HTTP/1.0\r\nHost: h\r\n\r\n", RequestFault::kNone, 0},
        FaultCase{"PostWithBody", "POST http://h/f HTTP/1.0\r\nContent-Length: 5\r\n\r\n",
                  RequestFault::kNone, 5},
        FaultCase{"NulInPath", "GET http://h/a\0.html HTTP/1.0\r\n\r\n"s,
                  RequestFault::kNul, 0},
        FaultCase{"NulInQuery", "GET http://h/a?x\0 HTTP/1.0\r\n\r\n"s,
                  RequestFault::kNul, 0},
        FaultCase{"NulInAValue", "GET http://h/ HTTP/1.0\r\nX: a\0b\r\n\r\n"s,
                  RequestFault::kNul, 0},
        FaultCase{"NulInTheMethod", "G\0T http://h/ HTTP/1.0\r\n\r\n"s,
                  RequestFault::kNul, 0},
        FaultCase{"SpaceInAName", "GET http://h/ HTTP/1.0\r\nConnection : x\r\n\r\n",
                  RequestFault::kHeaderName, 0},
        FaultCase{"NegativeLength", "POST http://h/ HTTP/1.0\r\nContent-Length: -1\r\n\r\n",
                  RequestFault::kContentLength, 0},
        FaultCase{"LengthsThatDiffer",
                  "POST http://h/ HTTP/1.0\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
                  RequestFault::kContentLength, 0},
        FaultCase{"LengthAndTransferEncoding",
                  "POST http://h/ HTTP/1.1\r\nContent-Length: 5\r\n"
                  "Transfer-Encoding: chunked\r\n\r\n",
                  RequestFault::kTransferEncoding, 0},
        FaultCase{"TransferEncodingAlone",
                  "POST http://h/ HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n",
                  RequestFault::kTransferEncoding, 0}),
    [](const testing::TestParamInfo<FaultCase>& param_info) { return std::string(param_info.param.name); });

TEST(Schemes, ClassifiedWithoutRegardToCase) {
  EXPECT_EQ(ClassifyScheme(""), scheme::kNone);
  EXPECT_EQ(ClassifyScheme("http"), scheme::kHttp);
  EXPECT_EQ(ClassifyScheme("HTTPS"), scheme::kHttps);
  EXPECT_EQ(ClassifyScheme("Ftp"), scheme::kFtp);
  EXPECT_EQ(ClassifyScheme("gopher"), scheme::kGopher);
  EXPECT_EQ(ClassifyScheme("wais"), scheme::kWais);
  EXPECT_EQ(ClassifyScheme("SSL"), scheme::kSsl);
  EXPECT_EQ(ClassifyScheme("news"), scheme::kOther);
}

TEST(Ports, OnlyDecimalPortsOfTheRangeAreTaken) {
  unsigned port = 0;
  EXPECT_TRUE(ParsePortText("8080", port));
  EXPECT_EQ(port, 8080u);
  EXPECT_TRUE(ParsePortText("65535", port));
  for (const char* bad : {"", "0", "65536", "99999", "123456", "80a", "-1", " 80", "+80"}) {
    EXPECT_FALSE(ParsePortText(bad, port)) << bad;
  }
}

TEST(Headers, ANameWithWhiteSpaceOrAControlByteIsNoHeaderName) {
  for (const char* good : {"Connection", "X-Custom_1", "Host"}) {
    EXPECT_TRUE(IsHeaderName(good)) << good;
  }
  for (const char* bad : {"Connection ", " Host", "A\tB", "X\x01"}) {
    EXPECT_FALSE(IsHeaderName(bad)) << bad;
  }
}

TEST(Hosts, AHostWithANulOrAControlByteNamesNoServer) {
  for (const char* good : {"www.example", "127.0.0.1", "", "h-1_x"}) {
    EXPECT_TRUE(IsHostText(good)) << good;
  }
  for (const std::string& bad :
       {std::string("127.0.0.1\0.example", 19), std::string("a\tb"), std::string("a\x7f"),
        std::string("a\x01")}) {
    EXPECT_FALSE(IsHostText(bad));
  }
}

// A mutation loop over real requests: whatever arrives, finding the header's
// end stays within the bytes given and within the limits, and no field the
// proxy sends on (request line parts, header names and values) ever holds a
// CR or LF that would start a line of the client's choosing.
TEST(RequestFuzz, NoInputCarriesALineEndIntoAForwardedField) {
  const std::string seeds[] = {
      "GET http://www.example:8080/a/b?q=1 HTTP/1.0\r\nHost: www.example\r\nX: y\r\n\r\n",
      "POST /cgi-bin/x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
      "CONNECT www.example:443 HTTP/1.0\r\n\r\n",
      "GET ftp://u:p@ftp.example/pub/ HTTP/1.0\n\n",
      "GET /x\r\n"};
  const char pieces[] = {'\r', '\n', ' ', ':', '/', '?', '@', '\0', '\t', '%'};
  std::mt19937 rnd(20261218);
  auto pick = [&rnd](std::size_t n) { return static_cast<std::size_t>(rnd() % n); };
  auto has_line_end = [](const std::string& t) { return t.find_first_of("\r\n") != std::string::npos; };
  for (int round = 0; round < 4000; ++round) {
    std::string text = seeds[pick(std::size(seeds))];
    for (std::size_t m = 0, count = 1 + pick(6); m < count; ++m) {
      const std::size_t at = pick(text.size() + 1);
      switch (pick(5)) {
        case 0: text.erase(at, 1 + pick(8)); break;
        case 1: text.insert(at, 1 + pick(3), pieces[pick(std::size(pieces))]); break;
        case 2: text.insert(at, 1, static_cast<char>(rnd())); break;
        case 3: text.insert(at, pick(20) != 0 ? 1 + pick(40) : 9000 + pick(60000), 'a'); break;
        default: text.resize(at); break;
      }
    }
    std::size_t end = 0;
    if (FindRequestHeaderEnd(text.data(), text.size(), end) == RequestHeaderEnd::kComplete) {
      ASSERT_LE(end, text.size());
      ASSERT_LE(end, kMaxRequestHeader);
    }
    ParsedRequest r;
    ParseRequestText(text.data(), text.size(), r);
    for (const std::string* field :
         {&r.Method, &r.SchemeText, &r.HostAndPort, &r.Resource, &r.QueryString, &r.Version}) {
      ASSERT_FALSE(has_line_end(*field)) << round;
    }
    for (const CHTTPHeader& h : r.Headers) {
      ASSERT_FALSE(has_line_end(h.Name) || has_line_end(h.Value)) << round;
    }
  }
}

}  // namespace

