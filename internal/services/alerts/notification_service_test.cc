/*
 * Runs the notification service against a SchemaDB database and checks what it stores, lists,
 * counts and pushes. The parameterised fixture repeats each of its tests on the mapper path and on
 * the hand-written path, with a clock the test moves by hand. The push tests use PushedTo instead:
 * it connects one WebSocket client to a hub, and the tests read from it what the service sent.
 * Since messages arrive in order, the first one read also shows that nothing was pushed before it.
 */
#include "internal/services/alerts/notification_service.h"

#include <functional>
#include <future>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "internal/repository/repository_testing.h"
#include "internal/services/common/common.h"
#include "internal/services/common/websocket_hub_testing.h"
#include "pkg/logger/test_capture.h"
#include "tests/log_entries.h"

namespace qelvar::services {
namespace {

using namespace std::chrono_literals;
using repository::testing::SchemaDB;

// The bool parameter becomes the service's packaged option: false takes the mapper path, true the
// hand-written one. Both must meet the same expectations.
class NotificationServiceTest : public ::testing::TestWithParam<bool> {
 protected:
  // The lambda reads now_ at each call, so a test ages the cache by adding to now_ and need not
  // wait. With start_sweep off, the passing of cache time is left to the test.
  NotificationServiceTest()
      : service_(NewNotificationService(
            db_.db(), nullptr, logger::Logger{},
            {.packaged = GetParam(), .cache = {.now = [this] { return now_; }, .start_sweep = false}})) {}

  // EXPECT is used because ASSERT cannot appear in a function that returns a value. After a
  // failure the caller gets an empty notification and the test goes on, already marked as failed.
  models::Notification Create(const std::string& type, const std::string& severity, const std::string& device = "") {
    models::CreateNotificationRequest req;
    req.Type = type;
    req.Severity = severity;
    req.Title = "t-" + type;
    req.DeviceUUID = device;
    auto n = service_->CreateNotification(req);
    EXPECT_TRUE(n) << n.error().What();
    return n ? *n : models::Notification{};
  }
  // Without a setter the list parameters keep their defaults; with one, the setter changes just
  // the fields the test is about.
  NotificationPage Page(const std::function<void(models::NotificationListParams&)>& set = {}) {
    models::NotificationListParams p;
    if (set) set(p);
    auto page = service_->GetNotifications(std::move(p));
    EXPECT_TRUE(page) << page.error().What();
    return page ? *page : NotificationPage{};
  }

