#include "proxies/www/www_cache_decision.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <map>

#include "platform/classlib/text.h"

namespace {

using namespace www_cache;

// 6 November 1994, 08:49:37 GMT: the example date of RFC 1945.
constexpr std::time_t kExampleDate = 784111777;

TEST(HTTPDates, TheThreeLayoutsAreReadAsGMT) {
  // The zone must not matter: dates on the wire are GMT.
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  const struct {
    const char* text;
    BOOL valid;
    std::time_t time;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", TRUE, kExampleDate},
      {"Sunday, 06-Nov-94 08:49:37 GMT", TRUE, kExampleDate},
      {"Sun Nov  6 08:49:37 1994", TRUE, kExampleDate},
      {"Wed Nov 16 08:49:37 1994", TRUE, kExampleDate + 10 * 86400},
      {"Thursday, 01-Jan-15 00:00:00 GMT", TRUE, 1420070400},  // year below 50: 20xx
      {"sun, 06 nov 1994 08:49:37 GMT", TRUE, kExampleDate},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", FALSE, 0},  // four-digit year in RFC 850
      {"Sun, 06 Noz 1994 08:49:37 GMT", FALSE, 0},
      {"Sun, 06 Nov 1994 24:49:37 GMT", FALSE, 0},
      {"Sun, 32 Nov 1994 08:49:37 GMT", FALSE, 0},
      {"Sun, 06 Nov 3001 08:49:37 GMT", FALSE, 0},
      {"Sun, 06 Nov 1994 08:4", FALSE, 0},
      {"Sun, xx Nov 1994 08:49:37 GMT", FALSE, 0},
      {"Sun Nov  6 08:49", FALSE, 0},
      {"Sunday, 06-AVeryLongMonthNameIndeed-94 08:49:37 GMT", FALSE, 0},
      {"", FALSE, 0},
      {"abc", FALSE, 0},
  };
  for (const auto& c : cases) {
    CTime time;
    EXPECT_EQ(ParseHTTPDate(c.text, time), c.valid) << c.text;
    if (c.valid) {
      EXPECT_EQ(time.GetTime(), c.time) << c.text;
    }
  }
  EXPECT_EQ(FormatHTTPDate(CTime(kExampleDate)), "Sun, 06 Nov 1994 08:49:37 GMT");
  ::unsetenv("TZ");
  ::tzset();
}

TEST(HTTPDates, MonthNamesInAnyCase) {
  EXPECT_EQ(MonthFromName("Jan"), 1);
  EXPECT_EQ(MonthFromName("DEC"), 12);
  EXPECT_EQ(MonthFromName("sept"), 0);
  EXPECT_EQ(MonthFromName(""), 0);
}

TEST(CacheFreshness, TheHTMLRuleLooksAtTheMediaTypeAlone) {
  const struct {
    const char* type;
    BOOL is_volatile;
  } cases[] = {
      {"text/html", TRUE},          {"TEXT/HTML", TRUE},     {"text/html; charset=utf-8", TRUE},
      {" text/html ;level=1", TRUE}, {"text/plain", FALSE},  {"text/htmlx", FALSE},
      {"", FALSE},                  {"image/gif", FALSE},
  };
  for (const auto& c : cases) EXPECT_EQ(IsVolatileContentType(c.type), c.is_volatile) << c.type;
}

// The cases of the decision table name the client's date relative to the
// copy's LastModified.
enum class ClientDate { kNone, kEqual, kLater, kEarlier, kGarbage };

class CheckCacheTest : public ::testing::Test {
 protected:
  static constexpr std::time_t kNow = 1000000000;
  const CTime now_{kNow};
  const CTime last_modified_{kNow - 10 * 86400};

  void SetUp() override { cache_.CacheOptions = 3; }

