// The WWW session's decisions about the cache, as plain functions the
// session calls: whether a request may use the cache and in which state
// (send the copy, answer 304, ask the server conditionally, pass the
// client's own conditional request, or fetch), whether a response may be
// stored, whether a stored body is complete, and the fields a commit sets.
// They read the request and response through the values the session hands
// them, so that each rule can be checked on its own.
//
// Any thread; the cache does its own locking.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/classlib/date_time.h"
#include "platform/os/win_types.h"
#include "proxies/www/www_cache.h"

namespace www_cache {

// The session's CacheState values.
inline constexpr int kFetch = 0;
inline constexpr int kSendCached = 2;
inline constexpr int kClientCopyCurrent = 3;
inline constexpr int kFetchConditional = 4;
inline constexpr int kPassConditional = 5;

// The layout of every date the cache writes ("Last-Modified",
// "If-Modified-Since", "Date"), always in GMT.
inline constexpr char kHTTPDateFormat[] = "%a, %d %b %Y %H:%M:%S GMT";

// Reads an HTTP date in the RFC 1123, RFC 850 or asctime layout, its
// fields taken as GMT (what every layout means), so that dates from
// servers compare with the times the cache keeps. FALSE for anything
// else, including out-of-range fields.
BOOL ParseHTTPDate(const std::string& text, CTime& result);
// `time` in kHTTPDateFormat.
std::string FormatHTTPDate(CTime time);
// 1 to 12 for an English month abbreviation (any case), else 0.
int MonthFromName(const std::string& text);

// Whether a copy of this content type is checked with the short
// ("volatile") period: its media type, without parameters such as
// "; charset=...", is "text/html" in any case.
BOOL IsVolatileContentType(const std::string& content_type);
// Whether the copy was fetched or last validated less than `expiry_days`
// days before `now`; its uses do not count.
BOOL IsFresh(const CCacheEntry& entry, int expiry_days, CTime now);

// What CheckCache needs to know of the request.
struct CacheRequest {
  BOOL IsNonProxyRequest = FALSE;
  BOOL CacheNonProxyRequests = FALSE;
  std::string QueryString;
  // The cache's IsCacheable answer for the session.
  BOOL Cacheable = FALSE;
  std::string URL;
  // The request headers "Pragma", "If-Modified-Since", "Range" and
  // "If-Range" ("" when absent).
  std::string Pragma;
  std::string IfModifiedSince;
  std::string Range;
  std::string IfRange;
};

// One byte range of a copy, both ends included.
struct ByteRange {
  DWORD First = 0;
  DWORD Last = 0;
};

// The one range a "Range" header asks of a body of `size` bytes ("bytes=a-b",
// "bytes=a-", "bytes=-n", the end cut to the body's): FALSE for anything
// else, several ranges included, and for a range that starts past the end,
// which only the server can answer (416, or the whole body).
BOOL ParseByteRange(const std::string& range, DWORD size, ByteRange& result);

// What the session does with its request header "If-Modified-Since".
enum class DateHeaderAction { kKeep, kRemove, kSet };

struct CacheDecision {
  int CacheState = kFetch;
  BOOL StoreResponse = FALSE;
  // The copy the decision looked at, shared with the cache.
  std::shared_ptr<CCacheEntry> Entry;
  DateHeaderAction IfModifiedSinceAction = DateHeaderAction::kKeep;
  // With kSet: the copy's date, written in kHTTPDateFormat.
  std::string IfModifiedSince;
  // With kSendCached for a request with "Range": the part of the copy to
  // send, answered 206.
  BOOL Partial = FALSE;
  ByteRange Part;
};

// Decides the request's cache state at `now`. A decision on a copy (fresh
// or stale) renews the copy's LastAccess (its last use), never its
// Validated time. A request for part of a document is answered from a
// fresh copy only when ParseByteRange takes its range and it has no
// "If-Range"; otherwise it goes to the server as the client sent it, and
// what comes back is not stored.
CacheDecision CheckCache(CWWWCache& cache, const CacheRequest& request, CTime now);

// Why a 200 response received at `now` must not be stored, as the session
// logs it, or nullptr when it may be: it is meant for one user (cookies,
// "private"), must not be kept ("no-store") or reused unchecked ("no-cache",
// a zero "max-age" or "s-maxage", "must-revalidate" on a response already
// expired), is one of several variants ("Vary" beyond "Accept-Encoding"), or
// is encoded. `header` gives a response header's value ("" when absent),
// its name compared without regard to case.
using HeaderLookup = std::function<std::string(const std::string& name)>;
const char* ResponseStorageRefusal(const HeaderLookup& header, CTime now);

// Whether the `bytes_written` bytes of a stored body are the whole
// response: with a "Content-Length", exactly that many; without one, only
// when the server ended the response by closing (`server_closed`). A body
// of 4 GiB or more is never complete: the index cannot hold its size.
BOOL IsCompleteResponse(const std::string& content_length, ULONGLONG bytes_written,
                        BOOL server_closed);

// The fields a commit sets: LastModified from the "Last-Modified" text when
// it parses, else `now`; Size; ContentType from the "Content-Type" text,
// else `fallback_type` (the resource's MIME type).
void FillCommittedEntry(CCacheEntry& entry, const std::string& last_modified, ULONGLONG size,
                        const std::string& content_type, const std::string& fallback_type,
                        CTime now);

// The header a cached copy is sent with at `now`: "200 Document Follows",
// the date, the server's name, the copy's type, date and size.
std::string CachedCopyHeader(const CCacheEntry& entry, CTime now);
// The same for `part` of the copy: "206 Partial Content" with its
// "Content-Range" and the part's length.
std::string CachedPartHeader(const CCacheEntry& entry, const ByteRange& part, CTime now);

}  // namespace www_cache
