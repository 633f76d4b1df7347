// SQLite's page cache, with a cheaper end of transaction.
//
// At every commit SQLite tells its page cache to drop the pages past the
// end of the database. The default cache skips that only while no page
// number above the end was ever cached since its last such drop, and a
// b-tree balance that reorders its new pages parks one of them for a moment
// at the page number of the locking page (262,145 with 4 KiB pages). From
// then on every commit walks the whole hash table of the cache, every page
// of a 64 MiB cache and its buckets, under the writer lock.
//
// This cache is the default one with a bound kept beside it: the highest
// page number that can be in it, not counting a page parked for a moment
// and moved back. A drop from above that bound has nothing to drop and does
// not reach the default cache.
// Internal to platform/sql.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace qelvar::sql {

// Puts the cache in place of SQLite's own; only before SQLite initialises
// (later, SQLite keeps its default one). Returns whether it is in place.
bool InstallPageCache();

// The bound of one cache. Page numbers as SQLite's cache gets them.
class PageBound {
 public:
  // A page is in the cache under `key`.
  void Holds(uint32_t key) {
    if (key > highest_) highest_ = key;
  }
  // A page moved from `from` to `to`.
  void Moved(uint32_t from, uint32_t to);
  // Whether a drop of every page from `limit` up may find one.
  bool MayHold(uint32_t limit) const;
  // Every page from `limit` up was dropped.
  void Dropped(uint32_t limit);

 private:
  // Pages moved above `highest_` and not yet back: a balance parks one at
  // a time. More than fit here count into `highest_`.
  static constexpr size_t kParked = 4;
  uint32_t highest_ = 0;
  std::array<uint32_t, kParked> parked_{};  // 0: a free place
};

}  // namespace qelvar::sql
