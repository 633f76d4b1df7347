// A pool on a database file in WAL mode for one test, with the pool's other
// settings at their defaults unless given.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/sql/sql.h"

namespace qelvar::sql {

inline std::shared_ptr<Pool> OpenPool(const std::string& path, int max_open = 5, int max_idle = 3) {
  PoolOptions o;
  o.path = path;
  o.max_open = max_open;
  o.max_idle = max_idle;
  o.connection_statements = {"PRAGMA journal_mode=WAL"};
  auto p = Pool::Open(o);
  EXPECT_TRUE(p) << p.error().What();
  return *p;
}

}  // namespace qelvar::sql
