#include "proxies/www/www_cache_decision.h"

#include <cstdio>
#include <cstdlib>

#include "platform/classlib/text.h"

namespace www_cache {

namespace {

// Days from 1 January 1970 to the given civil date (proleptic Gregorian).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// A decimal number at [pos, pos + len) of `text`, leading spaces allowed.
BOOL NumberAt(const std::string& text, std::size_t pos, std::size_t len, unsigned& value) {
  if (pos + len > text.size()) return FALSE;
  std::size_t i = pos;
  const std::size_t end = pos + len;
  while (i < end && text[i] == ' ') ++i;
  if (i == end) return FALSE;
  unsigned v = 0;
  for (; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return FALSE;
    v = v * 10 + static_cast<unsigned>(text[i] - '0');
  }
  value = v;
  return TRUE;
}

std::string Trimmed(std::string text) {
  cstr::TrimLeft(text);
  cstr::TrimRight(text);
  return text;
}

BOOL IsEncoded(const std::string& coding) {
  const std::string value = Trimmed(coding);
  return !value.empty() && !cstr::EqualsNoCase(value, "identity");
}

// Whether the Cache-Control value lists `directive` (any case, with or
// without an argument); `argument` gets its argument, unquoted ("" when it
// has none).
BOOL FindDirective(const std::string& cache_control, const char* directive,
                   std::string* argument = nullptr) {
  std::size_t start = 0;
  while (start <= cache_control.size()) {
    std::size_t comma = cache_control.find(',', start);
    if (comma == std::string::npos) comma = cache_control.size();
    std::string item = cache_control.substr(start, comma - start);
    std::string value;
    const std::size_t eq = item.find('=');
    if (eq != std::string::npos) {
      value = Trimmed(item.substr(eq + 1));
      item.resize(eq);
    }
    if (cstr::EqualsNoCase(Trimmed(item), directive)) {
      if (argument != nullptr) {
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
          value = value.substr(1, value.size() - 2);
        }
        *argument = value;
      }
      return TRUE;
    }
    start = comma + 1;
  }
  return FALSE;
}

BOOL HasDirective(const std::string& cache_control, const char* directive) {
  return FindDirective(cache_control, directive);
}

// Whether the directive gives the response no time at all: its argument is
// a number of seconds that is 0.
BOOL IsZeroAge(const std::string& cache_control, const char* directive) {
  std::string seconds;
  if (!FindDirective(cache_control, directive, &seconds) || seconds.empty()) return FALSE;
  for (char c : seconds) {
    if (c != '0') return FALSE;
  }
  return TRUE;
}

// Whether the response is stale the moment it arrives: its "Expires" is not
// later than its "Date" (or `now` without a usable one). An "Expires" that
// does not parse means the past, as HTTP/1.1 reads it.
BOOL ExpiresAtOnce(const HeaderLookup& header, CTime now) {
  const std::string expires = Trimmed(header("Expires"));
  if (expires.empty()) return FALSE;
  CTime expiry, date;
  if (!ParseHTTPDate(expires, expiry)) return TRUE;
  if (!ParseHTTPDate(Trimmed(header("Date")), date)) date = now;
  return expiry <= date;
}

// Whether a "Vary" value names a request header other than
// "Accept-Encoding": such a copy is one of several the server chooses
// between by the request, and the cache keys by URL alone. Varying by the
// encoding alone is harmless, since encoded bodies are never stored.
BOOL VariesBeyondEncoding(const std::string& vary) {
  std::size_t start = 0;
  while (start <= vary.size()) {
    std::size_t comma = vary.find(',', start);
    if (comma == std::string::npos) comma = vary.size();
    const std::string name = Trimmed(vary.substr(start, comma - start));
    if (!name.empty() && !cstr::EqualsNoCase(name, "Accept-Encoding")) return TRUE;
    start = comma + 1;
  }
  return FALSE;
}

}  // namespace