  // A copy fetched `days_since_fetch` days before now_ and last used then.
  std::shared_ptr<CCacheEntry> AddCopy(const std::string& url, const std::string& type,
                                       double days_since_fetch) {
    auto entry = cache_.CreateEntry(url);
    entry->ContentType = type;
    entry->LastModified = last_modified_;
    const CTime fetched = now_ - CTimeSpan(static_cast<LONGLONG>(days_since_fetch * 86400));
    entry->SetValidated(fetched);
    entry->SetLastAccess(fetched);
    cache_.CommitEntry(entry);
    return entry;
  }

  CacheDecision Decide(const std::string& url, CTime now) {
    CacheRequest request;
    request.Cacheable = TRUE;
    request.URL = url;
    return CheckCache(cache_, request, now);
  }

  std::string DateText(ClientDate d) const {
    switch (d) {
      case ClientDate::kNone:
        return "";
      case ClientDate::kEqual:
        return FormatHTTPDate(last_modified_);
      case ClientDate::kLater:
        return FormatHTTPDate(last_modified_ + CTimeSpan(1));
      case ClientDate::kEarlier:
        return FormatHTTPDate(last_modified_ - CTimeSpan(1));
      case ClientDate::kGarbage:
        return "yesterday";
    }
    return "";
  }

