// The alert and notification routes in-process behind the operator guard,
// over real stores: envelopes, bad input, router precedence, the performer
// of an operator change and the cache invalidation the changes cause.
#include "internal/api/handlers/alert_handler.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/handlers/notification_handler.h"
#include "internal/api/middleware/auth.h"
#include "internal/repository/repository_testing.h"
#include "internal/services/alerts/alerts.h"
#include "internal/services/auth/auth_service_testing.h"
#include "internal/services/monitoring/monitoring.h"
#include "pkg/logger/test_capture.h"
#include "platform/http/router.h"
#include "tests/log_entries.h"

namespace qelvar::handlers {
namespace {

using nlohmann::json;

// Builds the whole stack anew for each test, from database to router, so rows, counts and cached
// results do not carry over between tests.
class AlertRoutesTest : public ::testing::Test {
 protected:
  // The order follows the dependencies: the user is written before a token is signed for it, the
  // stores and notification service come before the alert service that takes them, and the
  // handlers exist before routes point at them.
  AlertRoutesTest() {
    // The auth service writes its log to a separate capture, which keeps its lines out of the one
    // used by the alert and notification code.
    auth_ = services::testing::TestAuthService(db_.db(), log_, discard_.Fd());
    token_ = services::testing::SignFor(services::testing::WriteUser(db_.db(), services::testing::Spec("alice")));

    repo_ = repository::NewAlertRepository(db_.db(), log_, {.packaged = false});
    auto devices = repository::NewDeviceRepository(db_.db());
    notifications_ = services::NewNotificationService(
        db_.db(), nullptr, log_, {.packaged = false, .cache = {.now = nullptr, .start_sweep = false}});
    alerts_ =
        services::NewAlertService(repo_, devices, services::NewMonitoringService(devices), notifications_, log_,
                                  {.now = nullptr, .cache = {.now = nullptr, .start_sweep = false}, .packaged = false});
    alert_handler_ = NewAlertHandler(alerts_, log_);
    notification_handler_ = NewNotificationHandler(notifications_, log_);

    auto guard = middleware::AuthMiddleware(auth_, log_);
    AlertHandler* a = alert_handler_.get();
    // Turns a member function pointer into a route handler. The lambda holds a raw pointer, so the
    // handler object must outlive the engine's use of the route.
    auto al = [a](void (AlertHandler::*m)(http::Context&)) { return [a, m](http::Context& c) { (a->*m)(c); }; };
    const std::string m = "/api/v1/monitoring";
    engine_.GET(m + "/alerts/", guard, al(&AlertHandler::GetAlerts));
    // This path also fits the ":id" pattern below. Were the pattern to win, "stats" would be
    // parsed as an ID and answered with a 400.
    engine_.GET(m + "/alerts/stats/", guard, al(&AlertHandler::GetAlertStats));
    engine_.GET(m + "/alerts/:id/", guard, al(&AlertHandler::GetAlert));
    engine_.PUT(m + "/alerts/:id/acknowledge/", guard, al(&AlertHandler::AcknowledgeAlert));
    engine_.PUT(m + "/alerts/:id/clear/", guard, al(&AlertHandler::ClearAlert));
    engine_.DELETE(m + "/alerts/:id/", guard, al(&AlertHandler::DeleteAlert));
    engine_.GET(m + "/alerts/:id/history/", guard, al(&AlertHandler::GetAlertHistory));

    NotificationHandler* n = notification_handler_.get();
    auto nt = [n](void (NotificationHandler::*f)(http::Context&)) { return [n, f](http::Context& c) { (n->*f)(c); }; };
    const std::string p = "/api/v1/notifications";
    engine_.GET(p + "/", guard, nt(&NotificationHandler::GetNotifications));
    engine_.POST(p + "/", guard, nt(&NotificationHandler::CreateNotification));
    engine_.GET(p + "/stats/", guard, nt(&NotificationHandler::GetNotificationStats));
    engine_.GET(p + "/:id/", guard, nt(&NotificationHandler::GetNotification));
    engine_.PUT(p + "/:id/read/", guard, nt(&NotificationHandler::MarkAsRead));
    engine_.PUT(p + "/read-all/", guard, nt(&NotificationHandler::MarkAllAsRead));
    engine_.DELETE(p + "/:id/", guard, nt(&NotificationHandler::DeleteNotification));
    // Shares its shape with the DELETE on ":id", so the literal segment has to win here as well;
    // otherwise "clear-all" would be looked up as a notification.
    engine_.DELETE(p + "/clear-all/", guard, nt(&NotificationHandler::ClearAllNotifications));
  }

