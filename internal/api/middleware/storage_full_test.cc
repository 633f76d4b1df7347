// The full-disk middleware on a real engine: a handler that met a full disk
// and answered an error is answered 503 with Retry-After, its body kept;
// everything else passes unchanged.
#include "internal/api/middleware/storage_full.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/core/storage_full.h"
#include "platform/http/router.h"

namespace qelvar::middleware {
namespace {

struct Case {
  const char* name;
  bool disk_full;  // the handler meets a full disk
  int handler_status;
  int want_status;
  bool busy = false;  // the handler's wait for the database passes its deadline instead
};

TEST(StorageFullTest, FullDiskErrorsBecome503) {
  const Case cases[] = {
      {"client error text of a full disk", true, 400, 503},
      {"server error of a full disk", true, 500, 503},
      {"full disk met but handled", true, 201, 201},
      {"refused credentials stay", true, 401, 401},
      {"an ordinary client error stays", false, 400, 400},
      {"a wait for a connection that expired", false, 500, 503, true},
      {"an expired wait the handler got past", false, 200, 200, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    http::Engine engine;
    engine.Use(StorageFull());
    engine.POST("/x", [&](http::Context& c) {
      std::string text = "bad input";
      if (tc.disk_full) text = core::StorageFullError("database or disk is full").What();
      if (tc.busy) (void)core::WaitExpiredError(core::kInvalidArgument, "busy");
      c.JSON(tc.handler_status, {{"error", text}});
    });
    http::Request r;
    r.method = "POST";
    r.target = "/x";
    const http::Response res = engine.Serve(std::move(r));
    EXPECT_EQ(res.status, tc.want_status);
    const bool refused = tc.want_status == 503;
    const int retry_after = tc.busy ? kStorageBusyRetryAfterSeconds : kStorageFullRetryAfterSeconds;
    EXPECT_EQ(res.headers.Get("Retry-After"), refused ? std::to_string(retry_after) : "");
    EXPECT_EQ(res.body, tc.disk_full ? R"({"error":"database or disk is full"})" : R"({"error":"bad input"})");
  }
}

}  // namespace
}  // namespace qelvar::middleware
