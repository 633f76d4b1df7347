// The SQL texts and column positions the mapper derives from a table's
// description, built once per table at its first use (TableSpec::Cache).
// Internal to platform/orm.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/orm/table.h"

namespace qelvar::orm::detail {

// Everything derived from a finished description, built on first use.
struct TableCache {
  std::string quoted_table;
  std::string select_list;   // "a","b",...
  std::vector<size_t> keys;  // primary-key columns
  std::optional<size_t> soft_delete;
  std::vector<size_t> create_times;
  std::vector<size_t> update_times;
  std::optional<size_t> auto_key;  // integer auto-increment key
  // Parsed constant defaults (nullopt: an expression, read back with RETURNING).
  std::vector<std::optional<sql::Value>> defaults;
  std::map<std::string, size_t, std::less<>> by_name;
  std::string get_sql;
  std::string save_sql;  // SET every non-key column, WHERE keys
  std::string hard_delete_sql;
  std::string soft_delete_sql;
  std::string key_where;  // "k1" = ? AND ...

  struct InsertSql {
    std::string text;
    std::string columns;            // the bound columns, quoted, joined by ','
    std::string marks;              // one '?' for each, joined by ','
    std::vector<size_t> bound;      // columns bound, in order
    std::vector<size_t> returning;  // columns read back
  };
  mutable std::mutex insert_mu;
  mutable std::map<std::vector<bool>, InsertSql> inserts;  // guarded by insert_mu, by omitted columns
};

}  // namespace qelvar::orm::detail