  struct Reply {
    int status;
    json body;
  };
  // Sends one request through the router and guard, signed with the token made for alice. An empty
  // response body becomes a null json, and one that does not parse becomes a discarded value
  // instead of throwing, so a test fails on its expectations.
  Reply Do(std::string method, std::string path, std::string body = "") {
    http::Request r;
    r.method = std::move(method);
    r.target = std::move(path);
    r.body = std::move(body);
    r.headers.Set("Content-Type", "application/json");
    r.headers.Set("Authorization", "Bearer " + token_);
    http::Response res = engine_.Serve(std::move(r));
    return {res.status, res.body.empty() ? json() : json::parse(res.body, nullptr, false)};
  }

  // Inserts through the repository and not the service, so a test can choose any starting status.
  // It adds no history entry, which the history count in the operator test relies on.
  uint64_t Alert(const std::string& condition, const std::string& type, const std::string& status) {
    models::Alert a;
    a.DeviceUUID = "dev-1";
    a.Type = type;
    a.Condition = condition;
    a.Status = status;
    EXPECT_TRUE(repo_->Create(a));
    return a.ID;
  }

  // Members are destroyed in reverse order of declaration. The engine goes first, then the
  // handlers its routes point at, then the services, with the database last; captures precede the
  // logger that writes to them.
  repository::testing::SchemaDB db_;
  logger::testing::Capture capture_;
  logger::testing::Capture discard_;
  logger::Logger log_ = tests::CaptureLogger(capture_.Fd());
  std::shared_ptr<services::AuthService> auth_;
  std::string token_;
  std::shared_ptr<repository::AlertRepository> repo_;
  std::shared_ptr<services::NotificationService> notifications_;
  std::shared_ptr<services::AlertService> alerts_;
  std::unique_ptr<AlertHandler> alert_handler_;
  std::unique_ptr<NotificationHandler> notification_handler_;
  http::Engine engine_;
};

TEST_F(AlertRoutesTest, ListAndBadInput) {
  const uint64_t cpu = Alert("cpu_high", "alert", "active");
  Alert("signal_strength_low", "warning", "active");
  const uint64_t mem = Alert("memory_high", "alert", "active");

  // Three alerts are active but one is a warning, so two remain. The empty device_uuid must be
  // ignored; taken as a filter it would match none of them.
  auto r = Do("GET", "/api/v1/monitoring/alerts/?status=active&type=alert&device_uuid=");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["success"], true);
  ASSERT_EQ(r.body["data"]["alerts"].size(), 2u);
  EXPECT_EQ(r.body["data"]["alerts"][0]["id"], mem);  // newest first (ids break the tie)
  EXPECT_EQ(r.body["data"]["alerts"][1]["id"], cpu);
  // No match must give an empty array, since a client that loops over the list would trip on null.
  r = Do("GET", "/api/v1/monitoring/alerts/?condition=none");
  EXPECT_EQ(r.body["data"]["alerts"], json::array());

  // Three of these are not plain digits, and 4294967296 is one more than the largest 32-bit value.
  for (const char* id : {"abc", "-1", "4294967296", "+1"}) {
    // The five routes that take an ID must reject it in the same way, which makes twenty requests
    // with the four IDs.
    for (auto [method, suffix] :
         {std::pair{"GET", ""}, {"PUT", "acknowledge/"}, {"PUT", "clear/"}, {"DELETE", ""}, {"GET", "history/"}}) {
      auto bad = Do(method, fmt::format("/api/v1/monitoring/alerts/{}/{}", id, suffix), "{}");
      EXPECT_EQ(bad.status, 400) << method << " " << id << suffix;
      EXPECT_EQ(bad.body["message"], "Invalid alert ID");
      EXPECT_TRUE(bad.body["error"].is_string());
    }
  }
  // The first two are not JSON at all; "[1]" parses but is not an object, so it reaches the
  // handler's own check. The ID is a real one, which leaves the body as the only cause of the 400.
  for (const char* body : {"", "not json", "[1]"}) {
    for (const char* route : {"acknowledge", "clear"}) {
      auto bad = Do("PUT", fmt::format("/api/v1/monitoring/alerts/{}/{}/", cpu, route), body);
      EXPECT_EQ(bad.status, 400) << route << " " << body;
      EXPECT_EQ(bad.body["message"], "Invalid request body");
    }
  }
  auto missing = Do("GET", "/api/v1/monitoring/alerts/999/");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body["message"], "Failed to get alert");
  EXPECT_EQ(missing.body["error"], "record not found");
  // History does not require the alert to exist: an unknown ID gives a 200 with an empty list,
  // where the single-alert route gives a 404.
  auto none = Do("GET", "/api/v1/monitoring/alerts/999/history/");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body["data"]["history"], json::array());
}

