#include "proxies/www/session_cache.h"

#include <atomic>

namespace {
std::atomic<CSessionCache*> installed{nullptr};
}  // namespace

CSessionCache* GetSessionCache() { return installed.load(); }

void SetSessionCache(CSessionCache* cache) { installed.store(cache); }