  std::unique_ptr<CWWWCache> owned_ = std::make_unique<CWWWCache>();
  CWWWCache& cache_ = *owned_;
};

TEST_F(CheckCacheTest, TheDecisionTable) {
  using A = DateHeaderAction;
  const struct {
    const char* what;
    int options;
    const char* type;  // nullptr: no copy
    double days_since_fetch;
    ClientDate date;
    const char* pragma;
    const char* query;
    BOOL non_proxy;
    BOOL cache_non_proxy;
    BOOL cacheable;
    int state;
    BOOL store;
    A action;
    BOOL touched;
  } cases[] = {
      {"query string", 3, "text/html", 1, ClientDate::kNone, "", "q=1", 0, 0, 1, kFetch, 0, A::kKeep, 0},
      {"not cacheable", 3, "text/html", 1, ClientDate::kNone, "", "", 0, 0, 0, kFetch, 0, A::kKeep, 0},
      {"non-proxy, not allowed", 3, "text/html", 1, ClientDate::kNone, "", "", 1, 0, 1, kFetch, 0, A::kKeep, 0},
      {"non-proxy, allowed", 3, "text/html", 1, ClientDate::kNone, "", "", 1, 1, 1, kSendCached, 1, A::kKeep, 1},
      {"no-cache", 3, "text/html", 1, ClientDate::kEqual, "No-Cache", "", 0, 0, 1, kFetch, 1, A::kRemove, 0},
      {"no copy", 3, nullptr, 0, ClientDate::kNone, "", "", 0, 0, 1, kFetch, 1, A::kKeep, 0},
      {"no copy, client date", 3, nullptr, 0, ClientDate::kEqual, "", "", 0, 0, 1, kPassConditional, 1, A::kKeep, 0},
      {"fresh html", 3, "text/html", 1, ClientDate::kNone, "", "", 0, 0, 1, kSendCached, 1, A::kKeep, 1},
      {"stale html", 3, "text/html", 3, ClientDate::kNone, "", "", 0, 0, 1, kFetchConditional, 1, A::kSet, 1},
      {"stale html with charset", 3, "text/html; charset=utf-8", 3, ClientDate::kNone, "", "", 0, 0, 1, kFetchConditional, 1, A::kSet, 1},
      {"image after 3 days", 3, "image/gif", 3, ClientDate::kNone, "", "", 0, 0, 1, kSendCached, 1, A::kKeep, 1},
      {"image after 61 days", 3, "image/gif", 61, ClientDate::kNone, "", "", 0, 0, 1, kFetchConditional, 1, A::kSet, 1},
      {"fresh, client holds it", 3, "text/html", 1, ClientDate::kEqual, "", "", 0, 0, 1, kClientCopyCurrent, 1, A::kKeep, 1},
      {"stale, client holds it", 3, "text/html", 3, ClientDate::kEqual, "", "", 0, 0, 1, kPassConditional, 1, A::kKeep, 1},
      {"client date later", 3, "text/html", 1, ClientDate::kLater, "", "", 0, 0, 1, kPassConditional, 1, A::kKeep, 0},
      {"client date earlier", 3, "text/html", 1, ClientDate::kEarlier, "", "", 0, 0, 1, kSendCached, 1, A::kKeep, 1},
      {"client date garbage", 3, "text/html", 1, ClientDate::kGarbage, "", "", 0, 0, 1, kSendCached, 1, A::kKeep, 1},
      {"store only", 1, "text/html", 1, ClientDate::kNone, "", "", 0, 0, 1, kFetch, 1, A::kKeep, 0},
      {"store only, client date", 1, "text/html", 1, ClientDate::kEqual, "", "", 0, 0, 1, kPassConditional, 1, A::kKeep, 0},
      {"serve only", 2, "text/html", 1, ClientDate::kNone, "", "", 0, 0, 1, kSendCached, 0, A::kKeep, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    cache_.CacheOptions = c.options;
    const std::string url = std::string("h/") + c.what;
    std::shared_ptr<CCacheEntry> entry;
    if (c.type) entry = AddCopy(url, c.type, c.days_since_fetch);
    const CTime access_before = entry ? entry->GetLastAccess() : CTime();

    CacheRequest request;
    request.IsNonProxyRequest = c.non_proxy;
    request.CacheNonProxyRequests = c.cache_non_proxy;
    request.QueryString = c.query;
    request.Cacheable = c.cacheable;
    request.URL = url;
    request.Pragma = c.pragma;
    request.IfModifiedSince = DateText(c.date);
    const CacheDecision d = CheckCache(cache_, request, now_);

    EXPECT_EQ(d.CacheState, c.state);
    EXPECT_EQ(d.StoreResponse, c.store);
    EXPECT_EQ(d.IfModifiedSinceAction, c.action);
    if (c.action == A::kSet) {
      EXPECT_EQ(d.IfModifiedSince, FormatHTTPDate(last_modified_));
    }
    if (entry) {
      EXPECT_EQ(entry->GetLastAccess(), c.touched ? now_ : access_before);
    }
  }
}

TEST(CacheRanges, OneSatisfiableRangeIsTakenAndEverythingElseLeftToTheServer) {
  const struct {
    const char* range;
    DWORD size;
    bool taken;
    DWORD first, last;
  } cases[] = {
      {"bytes=100-", 1000, true, 100, 999},   // curl -C -
      {"bytes=0-99", 1000, true, 0, 99},
      {"BYTES= 10-20", 1000, true, 10, 20},
      {"bytes=990-5000", 1000, true, 990, 999},  // the end cut to the body's
      {"bytes=-10", 1000, true, 990, 999},
      {"bytes=-5000", 1000, true, 0, 999},
      {"bytes=999-999", 1000, true, 999, 999},
      {"bytes=1000-", 1000, false, 0, 0},  // past the end: the server's 416
      {"bytes=-0", 1000, false, 0, 0},
      {"bytes=20-10", 1000, false, 0, 0},
      {"bytes=0-9,20-29", 1000, false, 0, 0},  // several ranges
      {"bytes=-", 1000, false, 0, 0},
      {"bytes=a-b", 1000, false, 0, 0},
      {"items=0-9", 1000, false, 0, 0},
      {"bytes=99999999999-", 1000, false, 0, 0},
      {"bytes=0-", 0, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    ByteRange r;
    ASSERT_EQ(ParseByteRange(c.range, c.size, r) != FALSE, c.taken);
    if (!c.taken) continue;
    EXPECT_EQ(r.First, c.first);
    EXPECT_EQ(r.Last, c.last);
  }
}

TEST_F(CheckCacheTest, ARangeIsServedFromAFreshCopyOnlyAndNeverStored) {
  cache_.CacheOptions = 3;
  AddCopy("h/fresh", "image/gif", 1)->Size = 1000;
  AddCopy("h/stale", "text/html", 3)->Size = 1000;
  const struct {
    const char* what;
    const char* url;
    const char* range;
    const char* if_range;
    int state;
    BOOL partial;
  } cases[] = {
      {"fresh", "h/fresh", "bytes=100-", "", kSendCached, TRUE},
      {"fresh, with If-Range", "h/fresh", "bytes=100-", "x", kFetch, FALSE},
      {"fresh, past the end", "h/fresh", "bytes=1000-", "", kFetch, FALSE},
      {"stale: the server answers, unasked by the cache", "h/stale", "bytes=100-", "", kFetch,
       FALSE},
      {"no copy", "h/none", "bytes=100-", "", kFetch, FALSE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CacheRequest request;
    request.Cacheable = TRUE;
    request.URL = c.url;
    request.Range = c.range;
    request.IfRange = c.if_range;
    const CacheDecision d = CheckCache(cache_, request, now_);
    EXPECT_EQ(d.CacheState, c.state);
    EXPECT_EQ(d.Partial, c.partial);
    EXPECT_FALSE(d.StoreResponse);
    EXPECT_EQ(d.IfModifiedSinceAction, DateHeaderAction::kKeep);
    if (c.partial) {
      EXPECT_EQ(d.Part.First, 100u);
      EXPECT_EQ(d.Part.Last, 999u);
    }
  }
}

TEST_F(CheckCacheTest, FreshnessCountsFromTheFetchNotFromTheLastUse) {
  // A page read every day is still checked with the server two days after
  // it was fetched.
  auto entry = AddCopy("h/daily", "text/html", 1);
  EXPECT_EQ(Decide("h/daily", now_).CacheState, kSendCached);
  EXPECT_EQ(entry->GetLastAccess(), now_);
  const CTime next_day = now_ + CTimeSpan(86400 + 3600);
  EXPECT_EQ(Decide("h/daily", next_day).CacheState, kFetchConditional);
  EXPECT_EQ(entry->GetValidated(), now_ - CTimeSpan(86400));
}

TEST_F(CheckCacheTest, NothingIsServedWhileAPurgeRuns) {
  AddCopy("h/a", "text/html", 1);
  cache_.MaintenanceRunning = TRUE;
  CacheRequest request;
  request.Cacheable = TRUE;
  request.URL = "h/a";
  EXPECT_EQ(CheckCache(cache_, request, now_).CacheState, kFetch);
  cache_.MaintenanceRunning = FALSE;
  EXPECT_EQ(CheckCache(cache_, request, now_).CacheState, kSendCached);
}

TEST(CacheStorage, ResponsesThatMustNotBeReusedAreNotStored) {
  const std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::string later = "Sun, 06 Nov 1994 09:49:37 GMT";
  const struct {
    std::map<std::string, std::string> headers;
    BOOL stored;
  } cases[] = {
      // Meant for one user, or encoded.
      {{}, TRUE},
      {{{"pragma", "NO-CACHE"}}, FALSE},
      {{{"set-cookie", "a=b"}}, FALSE},
      {{{"accept-cookie", "1"}}, FALSE},
      {{{"cache-control", "private"}}, FALSE},
      {{{"cache-control", "max-age=60, Private=\"x\""}}, FALSE},
      {{{"cache-control", "public, no-store"}}, FALSE},
      {{{"cache-control", "public, max-age=600"}}, TRUE},
      {{{"cache-control", "privately"}}, TRUE},
      {{{"content-encoding", "gzip"}}, FALSE},
      {{{"content-encoding", "identity"}}, TRUE},
      {{{"transfer-encoding", "chunked"}}, FALSE},
      {{{"transfer-encoding", " Identity "}}, TRUE},
      // To be checked with the server before every use.
      {{{"cache-control", "no-cache"}}, FALSE},
      {{{"cache-control", "public, No-Cache=\"Set-Cookie\""}}, FALSE},
      {{{"cache-control", "max-age=0"}}, FALSE},
      {{{"cache-control", "max-age=\"00\""}}, FALSE},
      {{{"cache-control", "public, s-maxage=0, max-age=600"}}, FALSE},
      {{{"cache-control", "max-age=0, s-maxage=600"}}, TRUE},
      {{{"cache-control", "max-age=10"}}, TRUE},
      {{{"cache-control", "max-age="}}, TRUE},
      {{{"cache-control", "must-revalidate, max-age=0"}}, FALSE},
      {{{"cache-control", "must-revalidate"}, {"date", date}, {"expires", date}}, FALSE},
      {{{"cache-control", "proxy-revalidate"}, {"date", date}, {"expires", "0"}}, FALSE},
      {{{"cache-control", "must-revalidate"}, {"date", date}, {"expires", later}}, TRUE},
      {{{"cache-control", "must-revalidate"}}, TRUE},
      // One of the server's variants.
      {{{"vary", "Accept-Language"}}, FALSE},
      {{{"vary", "accept-encoding, User-Agent"}}, FALSE},
      {{{"vary", "*"}}, FALSE},
      {{{"vary", "Accept-Encoding"}}, TRUE},
      {{{"vary", " accept-encoding , "}}, TRUE},
  };
  for (const auto& c : cases) {
    const HeaderLookup lookup = [&c](const std::string& name) {
      std::string lower = name;
      cstr::MakeLower(lower);
      auto it = c.headers.find(lower);
      return it == c.headers.end() ? std::string() : it->second;
    };
    // Long after the dates above: a response without a date of its own
    // counts from now.
    const char* refusal = ResponseStorageRefusal(lookup, CTime(kExampleDate + 86400));
    std::string shown;
    for (const auto& [name, value] : c.headers) shown += name + ": " + value + "; ";
    EXPECT_EQ(refusal == nullptr, c.stored) << shown;
  }
}

TEST(CacheStorage, OnlyWholeBodiesAreComplete) {
  const struct {
    const char* content_length;
    ULONGLONG written;
    BOOL server_closed;
    BOOL complete;
  } cases[] = {
      {"100", 100, TRUE, TRUE},      {"100", 99, TRUE, FALSE},   {"100", 100, FALSE, TRUE},
      {" 100 ", 100, TRUE, TRUE},    {"", 42, TRUE, TRUE},       {"", 42, FALSE, FALSE},
      {"abc", 3, TRUE, FALSE},       {"-1", 0, TRUE, FALSE},
      {"99999999999999999999999", 0, TRUE, FALSE},
      {"", 0x100000000ULL, TRUE, FALSE},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsCompleteResponse(c.content_length, c.written, c.server_closed), c.complete)
        << "'" << c.content_length << "' " << c.written << " " << c.server_closed;
  }
}

TEST(CacheStorage, ACommitTakesTheServersDateAndType) {
  const CTime now(kExampleDate + 1000);
  CCacheEntry entry;
  FillCommittedEntry(entry, "Sun, 06 Nov 1994 08:49:37 GMT", 12, "image/png", "text/plain", now);
  EXPECT_EQ(entry.LastModified.GetTime(), kExampleDate);
  EXPECT_EQ(entry.Size, 12u);
  EXPECT_EQ(entry.ContentType, "image/png");
  FillCommittedEntry(entry, "not a date", 3, "", "text/plain", now);
  EXPECT_EQ(entry.LastModified, now);
  EXPECT_EQ(entry.ContentType, "text/plain");
}

TEST(CacheStorage, ACachedCopyAnnouncesItsWholeSizeUnsigned) {
  CCacheEntry entry;
  entry.ContentType = "application/octet-stream";
  entry.LastModified = CTime(kExampleDate);
  entry.Size = 3000000000u;
  EXPECT_EQ(CachedCopyHeader(entry, CTime(kExampleDate)),
            "HTTP/1.0 200 Document Follows\r\nDate: Sun, 06 Nov 1994 08:49:37 GMT\r\n"
            "Server: Trovane Engine\r\nContent-Type: application/octet-stream\r\n"
            "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 3000000000\r\n\r\n");
}

}  // namespace