  // Order matters: service_ is built from db_ and reads now_, so both come before it and are
  // destroyed after it.
  SchemaDB db_;
  core::TimePoint now_ = core::Now();
  std::shared_ptr<NotificationService> service_;
};

INSTANTIATE_TEST_SUITE_P(Paths, NotificationServiceTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HandWritten" : "Mapper"; });

TEST_P(NotificationServiceTest, CreateAndReadBack) {
  const auto plain = Create("system", "info");
  EXPECT_EQ(plain.ID.size(), 36u);
  // Missing metadata must be stored as SQL NULL, not as an empty text or an empty object. The JSON
  // checks below expect the unset fields to be left out altogether.
  EXPECT_EQ(db_.Scalar("SELECT metadata FROM notifications WHERE id = ?", {plain.ID}), "<NULL>");
  auto read = service_->GetNotification(plain.ID);
  ASSERT_TRUE(read);
  const std::string json = orm::ToJson(*read);
  EXPECT_EQ(json.find("\"metadata\""), std::string::npos) << json;
  EXPECT_EQ(json.find("\"read_at\""), std::string::npos) << json;
  EXPECT_FALSE(read->IsRead);

  ASSERT_TRUE(service_->CreateDeviceNotificationWithMetadata("dev-1", "AP 1", "warning", "k.title", "k.msg",
                                                             {{"condition", "cpu_high"}}));
  ASSERT_TRUE(service_->CreateDeviceNotification("dev-2", "AP 2", "info", "Rebooted", "done"));
  // With metadata, the texts stay as passed and the device name is added to the metadata as
  // deviceName. Without it, as for dev-2, the name goes in front of the title and the metadata
  // stays empty.
  auto page = Page([&](auto& p) { p.DeviceUUID = "dev-1"; });
  ASSERT_EQ(page.Results.size(), 1u);
  const auto& dev = page.Results[0];
  EXPECT_EQ(dev.Type, "device_alert");
  EXPECT_EQ(dev.ActionURL, "/devices/dev-1");
  EXPECT_EQ(dev.Metadata.get(), nlohmann::json({{"condition", "cpu_high"}, {"deviceName", "AP 1"}}));
  page = Page([&](auto& p) { p.DeviceUUID = "dev-2"; });
  ASSERT_EQ(page.Results.size(), 1u);
  EXPECT_EQ(page.Results[0].Title, "[AP 2] Rebooted");
  EXPECT_FALSE(page.Results[0].Metadata);
}

TEST_P(NotificationServiceTest, PagingAndFilters) {
  auto empty = Page();
  EXPECT_EQ(empty.Count, 0);
  EXPECT_EQ(empty.TotalPages, 0);
  EXPECT_TRUE(empty.Results.empty());
  EXPECT_EQ(empty.ToJson().find("\"next\""), std::string::npos);

  // Of the 45 rows, multiples of 3 are operations and even numbers are errors. Both hold for
  // multiples of 6, from 0 to 42, which gives the 8 rows expected from the combined filter below.
  for (int i = 0; i < 45; ++i) Create(i % 3 == 0 ? "operation" : "system", i % 2 == 0 ? "error" : "info");
  struct Case {
    int page, size;
    int want_page, want_size, want_rows;
  };
  // Page 0 or -3 becomes 1, size 0 becomes 20 and size 101 is cut to 100. Page 3 of 20 holds the
  // last 45 - 40 = 5 rows. Page 9 is past the end and is kept as asked, with no rows.
  for (const Case c :
       {Case{0, 0, 1, 20, 20}, Case{-3, 101, 1, 100, 45}, Case{3, 20, 3, 20, 5}, Case{9, 20, 9, 20, 0}}) {
    auto p = Page([&](auto& q) {
      q.Page = c.page;
      q.PageSize = c.size;
    });
    EXPECT_EQ(p.CurrentPage, c.want_page);
    EXPECT_EQ(p.PerPage, c.want_size);
    EXPECT_EQ(static_cast<int>(p.Results.size()), c.want_rows);
    EXPECT_EQ(p.Count, 45);
    // Rounds up: (45 + 19) / 20 is 3 pages, and (45 + 99) / 100 is 1.
    EXPECT_EQ(p.TotalPages, (45 + c.want_size - 1) / c.want_size);
  }
  auto all = Page([&](auto& p) { p.PageSize = 100; });
  for (size_t i = 1; i < all.Results.size(); ++i) EXPECT_GE(all.Results[i - 1].CreatedAt, all.Results[i].CreatedAt);

  EXPECT_EQ(Page([&](auto& p) {
              p.Type = "operation";
              p.Severity = "error";
            }).Count,
            8);
  EXPECT_EQ(Page([&](auto& p) { p.Type = "alert"; }).Count, 0);
  ASSERT_TRUE(service_->MarkAsRead(all.Results[0].ID));
  EXPECT_EQ(Page([&](auto& p) { p.IsRead = true; }).Count, 1);
  EXPECT_EQ(Page([&](auto& p) { p.IsRead = false; }).Count, 44);
}

TEST_P(NotificationServiceTest, ReadMarksDeletesAndStaleCounts) {
  const auto a = Create("system", "error");
  Create("system", "success");
  // Written by SQL to get a severity that none of the four severity counters covers.
  db_.db().Exec(
      "INSERT INTO notifications (id, type, severity, title, is_read, created_at, updated_at) "
      "VALUES ('odd', 'system', 'critical', 'x', 0, ?, ?)",
      {core::Now(), core::Now()});

  ASSERT_TRUE(service_->MarkAsRead(a.ID));
  const std::string first = db_.Scalar("SELECT read_at FROM notifications WHERE id = ?", {a.ID});
  ASSERT_TRUE(service_->MarkAsRead(a.ID));  // already read: touched again
  EXPECT_NE(db_.Scalar("SELECT read_at FROM notifications WHERE id = ?", {a.ID}), first);

  for (auto st : {service_->MarkAsRead("nope"), service_->DeleteNotification("nope"),
                  core::Status(core::Fail(service_->GetNotification("nope").error()))}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "notification not found");
  }

  auto stats = service_->GetNotificationStats();
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->Total, 3);
  // The error was marked read, so the success and the critical row remain unread. The severity
  // counters include read rows, which is why Error is still 1.
  EXPECT_EQ(stats->Unread, 2);
  EXPECT_EQ(stats->Error, 1);
  EXPECT_EQ(stats->Success, 1);
  EXPECT_EQ(stats->Warning + stats->Info, 0);  // "critical" counts only in the totals

  ASSERT_TRUE(service_->DeleteNotification(a.ID));
  ASSERT_TRUE(service_->MarkAllAsRead());
  ASSERT_TRUE(service_->MarkAllAsRead());  // nothing left unread
  // The statistics were cached before the delete. At 59 seconds the old total of 3 must still be
  // served; at 61 seconds the entry has expired and the two remaining rows are counted.
  now_ += 59s;
  EXPECT_EQ(service_->GetNotificationStats()->Total, 3);  // still the counts of that moment
  now_ += 2s;
  stats = service_->GetNotificationStats();
  EXPECT_EQ(stats->Total, 2);
  EXPECT_EQ(stats->Unread, 0);

