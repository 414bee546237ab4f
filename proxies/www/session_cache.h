// CSessionCache: the WWW session's way to the HTTP cache. The session
// calls it at each point where a request or response may meet the cache
// (deciding the cache state, sending a cached copy, storing a response,
// ending a stored response); the cache implements it. With no cache
// installed every request is fetched and nothing is stored.
//
// Threads: the operations run on the calling session's thread and touch
// only that session's cache fields (CacheEntry, CacheFile, CacheState,
// StoreResponse, Caching) and its request headers; the cache guards its
// own tables. The installed object lives until the process ends or another
// is installed after every session has ended.
#pragma once

#include "platform/os/win_types.h"

class CWWWSession;

class CSessionCache {
 public:
  virtual ~CSessionCache() = default;

  // Decides CacheState and StoreResponse for the parsed request and may set
  // or remove its conditional headers. Called before the request is
  // forwarded (HTTP GETs and every other method alike; the cache refuses
  // what it does not store).
  virtual void CheckCache(CWWWSession& session) = 0;
  // Sends the cached copy of session.CacheEntry to the client. TRUE when it
  // was sent (or the attempt failed on the socket), FALSE when its file
  // could not be opened.
  virtual BOOL SendCachedResource(CWWWSession& session) = 0;
  // Whether the cache stores responses at all now.
  virtual BOOL StoresResponses() = 0;
  // Starts storing the response whose header was just parsed; sets
  // session.Caching when a cache file is open.
  virtual void CreateCacheEntry(CWWWSession& session) = 0;
  // Writes one block of the body to the cache file. FALSE, with the system
  // error code in `error`, when not every byte was written.
  virtual BOOL WriteCacheData(CWWWSession& session, const BYTE* data, int count,
                              DWORD& error) = 0;
  // Ends storing: commits the entry or discards it with its file. Clears
  // session.Caching; errors are swallowed.
  virtual void FinishCacheEntry(CWWWSession& session, BOOL commit) = 0;
  // The client left while the response was being stored: the entry is
  // committed only when the response announced a Content-Length and the
  // cache file holds exactly that many bytes, else discarded.
  virtual void FinishOnClientClose(CWWWSession& session) = 0;
  // The session's last call (its thread is ending): whatever it still holds
  // of the cache is released, a partial file discarded.
  virtual void ReleaseSession(CWWWSession& session) = 0;
};

// The installed cache, or nullptr: no cache. Any thread.
CSessionCache* GetSessionCache();
// Installs `cache` (not owned; nullptr removes it). Set it before sessions
// run, at start-up or in tests.
void SetSessionCache(CSessionCache* cache);