TEST_F(AlertRoutesTest, OperatorChangesRecordTheLoggedInUser) {
  const uint64_t id = Alert("cpu_high", "alert", "active");
  // Reading the counts before the change matters: it gives a cache the chance to hold the old
  // value, so the later read shows whether the change dropped it.
  auto stats = Do("GET", "/api/v1/monitoring/alerts/stats/");
  ASSERT_EQ(stats.status, 200);
  EXPECT_EQ(stats.body["data"]["stats"]["active_count"], 1);

  // The body names someone else on purpose. The stored name must still be alice, taken from the
  // token.
  auto ack =
      Do("PUT", fmt::format("/api/v1/monitoring/alerts/{}/acknowledge/", id), R"({"acknowledged_by": "mallory"})");
  ASSERT_EQ(ack.status, 200);
  EXPECT_EQ(ack.body, json({{"success", true}, {"data", {{"message", "Alert acknowledged successfully"}}}}));
  auto one = Do("GET", fmt::format("/api/v1/monitoring/alerts/{}/", id));
  EXPECT_EQ(one.body["data"]["alert"]["status"], "acknowledged");
  EXPECT_EQ(one.body["data"]["alert"]["acknowledged_by"], "alice");
  // The counts are read afresh after the acknowledgement.
  stats = Do("GET", "/api/v1/monitoring/alerts/stats/");
  EXPECT_EQ(stats.body["data"]["stats"]["active_count"], 0);
  EXPECT_EQ(stats.body["data"]["stats"]["acknowledged_count"], 1);

  // The first acknowledgement moved the alert out of active, so a repeat is a conflict, with the
  // reason in both message and error.
  auto again = Do("PUT", fmt::format("/api/v1/monitoring/alerts/{}/acknowledge/", id), "{}");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["message"], "alert is not active");
  EXPECT_EQ(again.body["error"], "alert is not active");
  // Acknowledged is not enough for a delete: the alert must be cleared first, and the refusal
  // leaves it in place for the steps below.
  auto del = Do("DELETE", fmt::format("/api/v1/monitoring/alerts/{}/", id));
  EXPECT_EQ(del.status, 409);
  EXPECT_EQ(del.body["message"], "only cleared alerts can be deleted");
  // An alert that is not there is the caller's mistake too.
  for (const char* route : {"acknowledge", "clear"}) {
    auto unknown = Do("PUT", fmt::format("/api/v1/monitoring/alerts/999/{}/", route), "{}");
    EXPECT_EQ(unknown.status, 404) << route;
    EXPECT_EQ(unknown.body["message"], "record not found") << route;
  }

  // Clearing works from the acknowledged state, again with a different name in the body.
  auto clear = Do("PUT", fmt::format("/api/v1/monitoring/alerts/{}/clear/", id), R"({"cleared_by": "mallory"})");
  ASSERT_EQ(clear.status, 200);
  EXPECT_EQ(clear.body["data"]["message"], "Alert cleared successfully");
  auto history = Do("GET", fmt::format("/api/v1/monitoring/alerts/{}/history/", id));
  // One entry for the acknowledgement and one for the clear. The refused repeat and the refused
  // delete added nothing.
  ASSERT_EQ(history.body["data"]["history"].size(), 2u);
  for (const auto& h : history.body["data"]["history"]) EXPECT_EQ(h["performed_by"], "alice");

  del = Do("DELETE", fmt::format("/api/v1/monitoring/alerts/{}/", id));
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.body["data"]["message"], "Alert deleted successfully");
  // The second delete finds no row. Its error carries a prefix in front of "record not found" and
  // must still map to 404.
  del = Do("DELETE", fmt::format("/api/v1/monitoring/alerts/{}/", id));
  EXPECT_EQ(del.status, 404);
  EXPECT_EQ(del.body["message"], "failed to get alert: record not found");
  EXPECT_EQ(Do("GET", "/api/v1/monitoring/alerts/").body["data"]["alerts"], json::array());
}

