// CWWWCacheSession: the WWW session's side of the cache. It implements the
// session's cache hooks (CSessionCache) on the engine's one cache: the
// request's cache state, the cached copy sent with a header of its own,
// and the response stored while it streams in and committed only when it
// is whole.
//
// What a session holds of the cache (the entry it looked at or fills, the
// file it writes) is kept here by shared ownership until the session's
// last call, so that no purge, removal or newer copy frees an entry a
// session still reads. The session's CacheEntry and CacheFile fields only
// point at them. Every operation runs on the session's own thread; the
// table of holds has a mutex of its own.
#pragma once

#include <memory>
#include <mutex>
#include <unordered_map>

#include "proxies/www/session_cache.h"
#include "proxies/www/www_cache.h"
#include "proxies/www/www_cache_decision.h"

class CWWWCacheSession : public CSessionCache {
 public:
  explicit CWWWCacheSession(CWWWCache& cache) : cache_(cache) {}

  void CheckCache(CWWWSession& session) override;
  BOOL SendCachedResource(CWWWSession& session) override;
  BOOL StoresResponses() override;
  void CreateCacheEntry(CWWWSession& session) override;
  BOOL WriteCacheData(CWWWSession& session, const BYTE* data, int count, DWORD& error) override;
  void FinishCacheEntry(CWWWSession& session, BOOL commit) override;
  void FinishOnClientClose(CWWWSession& session) override;
  void ReleaseSession(CWWWSession& session) override;

 private:
  struct Hold {
    std::shared_ptr<CCacheEntry> entry;
    std::unique_ptr<CCacheFile> file;
    // The decision added "If-Modified-Since" itself: the cache asks the
    // server whether its stale copy changed.
    BOOL asked_server = FALSE;
    // The request asked for part of the copy, and the decision took it.
    BOOL partial = FALSE;
    www_cache::ByteRange part;
  };

  Hold& HoldOf(CWWWSession& session);
  void Discard(CWWWSession& session, Hold& hold);
  void Commit(CWWWSession& session, Hold& hold, BOOL server_closed);

  CWWWCache& cache_;
  std::mutex mu_;
  std::unordered_map<CWWWSession*, Hold> holds_;
};

// The session hooks on GetWWWCache(); lives as long as the process.
CWWWCacheSession& GetWWWCacheSession();
