#include "proxies/www/www_cache_session.h"

#include <string>

#include "engine/service.h"
#include "foundation/x1_socket_exception.h"
#include "platform/os/clock.h"
#include "platform/os/errors.h"
#include "platform/os/file.h"
#include "platform/os/sockets.h"
#include "platform/classlib/text.h"
#include "proxies/www/mime_types.h"
#include "proxies/www/www_cache_decision.h"
#include "proxies/www/www_session.h"

CWWWCacheSession::Hold& CWWWCacheSession::HoldOf(CWWWSession& session) {
  std::lock_guard<std::mutex> guard(mu_);
  return holds_[&session];
}

void CWWWCacheSession::CheckCache(CWWWSession& session) {
  www_cache::CacheRequest request;
  request.IsNonProxyRequest = session.IsNonProxyRequest;
  request.CacheNonProxyRequests = session.CacheNonProxyRequests;
  request.QueryString = session.QueryString;
  request.URL = session.URL;
  request.Pragma = session.GetRequestHeader("Pragma");
  request.IfModifiedSince = session.GetRequestHeader("If-Modified-Since");
  request.Range = session.GetRequestHeader("Range");
  request.IfRange = session.GetRequestHeader("If-Range");
  // The cheap tests first: IsCacheable may walk the cache filter.
  request.Cacheable = request.QueryString.empty() && cache_.IsCacheable(session);
  www_cache::CacheDecision decision =
      www_cache::CheckCache(cache_, request, CTime::GetCurrentTime());
  session.CacheState = decision.CacheState;
  session.StoreResponse = decision.StoreResponse;
  Hold& hold = HoldOf(session);
  hold.asked_server = FALSE;
  hold.partial = decision.Partial;
  hold.part = decision.Part;
  switch (decision.IfModifiedSinceAction) {
    case www_cache::DateHeaderAction::kRemove:
      session.RemoveRequestHeader("If-Modified-Since");
      break;
    case www_cache::DateHeaderAction::kSet:
      session.SetRequestHeader("If-Modified-Since", decision.IfModifiedSince);
      hold.asked_server = TRUE;
      break;
    case www_cache::DateHeaderAction::kKeep:
      break;
  }
  if (decision.Entry) {
    hold.entry = std::move(decision.Entry);
    session.CacheEntry = hold.entry.get();
  }
}

namespace {

// Reads of a cached copy take this much at a time.
constexpr UINT kSendBlock = 64 * 1024;

// Sends `header` and then `length` bytes of `file` from `first` on. The
// header goes out in one send with the first block of the body, so that a
// small copy costs one send and reaches the client in one segment. A copy
// that reads short ends the answer early.
void SendWithHeader(CWWWSession& session, const std::string& header, CFile& file,
                    ULONGLONG first, ULONGLONG length) {
  if (first != 0) file.Seek(static_cast<LONGLONG>(first), CFile::begin);
  std::string block = header;
  ULONGLONG left = length;
  for (;;) {
    const std::size_t start = block.size();
    const UINT want = left < kSendBlock ? static_cast<UINT>(left) : kSendBlock;
    block.resize(start + want);
    const UINT n = want == 0 ? 0 : file.Read(block.data() + start, want);
    block.resize(start + n);
    left -= n;
    if (!block.empty()) session.ClientSocket.Send(block.data(), static_cast<int>(block.size()), 0);
    if (left == 0) return;
    if (n == 0) throw X1SocketException(0, "The file to send could not be read");
    block.clear();
  }
}

}  // namespace

BOOL CWWWCacheSession::SendCachedResource(CWWWSession& session) {
  Hold& hold = HoldOf(session);
  std::shared_ptr<CCacheEntry> entry = hold.entry;
  // The file stays open while a client that may never read is sent it: it
  // counts against that client as its sockets do. A client with no room
  // for it is answered as for a copy that is missing.
  trovane::platform::DescriptorCharge charge;
  CFile file;
  // A file of another size than its entry would make the Content-Length
  // lie; it counts as missing and the copy is fetched again.
  try {
    if (entry && (!charge.ChargeOpened(1, false) ||
                  !file.Open(cache_.GetCacheFilePath(entry->FileName), CFile::modeRead) ||
                  file.GetLength() != entry->Size)) {
      file.Close();
    }
  } catch (const CFileException&) {
    file.Close();
  }
  if (!file.IsOpen()) {
    // The refetch must not carry the date this cache added for its own
    // copy: the server's 304 would reach a client that never asked for one.
    if (hold.asked_server) {
      session.RemoveRequestHeader("If-Modified-Since");
      hold.asked_server = FALSE;
    }
    return FALSE;
  }
  session.WriteSessionLog(log_level::kDebug,
                          "WWW Session sending cached resource to client in thread %x\n",
                          static_cast<unsigned>(session.m_nThreadID));
  const CTime now = CTime::GetCurrentTime();
  entry->AddHit();
  entry->SetLastAccess(now);
  // Sent after the cache asked the server about its own copy: the server
  // answered that it has not changed, so its freshness starts again.
  if (hold.asked_server) entry->SetValidated(now);
  try {
    try {
      if (hold.partial) {
        SendWithHeader(session, www_cache::CachedPartHeader(*entry, hold.part, now), file,
                       hold.part.First,
                       static_cast<ULONGLONG>(hold.part.Last) - hold.part.First + 1);
      } else {
        SendWithHeader(session, www_cache::CachedCopyHeader(*entry, now), file, 0, entry->Size);
      }
    } catch (const CFileException&) {
      throw X1SocketException(0, "The file to send could not be read");
    }
    file.Close();
    session.DrainClient();
  } catch (const X1SocketException&) {
    session.WriteSessionLog(log_level::kDebug, "Caught exception in SendCachedResource()\n");
  }
  return TRUE;
}