// The steps build on each other: two notifications are created and one is read, and the counts
// further down depend on exactly that.
TEST_F(AlertRoutesTest, NotificationRoutes) {
  // Each body breaks one thing: an unaccepted type ("alert", where "device_alert" passes below), a
  // missing severity, an empty title, and text that is not JSON.
  for (const char* body :
       {R"({"type": "alert", "severity": "info", "title": "x"})", R"({"type": "system", "title": "x"})",
        R"({"type": "system", "severity": "info", "title": ""})", "not json"}) {
    auto r = Do("POST", "/api/v1/notifications/", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_TRUE(r.body["error"].is_string());
  }
  auto created = Do("POST", "/api/v1/notifications/",
                    R"({"type": "device_alert", "severity": "warning", "title": "t", "device_uuid": "dev-9"})");
  // The reply is the notification itself, without the success and data envelope of the alert
  // routes.
  ASSERT_EQ(created.status, 201);
  EXPECT_EQ(created.body["device_uuid"], "dev-9");
  EXPECT_EQ(created.body["type"], "device_alert");
  EXPECT_EQ(created.body["is_read"], false);
  const std::string id = created.body["id"];
  // This one stays unread, so from here the total is 2 and the unread count 1.
  Do("POST", "/api/v1/notifications/", R"({"type": "system", "severity": "info", "title": "u"})");
  ASSERT_EQ(Do("PUT", "/api/v1/notifications/" + id + "/read/").status, 200);

  // Bad paging input is corrected, not refused: "word" falls back to page 1 and 1000 is cut to
  // 100. The value "yes" sets no filter, so both the read and the unread notification are counted.
  auto page = Do("GET", "/api/v1/notifications/?page=word&page_size=1000&is_read=yes");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body["current_page"], 1);
  EXPECT_EQ(page.body["per_page"], 100);
  EXPECT_EQ(page.body["count"], 2);
  // Two results fit on one page, so the key is left out altogether, not sent as null.
  EXPECT_FALSE(page.body.contains("next"));
  EXPECT_EQ(Do("GET", "/api/v1/notifications/?is_read=false").body["count"], 1);
  EXPECT_EQ(Do("GET", "/api/v1/notifications/?type=device_alert").body["results"][0]["id"], id);

  auto stats = Do("GET", "/api/v1/notifications/stats/");
  ASSERT_EQ(stats.status, 200);
  EXPECT_EQ(stats.body["total"], 2);
  EXPECT_EQ(stats.body["unread"], 1);

  // Notification IDs are not checked for a number format, so "nope" is simply not found: 404,
  // where an alert route would answer 400.
  for (auto [method, path] : {std::pair{"GET", "/api/v1/notifications/nope/"},
                              {"PUT", "/api/v1/notifications/nope/read/"},
                              {"DELETE", "/api/v1/notifications/nope/"}}) {
    auto r = Do(method, path);
    EXPECT_EQ(r.status, 404) << method << path;
    EXPECT_EQ(r.body, json({{"error", "notification not found"}}));
  }
  // The first delete replies 204 and the second 404, because the row is gone. The notification
  // still unread remains for the bulk routes below.
  EXPECT_EQ(Do("DELETE", "/api/v1/notifications/" + id + "/").status, 204);
  EXPECT_EQ(Do("DELETE", "/api/v1/notifications/" + id + "/").status, 404);
  auto all = Do("PUT", "/api/v1/notifications/read-all/");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.body["message"], "All notifications marked as read");
  // A 200 with this message shows that the literal route was taken; the ":id" route would have
  // answered 404.
  auto cleared = Do("DELETE", "/api/v1/notifications/clear-all/");
  EXPECT_EQ(cleared.status, 200);
  EXPECT_EQ(cleared.body["message"], "All notifications cleared");
  EXPECT_EQ(Do("GET", "/api/v1/notifications/").body["count"], 0);
}

}  // namespace
}  // namespace qelvar::handlers