  ASSERT_TRUE(service_->ClearAllNotifications());
  EXPECT_EQ(db_.Count("SELECT COUNT(*) FROM notifications"), 0);
}

// A hub with one browser connected to it over loopback.
class PushedTo {
 public:
  // The hub must run and the route must exist before the client connects. The final wait matters
  // because the handshake can finish before the hub has registered the client, and a push sent in
  // that gap would miss it.
  PushedTo() {
    hub->Start();
    server_.engine.GET("/ws", [this](http::Context& c) {
      auto conn = c.UpgradeWebSocket(HubConnectionOptions());
      if (conn) hub->ServeWS(*conn);
    });
    server_.Start();
    ws_.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), server_.Port()});
    ws_.handshake(server_.Host(), "/ws");
    const timeval limit{10, 0};  // a read that finds nothing fails instead of hanging
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    EXPECT_TRUE(testing::WaitFor([&] { return hub->ClientCount() == 1; }));
  }
  ~PushedTo() {
    boost::beast::error_code ec;
    ws_.close(boost::beast::websocket::close_code::normal, ec);
  }
  // The next message the browser receives; null when none came.
  nlohmann::json Next() {
    boost::beast::flat_buffer buf;
    boost::beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) return nullptr;
    // Parsing with exceptions turned off gives a discarded value for malformed text instead of
    // throwing.
    return nlohmann::json::parse(boost::beast::buffers_to_string(buf.data()), nullptr, false);
  }

  logger::testing::Capture logs;
  // Declared after logs, whose descriptor its logger writes to, and before server_, whose handler
  // uses the hub. Destruction runs in reverse, so the server goes first.
  std::shared_ptr<WebSocketHub> hub = NewWebSocketHub(tests::CaptureLogger(logs.Fd()));

 private:
  testing::LoopbackServer server_;
  // Must precede ws_, which is constructed on it.
  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{ioc_};
};

// The setting is read at every creation: a notification made while it is off
// is stored but never pushed; the next one after it is back on is.
TEST(NotificationPushTest, EnabledSettingDecidesEachPush) {
  PushedTo browser;
  SchemaDB db;
  auto settings = NewConfigManager();
  auto service = NewNotificationService(db.db(), browser.hub, logger::Logger{},
                                        {.packaged = false, .cache = {.now = nullptr, .start_sweep = false}});
  service->SetConfigManager(settings);

  models::CreateNotificationRequest req;
  req.Type = "system";
  req.Severity = "info";
  req.Title = "while off";
  ASSERT_TRUE(settings->UpdateConfig("notification.enabled", "false"));
  ASSERT_TRUE(service->CreateNotification(req));
  ASSERT_TRUE(settings->UpdateConfig("notification.enabled", "true"));
  req.Title = "back on";
  auto pushed = service->CreateNotification(req);
  ASSERT_TRUE(pushed);

  // Had the first notification been pushed, it would be read here in place of "back on". The count
  // of 2 below shows that it was stored all the same.
  const nlohmann::json m = browser.Next();
  EXPECT_EQ(m["type"], "notification");
  EXPECT_EQ(m["data"]["title"], "back on");
  EXPECT_EQ(m["data"]["id"], pushed->ID);
  EXPECT_EQ(db.Count("SELECT COUNT(*) FROM notifications"), 2);
}

// A notification made inside a write batch (as a health pass makes them) is
// pushed once the batch has committed it, so a browser that lists it on
// hearing of it finds it; one whose batch is discarded is never pushed.
TEST(NotificationPushTest, PushedOnlyOnceItsRowIsCommitted) {
  for (const bool packaged : {false, true}) {
    SCOPED_TRACE(packaged ? "hand-written" : "mapper");
    PushedTo browser;
    SchemaDB db;
    auto service = NewNotificationService(db.db(), browser.hub, logger::Logger{},
                                          {.packaged = packaged, .cache = {.now = nullptr, .start_sweep = false}});
    models::CreateNotificationRequest req;
    req.Type = "device_alert";
    req.Severity = "error";
    // The batch is not passed to the service: CreateNotification has to join the one open on the
    // pool it shares.
    auto batch = db.db().Pool().BeginBatch();
    ASSERT_TRUE(batch);
    req.Title = "discarded";
    ASSERT_TRUE(service->CreateNotification(req));
    ASSERT_TRUE(batch->Discard());
    req.Title = "committed";
    auto kept = service->CreateNotification(req);
    ASSERT_TRUE(kept);
    // Flush commits the row while the batch stays open until End, so the read from another thread
    // below depends on the flush alone.
    ASSERT_TRUE(batch->Flush());

    const nlohmann::json m = browser.Next();
    EXPECT_EQ(m["data"]["title"], "committed") << m.dump();
    EXPECT_EQ(m["data"]["id"], kept->ID);
    // Another connection, as the browser's listing uses, reads it.
    const int64_t stored = std::async(std::launch::async, [&] {
                             return db.Count("SELECT COUNT(*) FROM notifications WHERE id = ?", {kept->ID});
                           }).get();
    EXPECT_EQ(stored, 1);
    ASSERT_TRUE(batch->End());
  }
}
}  // namespace
}  // namespace qelvar::services
