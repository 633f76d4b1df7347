#include "internal/api/handlers/log_stream_handler.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/services/admin/admin.h"
#include "platform/http/router.h"

namespace qelvar::handlers {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The handler with a fed (not capturing) log service, its export directory
// under a TMPDIR of its own.
class LogStreamHandlerTest : public ::testing::Test {
 protected:
  LogStreamHandlerTest() {
    char pattern[] = "/tmp/qelvar-logs-test-XXXXXX";
    tmp_ = ::mkdtemp(pattern);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    service_ = services::NewLogStreamService(logger::NewSimpleLogger("test"), /*capture=*/false);
    service_->Feed("{\"level\":\"INFO\",\"module\":\"m\",\"message\":\"hello\"}\n");
    handler_ = NewLogStreamHandler(service_.get(), nullptr, logger::NewSimpleLogger("test"),
                                   LogExportLimits{.max_files = 3, .max_bytes = 1 << 20});
    LogStreamHandler* h = handler_.get();
    engine_.POST("/save", [h](http::Context& c) { h->SaveLogs(c); });
    engine_.GET("/download/:filename", [h](http::Context& c) { h->DownloadLogs(c); });
  }
  ~LogStreamHandlerTest() override { fs::remove_all(tmp_); }

  http::Response Save(const json& body) {
    http::Request r{"POST", "/save", {}, body.dump(), "127.0.0.1", 1};
    r.headers.Add("Content-Type", "application/json");
    return engine_.Serve(std::move(r));
  }
  fs::path Exports() const { return fs::path(tmp_) / "qelvar-logs"; }
  std::vector<std::string> Files() const {
    std::vector<std::string> out;
    if (!fs::exists(Exports())) return out;
    for (const auto& e : fs::directory_iterator(Exports())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string tmp_;
  std::unique_ptr<services::LogStreamService> service_;
  std::unique_ptr<LogStreamHandler> handler_;
  http::Engine engine_;
};

TEST_F(LogStreamHandlerTest, NamesThatWouldBreakAHeaderAreRefusedAndWriteNothing) {
  const std::string refused[] = {
      "a\r\nSet-Cookie: x=1.log",
      "a\nb.log",
      std::string("a\0b.log", 7),
      "tab\there.log",
      "del\x7f.log",
      std::string(kMaxLogFileName + 1, 'n'),
      std::string(300, 'n'),
      "../x",
      "a/b",
      "a\\b",
  };
  for (const std::string& name : refused) {
    auto res = Save({{"filename", name}});
    EXPECT_EQ(res.status, 400) << json(name).dump();
    EXPECT_EQ(json::parse(res.body), json({{"error", "Invalid file name"}})) << json(name).dump();
  }
  EXPECT_TRUE(Files().empty());

  // The longest name accepted still makes a file (its ".log" ending included).
  auto res = Save({{"filename", std::string(kMaxLogFileName, 'n')}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Files(), std::vector<std::string>{std::string(kMaxLogFileName, 'n') + ".log"});
}

TEST_F(LogStreamHandlerTest, DownloadStreamsTheFileUnderAQuotedName) {
  ASSERT_EQ(Save({{"filename", "a \"b\"; c=d.log"}}).status, 200);
  auto res = engine_.Serve(http::Request{"GET", "/download/a%20%22b%22%3B%20c%3Dd.log", {}, "", "127.0.0.1", 1});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Content-Disposition"), R"(attachment; filename="a \"b\"; c=d.log")");
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/octet-stream");
  // Served from the file by the transport, not from a body read into memory.
  EXPECT_TRUE(res.body.empty());
  EXPECT_EQ(res.file_path, (Exports() / "a \"b\"; c=d.log").string());
  EXPECT_EQ(res.file_length, fs::file_size(res.file_path));

  fs::create_symlink(fs::path(tmp_) / "elsewhere", Exports() / "link.log");
  std::ofstream(fs::path(tmp_) / "elsewhere") << "secret";
  res = engine_.Serve(http::Request{"GET", "/download/link.log", {}, "", "127.0.0.1", 1});
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(json::parse(res.body), json({{"error", "File does not exist"}}));
}

TEST_F(LogStreamHandlerTest, ExportsStayWithinTheirBoundsOldestFirst) {
  // Three older files by their times, one of them over the byte bound alone.
  fs::create_directories(Exports());
  ::chmod(Exports().c_str(), 0700);
  auto plant = [&](const std::string& name, size_t size, time_t mtime) {
    std::ofstream(Exports() / name) << std::string(size, 'x');
    const timeval times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimes((Exports() / name).c_str(), times);
  };
  plant("old.log", 10, 1000);
  plant("older.log", 10, 500);
  plant("newer.log", 10, 2000);
  // Count: a fourth file pushes out the oldest.
  ASSERT_EQ(Save({{"filename", "one.log"}}).status, 200);
  EXPECT_EQ(Files(), (std::vector<std::string>{"newer.log", "old.log", "one.log"}));

  // Size: a big older file goes although the count is within bounds.
  fs::remove(Exports() / "old.log");
  fs::remove(Exports() / "one.log");
  plant("big.log", 2 << 20, 1500);
  ASSERT_EQ(Save({{"filename", "two.log"}}).status, 200);
  EXPECT_EQ(Files(), (std::vector<std::string>{"newer.log", "two.log"}));

  // A new export is kept even when it alone is over the byte bound.
  PruneLogExports(Exports().string(), "two.log", LogExportLimits{.max_files = 1, .max_bytes = 1});
  EXPECT_EQ(Files(), std::vector<std::string>{"two.log"});
}

}  // namespace
}  // namespace qelvar::handlers
