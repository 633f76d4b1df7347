/*
 * Puts a thin layer over SQLite's default page cache that skips a truncation when no cached page
 * can reach its limit. InstallPageCache saves the default's method table and registers wrappers
 * that forward to it. Fetch and Rekey feed page numbers into the PageBound kept beside the inner
 * cache, and Truncate consults it. The bound may be too high, which costs a needless pass, but
 * must not be too low, or dropped pages would stay cached.
 */
#include "platform/sql/page_cache.h"

#include <sqlite3.h>

#include <algorithm>
#include <new>

namespace qelvar::sql {

// A number above highest_ takes a free slot, marked 0, so one move far up need not raise highest_.
// With highest_ 10 and empty slots, Moved(3, 500) parks 500 and MayHold(11) is true; Moved(500, 4)
// frees the slot and it is false again.
void PageBound::Moved(uint32_t from, uint32_t to) {
  for (uint32_t& p : parked_) {
    if (p == from) p = 0;
  }
  if (to <= highest_) return;
  for (uint32_t& p : parked_) {
    if (p == 0) {
      p = to;
      return;
    }
  }
  highest_ = to;
}

bool PageBound::MayHold(uint32_t limit) const {
  return highest_ >= limit || std::any_of(parked_.begin(), parked_.end(), [&](uint32_t p) { return p >= limit; });
}

void PageBound::Dropped(uint32_t limit) {
  // At 0, limit - 1 would wrap around and leave highest_ unchanged.
  if (limit == 0) {
    highest_ = 0;
    parked_.fill(0);
    return;
  }
  highest_ = std::min(highest_, limit - 1);
  for (uint32_t& p : parked_) {
    if (p >= limit) p = 0;
  }
}

namespace {

// SQLite's own cache, which does the work.
sqlite3_pcache_methods2 g_default{};

struct Cache {
  sqlite3_pcache* inner = nullptr;
  PageBound bound;
};

// The handle SQLite holds is really a Cache, so only its inner may go to g_default.
Cache* Of(sqlite3_pcache* p) { return reinterpret_cast<Cache*>(p); }

int Init(void*) { return g_default.xInit(g_default.pArg); }
void Shutdown(void*) {
  if (g_default.xShutdown != nullptr) g_default.xShutdown(g_default.pArg);
}

sqlite3_pcache* Create(int page_size, int extra_size, int purgeable) {
  sqlite3_pcache* inner = g_default.xCreate(page_size, extra_size, purgeable);
  if (inner == nullptr) return nullptr;
  auto* c = new (std::nothrow) Cache{.inner = inner, .bound = {}};
  if (c == nullptr) {
    g_default.xDestroy(inner);
    return nullptr;
  }
  return reinterpret_cast<sqlite3_pcache*>(c);
}

void Cachesize(sqlite3_pcache* p, int n) { g_default.xCachesize(Of(p)->inner, n); }
int Pagecount(sqlite3_pcache* p) { return g_default.xPagecount(Of(p)->inner); }

sqlite3_pcache_page* Fetch(sqlite3_pcache* p, unsigned key, int create) {
  Cache* c = Of(p);
  sqlite3_pcache_page* page = g_default.xFetch(c->inner, key, create);
  if (page != nullptr) c->bound.Holds(key);
  return page;
}

void Unpin(sqlite3_pcache* p, sqlite3_pcache_page* page, int discard) { g_default.xUnpin(Of(p)->inner, page, discard); }

void Rekey(sqlite3_pcache* p, sqlite3_pcache_page* page, unsigned from, unsigned to) {
  Cache* c = Of(p);
  g_default.xRekey(c->inner, page, from, to);
  c->bound.Moved(from, to);
}

void Truncate(sqlite3_pcache* p, unsigned limit) {
  Cache* c = Of(p);
  if (!c->bound.MayHold(limit)) return;
  g_default.xTruncate(c->inner, limit);
  c->bound.Dropped(limit);
}

void Destroy(sqlite3_pcache* p) {
  Cache* c = Of(p);
  g_default.xDestroy(c->inner);
  delete c;
}

void Shrink(sqlite3_pcache* p) {
  if (g_default.xShrink != nullptr) g_default.xShrink(Of(p)->inner);
}

}  // namespace

bool InstallPageCache() {
  // Runs once: SQLite refuses these settings after it is initialized, and a false result is kept.
  static const bool installed = [] {
    sqlite3_pcache_methods2 def{};
    if (sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &def) != SQLITE_OK || def.xCreate == nullptr) return false;
    // Saved before registration, since the wrappers call through it.
    g_default = def;
    static const sqlite3_pcache_methods2 ours = {
        .iVersion = def.iVersion,
        .pArg = nullptr,
        .xInit = Init,
        .xShutdown = Shutdown,
        .xCreate = Create,
        .xCachesize = Cachesize,
        .xPagecount = Pagecount,
        .xFetch = Fetch,
        .xUnpin = Unpin,
        .xRekey = Rekey,
        .xTruncate = Truncate,
        .xDestroy = Destroy,
        .xShrink = Shrink,
    };
    return sqlite3_config(SQLITE_CONFIG_PCACHE2, &ours) == SQLITE_OK;
  }();
  return installed;
}

}  // namespace qelvar::sql
