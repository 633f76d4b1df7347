// A mapper handle on a pool of its own for one test, and what several test
// files of the mapper share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/orm/orm.h"
#include "platform/sql/test_pool.h"

namespace qelvar::orm {

inline DB OpenDB(const std::string& path, int max_open = 5, Options options = {}) {
  return DB::Open(sql::OpenPool(path, max_open, std::min(max_open, 3)), std::move(options));
}

// The first column of each row of a query.
inline std::vector<std::string> Strings(DB& db, const std::string& sql_text) {
  std::vector<std::string> out;
  auto rows = db.Query(sql_text);
  EXPECT_TRUE(rows) << rows.error().What();
  if (rows) {
    for (const auto& r : *rows) out.push_back(r.Text(0));
  }
  return out;
}

// A plain record.
struct Tag {
  uint32_t id = 0;
  std::string name;
  std::string color;
  TimePoint created_at;
  TimePoint updated_at;

  static const Table<Tag>& Schema() {
    static const Table<Tag> t = Table<Tag>("tags")
                                    .Column("id", &Tag::id, PrimaryKey())
                                    .Column("name", &Tag::name, Type("varchar(50)"), UniqueIndex(), NotNull())
                                    .Column("color", &Tag::color, Type("varchar(7)"))
                                    .Column("created_at", &Tag::created_at)
                                    .Column("updated_at", &Tag::updated_at);
    return t;
  }
};

}  // namespace qelvar::orm
