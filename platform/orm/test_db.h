// A mapper handle on a pool of its own for one test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

#include "platform/orm/orm.h"
#include "platform/sql/test_pool.h"

namespace qelvar::orm {

inline DB OpenDB(const std::string& path, int max_open = 5, Options options = {}) {
  return DB::Open(sql::OpenPool(path, max_open, std::min(max_open, 3)), std::move(options));
}

}  // namespace qelvar::orm