int MonthFromName(const std::string& text) {
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  for (int i = 0; i < 12; ++i) {
    if (cstr::EqualsNoCase(text, kMonths[i])) return i + 1;
  }
  return 0;
}

BOOL ParseHTTPDate(const std::string& text, CTime& result) {
  if (text.size() < 4) return FALSE;
  unsigned day = 0, year = 0, hour = 0, minute = 0, second = 0;
  int month = 0;
  if (text[3] == ' ') {
    // asctime: "Sun Nov  6 08:49:37 1994"
    if (text.size() < 24) return FALSE;
    month = MonthFromName(text.substr(4, 3));
    if (!NumberAt(text, 8, 2, day) || !NumberAt(text, 11, 2, hour) ||
        !NumberAt(text, 14, 2, minute) || !NumberAt(text, 17, 2, second) ||
        !NumberAt(text, 20, 4, year)) {
      return FALSE;
    }
  } else if (text[3] == ',') {
    // RFC 1123: "Sun, 06 Nov 1994 08:49:37 GMT"
    if (text.size() < 25) return FALSE;
    month = MonthFromName(text.substr(8, 3));
    if (!NumberAt(text, 5, 2, day) || !NumberAt(text, 12, 4, year) ||
        !NumberAt(text, 17, 2, hour) || !NumberAt(text, 20, 2, minute) ||
        !NumberAt(text, 23, 2, second)) {
      return FALSE;
    }
  } else {
    // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
    char name[16] = {};
    if (std::sscanf(text.c_str(), "%*[^ ] %u-%15[^-]-%u %u:%u:%u", &day, name, &year, &hour,
                    &minute, &second) < 6) {
      return FALSE;
    }
    month = MonthFromName(name);
    year += year < 50 ? 2000 : 1900;
  }
  if (year < 1900 || year > 3000 || month < 1 || month > 12 || day < 1 || day > 31 ||
      hour > 23 || minute > 59 || second > 59) {
    return FALSE;
  }
  const long long seconds = DaysFromCivil(year, static_cast<unsigned>(month), day) * 86400 +
                            hour * 3600LL + minute * 60LL + second;
  result = CTime(static_cast<std::time_t>(seconds));
  return TRUE;
}

std::string FormatHTTPDate(CTime time) { return time.FormatGmt(kHTTPDateFormat); }

BOOL IsVolatileContentType(const std::string& content_type) {
  std::string media = content_type.substr(0, content_type.find(';'));
  return cstr::EqualsNoCase(Trimmed(media), "text/html");
}

BOOL IsFresh(const CCacheEntry& entry, int expiry_days, CTime now) {
  return entry.GetValidated() > now - CTimeSpan(static_cast<LONGLONG>(expiry_days) * 86400);
}

namespace {

// The decision for the whole document.
CacheDecision CheckWholeCopy(CWWWCache& cache, const CacheRequest& request, CTime now) {
  CacheDecision decision;
  if ((request.IsNonProxyRequest && !request.CacheNonProxyRequests) ||
      !request.QueryString.empty() || !request.Cacheable) {
    return decision;
  }
  decision.StoreResponse = (cache.CacheOptions.load() & cache_option::kStore) != 0;
  if (cstr::EqualsNoCase(request.Pragma, "no-cache")) {
    decision.IfModifiedSinceAction = DateHeaderAction::kRemove;
    return decision;
  }
  const BOOL client_date = !request.IfModifiedSince.empty();
  decision.Entry = cache.Lookup(request.URL);
  if (!decision.Entry) {
    decision.CacheState = client_date ? kPassConditional : kFetch;
    return decision;
  }
  CCacheEntry& entry = *decision.Entry;
  const BOOL fresh =
      IsFresh(entry, cache.GetExpiryDays(IsVolatileContentType(entry.ContentType)), now);
  if (!cache.IsServing()) {
    decision.CacheState = client_date ? kPassConditional : kFetch;
    return decision;
  }
  BOOL client_holds_copy = FALSE;
  CTime date;
  if (client_date && ParseHTTPDate(request.IfModifiedSince, date)) {
    if (date > entry.LastModified) {
      decision.CacheState = kPassConditional;
      return decision;
    }
    client_holds_copy = date == entry.LastModified;
  }
  if (fresh) {
    decision.CacheState = client_holds_copy ? kClientCopyCurrent : kSendCached;
  } else if (client_holds_copy) {
    decision.CacheState = kPassConditional;
  } else {
    decision.IfModifiedSinceAction = DateHeaderAction::kSet;
    decision.IfModifiedSince = FormatHTTPDate(entry.LastModified);
    decision.CacheState = kFetchConditional;
  }
  // A use, not a check: the copy's freshness still counts from its fetch or
  // last validation.
  entry.SetLastAccess(now);
  return decision;
}

}  // namespace

