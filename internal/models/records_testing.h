// Helpers for the record tests of this folder: a database in the test's own
// temporary directory, and the module loggers' output captured while a write
// runs.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/orm/orm.h"
#include "platform/sql/sql.h"
#include "platform/sql/test_dir.h"

namespace qelvar::models::testing {

// A mapper handle on "records.db" in `dir`, with the given record tables made
// by the automatic migration.
template <typename... Records>
orm::DB OpenRecordsDB(const sql::TestDir& dir, int max_open = 5) {
  sql::PoolOptions o;
  o.path = dir.File("records.db");
  o.max_open = max_open;
  o.max_idle = max_open;
  o.connection_statements = {"PRAGMA journal_mode=WAL"};
  auto pool = sql::Pool::Open(o);
  EXPECT_TRUE(pool) << (pool ? "" : pool.error().What());
  orm::DB db = orm::DB::Open(*pool);
  if constexpr (sizeof...(Records) > 0) {
    auto st = db.AutoMigrate<Records...>();
    EXPECT_TRUE(st) << (st ? "" : st.error().What());
  }
  return db;
}

// Sends file descriptors 1 and 2 (where the loggers write) to a temporary file
// until Stop() or destruction. Keep it short-lived: test failures reported
// while it runs land in the file too.
class LogCapture {
 public:
  LogCapture() : file_(std::tmpfile()) {
    std::fflush(stdout);
    std::fflush(stderr);
    saved_out_ = ::dup(1);
    saved_err_ = ::dup(2);
    ::dup2(::fileno(file_), 1);
    ::dup2(::fileno(file_), 2);
  }
  ~LogCapture() {
    Stop();
    std::fclose(file_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void Stop() {
    if (saved_out_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }
  std::string Text() const {
    std::string out;
    char buf[4096];
    off_t off = 0;
    for (;;) {
      ssize_t n = ::pread(::fileno(file_), buf, sizeof buf, off);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
  }
  bool Has(std::string_view text) const { return Text().find(text) != std::string::npos; }
  // How often `text` occurs.
  int Count(std::string_view text) const {
    const std::string all = Text();
    int n = 0;
    for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
    return n;
  }

 private:
  std::FILE* file_;
  int saved_out_ = -1;
  int saved_err_ = -1;
};

// The top-level keys of a JSON object text, in their written order.
inline std::vector<std::string> JsonKeys(const std::string& text) {
  const auto object = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The error text of a failed status, "" on success.
inline std::string ErrorText(const core::Status& st) { return st ? std::string() : st.error().What(); }

}  // namespace qelvar::models::testing