BOOL CWWWCacheSession::StoresResponses() { return cache_.IsStoring(); }

void CWWWCacheSession::CreateCacheEntry(CWWWSession& session) {
  session.Caching = FALSE;
  const char* refusal = www_cache::ResponseStorageRefusal(
      [&session](const std::string& name) { return session.GetResponseHeader(name); },
      CTime::GetCurrentTime());
  if (refusal != nullptr) {
    session.WriteSessionLog(log_level::kDebug, "%s", refusal);
    return;
  }
  Hold& hold = HoldOf(session);
  std::shared_ptr<CCacheEntry> entry = cache_.CreateEntry(session.URL);
  if (!entry) {
    session.WriteSessionLog(log_level::kError | log_level::kDebug, "Cache entry creation failed");
    return;
  }
  auto file = std::make_unique<CCacheFile>(cache_.GetCacheFilePath(entry->FileName));
  if (!file->Create()) return;
  hold.entry = std::move(entry);
  hold.file = std::move(file);
  session.CacheEntry = hold.entry.get();
  session.CacheFile = hold.file.get();
  session.Caching = TRUE;
}

BOOL CWWWCacheSession::WriteCacheData(CWWWSession& session, const BYTE* data, int count,
                                      DWORD& error) {
  Hold& hold = HoldOf(session);
  if (!hold.file || count < 0) {
    error = ERROR_INVALID_HANDLE;
    return FALSE;
  }
  if (hold.file->Write(data, static_cast<UINT>(count))) return TRUE;
  error = GetLastError();
  return FALSE;
}

void CWWWCacheSession::Discard(CWWWSession& session, Hold& hold) {
  session.Caching = FALSE;
  try {
    if (hold.file) hold.file->Delete();
  } catch (...) {
  }
  hold.file.reset();
  hold.entry.reset();
  session.CacheFile = nullptr;
  session.CacheEntry = nullptr;
}

void CWWWCacheSession::Commit(CWWWSession& session, Hold& hold, BOOL server_closed) {
  if (!hold.file || !hold.entry) {
    Discard(session, hold);
    return;
  }
  const ULONGLONG written = hold.file->GetSize();
  // A response cut short (the server or the client went away before the
  // announced length) must never be served as the whole document.
  if (!www_cache::IsCompleteResponse(session.GetResponseHeader("content-length"), written,
                                     server_closed)) {
    Discard(session, hold);
    return;
  }
  session.Caching = FALSE;
  // The type by the name only when the server named none.
  const std::string type = session.GetResponseHeader("content-type");
  www_cache::FillCommittedEntry(*hold.entry, session.GetResponseHeader("last-modified"), written,
                                type, type.empty() ? GetMimeType(session.Resource) : std::string(),
                                CTime::GetCurrentTime());
  hold.file->Close();
  hold.file.reset();
  session.CacheFile = nullptr;
  cache_.CommitEntry(hold.entry);
}

void CWWWCacheSession::FinishCacheEntry(CWWWSession& session, BOOL commit) {
  Hold& hold = HoldOf(session);
  try {
    if (commit) {
      Commit(session, hold, TRUE);
    } else {
      Discard(session, hold);
    }
  } catch (...) {
    session.Caching = FALSE;
  }
}

void CWWWCacheSession::FinishOnClientClose(CWWWSession& session) {
  Hold& hold = HoldOf(session);
  try {
    Commit(session, hold, FALSE);
  } catch (...) {
    session.Caching = FALSE;
  }
}

void CWWWCacheSession::ReleaseSession(CWWWSession& session) {
  Hold hold;
  {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = holds_.find(&session);
    if (it == holds_.end()) {
      session.CacheEntry = nullptr;
      session.CacheFile = nullptr;
      session.Caching = FALSE;
      return;
    }
    hold = std::move(it->second);
    holds_.erase(it);
  }
  if (session.Caching) Discard(session, hold);
  session.CacheEntry = nullptr;
  session.CacheFile = nullptr;
}

CWWWCacheSession& GetWWWCacheSession() {
  static auto* hooks = new CWWWCacheSession(GetWWWCache());
  return *hooks;
}