BOOL ParseByteRange(const std::string& range, DWORD size, ByteRange& result) {
  const std::string text = Trimmed(range);
  const std::string unit = "bytes=";
  if (text.size() <= unit.size() || !cstr::EqualsNoCase(text.substr(0, unit.size()), unit)) {
    return FALSE;
  }
  const std::string spec = Trimmed(text.substr(unit.size()));
  const std::size_t dash = spec.find('-');
  if (dash == std::string::npos || spec.find_first_not_of("0123456789-") != std::string::npos ||
      spec.find('-', dash + 1) != std::string::npos) {
    return FALSE;  // several ranges, or not a range at all
  }
  const std::string first = spec.substr(0, dash);
  const std::string last = spec.substr(dash + 1);
  if ((first.empty() && last.empty()) || first.size() > 10 || last.size() > 10) return FALSE;
  const unsigned long long a = first.empty() ? 0 : std::stoull(first);
  const unsigned long long b = last.empty() ? 0 : std::stoull(last);
  if (size == 0) return FALSE;
  if (first.empty()) {  // the last b bytes
    if (b == 0) return FALSE;
    result.First = b >= size ? 0 : static_cast<DWORD>(size - b);
    result.Last = size - 1;
    return TRUE;
  }
  if (a >= size || (!last.empty() && b < a)) return FALSE;
  result.First = static_cast<DWORD>(a);
  result.Last = last.empty() || b >= size ? size - 1 : static_cast<DWORD>(b);
  return TRUE;
}

CacheDecision CheckCache(CWWWCache& cache, const CacheRequest& request, CTime now) {
  CacheDecision decision = CheckWholeCopy(cache, request, now);
  if (request.Range.empty()) return decision;
  // Only a stored whole document is ever served from the cache; a 206 of
  // the server is a part of one.
  decision.StoreResponse = FALSE;
  if (decision.CacheState == kSendCached && request.IfRange.empty() &&
      ParseByteRange(request.Range, decision.Entry->Size, decision.Part)) {
    decision.Partial = TRUE;
  } else if (decision.CacheState == kSendCached || decision.CacheState == kFetchConditional) {
    // The server answers the range itself, with nothing of this cache's
    // own in the request.
    decision.CacheState = kFetch;
    if (decision.IfModifiedSinceAction == DateHeaderAction::kSet) {
      decision.IfModifiedSinceAction = DateHeaderAction::kKeep;
      decision.IfModifiedSince.clear();
    }
  }
  return decision;
}


const char* ResponseStorageRefusal(const HeaderLookup& header, CTime now) {
  if (cstr::EqualsNoCase(header("Pragma"), "no-cache")) {
    return "Pragma: no-cache in server response - disabling caching";
  }
  if (!header("Set-Cookie").empty()) return "Cookie set in server response - disabling caching";
  if (!header("Accept-Cookie").empty()) {
    return "Cookie required in server response - disabling caching";
  }
  const std::string cache_control = header("Cache-Control");
  if (HasDirective(cache_control, "private")) {
    return "Cache-Control: private in server response - disabling caching";
  }
  if (HasDirective(cache_control, "no-store")) {
    return "Cache-Control: no-store in server response - disabling caching";
  }
  // A copy that must be checked with the server before every use would be
  // sent from the cache unchecked for days: it is not kept at all.
  if (HasDirective(cache_control, "no-cache")) {
    return "Cache-Control: no-cache in server response - disabling caching";
  }
  // For a shared cache such as this one "s-maxage" takes the place of
  // "max-age".
  if (IsZeroAge(cache_control, "s-maxage")) {
    return "Cache-Control: s-maxage=0 in server response - disabling caching";
  }
  if (!HasDirective(cache_control, "s-maxage") && IsZeroAge(cache_control, "max-age")) {
    return "Cache-Control: max-age=0 in server response - disabling caching";
  }
  if ((HasDirective(cache_control, "must-revalidate") ||
       HasDirective(cache_control, "proxy-revalidate")) &&
      ExpiresAtOnce(header, now)) {
    return "Cache-Control: must-revalidate on an expired response - disabling caching";
  }
  if (VariesBeyondEncoding(header("Vary"))) {
    return "Vary in server response - disabling caching";
  }
  if (IsEncoded(header("Content-Encoding")) || IsEncoded(header("Transfer-Encoding"))) {
    return "Encoded server response - disabling caching";
  }
  return nullptr;
}

BOOL IsCompleteResponse(const std::string& content_length, ULONGLONG bytes_written,
                        BOOL server_closed) {
  // The index keeps sizes in 32 bits.
  if (bytes_written > 0xFFFFFFFFULL) return FALSE;
  const std::string text = Trimmed(content_length);
  if (text.empty()) return server_closed;
  ULONGLONG length = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return FALSE;  // a length we cannot read proves nothing
    if (length > (~0ULL - 9) / 10) return FALSE;
    length = length * 10 + static_cast<ULONGLONG>(c - '0');
  }
  return length == bytes_written;
}

void FillCommittedEntry(CCacheEntry& entry, const std::string& last_modified, ULONGLONG size,
                        const std::string& content_type, const std::string& fallback_type,
                        CTime now) {
  CTime date;
  entry.LastModified = !last_modified.empty() && ParseHTTPDate(last_modified, date) ? date : now;
  entry.Size = static_cast<DWORD>(size);
  entry.ContentType = content_type.empty() ? fallback_type : content_type;
}

std::string CachedPartHeader(const CCacheEntry& entry, const ByteRange& part, CTime now) {
  return cstr::Format(
      "HTTP/1.0 206 Partial Content\r\nDate: %s\r\nServer: %s\r\nContent-Type: %s\r\n"
      "Last-Modified: %s\r\nContent-Range: bytes %u-%u/%u\r\nContent-Length: %u\r\n\r\n",
      FormatHTTPDate(now).c_str(), "Trovane Engine", entry.ContentType.c_str(),
      FormatHTTPDate(entry.LastModified).c_str(), static_cast<unsigned>(part.First),
      static_cast<unsigned>(part.Last), static_cast<unsigned>(entry.Size),
      static_cast<unsigned>(part.Last - part.First + 1));
}

std::string CachedCopyHeader(const CCacheEntry& entry, CTime now) {
  // The size is unsigned: a copy of 2 GiB or more must not announce a
  // negative length.
  return cstr::Format(
      "HTTP/1.0 200 Document Follows\r\nDate: %s\r\nServer: %s\r\nContent-Type: %s\r\n"
      "Last-Modified: %s\r\nContent-Length: %u\r\n\r\n",
      FormatHTTPDate(now).c_str(), "Trovane Engine", entry.ContentType.c_str(),
      FormatHTTPDate(entry.LastModified).c_str(), static_cast<unsigned>(entry.Size));
}

}  // namespace www_cache
