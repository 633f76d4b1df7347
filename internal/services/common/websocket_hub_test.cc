// The hub behind a real HTTP server on loopback, with Beast WebSocket clients
// standing in for browsers; progress and notifications are sent by calling
// the hub directly.
#include "internal/services/common/websocket_hub.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "internal/services/common/websocket_hub_testing.h"
#include "pkg/logger/test_capture.h"
#include "tests/log_entries.h"

namespace qelvar::services {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using nlohmann::json;

using testing::WaitFor;

// A browser: a Beast client whose reads give up after a limit.
struct Browser {
  // Declared before ws, which is built on it and so must be destroyed first. It runs only inside
  // Read; connecting and sending block without it.
  asio::io_context ioc;
  websocket::stream<asio::ip::tcp::socket> ws{ioc};

  // Returns the error rather than asserting, so tests write ASSERT_FALSE(b.Connect(...)). The
  // socket is opened by hand because a receive buffer size has to be set before connect to bound
  // the TCP window; 0 keeps the system's default.
  beast::error_code Connect(uint16_t port, int receive_buffer = 0) {
    beast::error_code ec;
    ws.next_layer().open(asio::ip::tcp::v4(), ec);
    if (receive_buffer > 0) ws.next_layer().set_option(asio::socket_base::receive_buffer_size(receive_buffer), ec);
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (ec) return ec;
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ws", ec);
    return ec;
  }
  // Blocks until the text frame is written. This overload of write throws on failure, which fails
  // the test at that point.
  void Send(const std::string& text) {
    ws.text(true);
    ws.write(asio::buffer(text));
  }
  // The next message; nothing when the read failed (`ec` says why).
  std::optional<std::string> Read(beast::error_code& ec,
                                  std::chrono::milliseconds limit = qelvar::testing::kEventLimit) {
    beast::flat_buffer buf;
    bool done = false;
    // Asynchronous only so that run_for can bound it; a blocking read would hang the test when no
    // message comes.
    ws.async_read(buf, [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    // A context that ran out of work stays stopped, so without the restart the second Read would
    // return without reading.
    ioc.restart();
    ioc.run_for(limit);
    if (!done) {
      // The pending handler still refers to buf, done and ec in this frame. Closing the socket
      // cancels the read, and running the context again lets the handler finish before they go out
      // of scope. After a timeout the browser can't be used further.
      beast::error_code ignored;
      ws.next_layer().close(ignored);
      ioc.restart();
      ioc.run();
      // Replaces the cancellation error that the handler has just stored, so the caller sees a
      // timeout.
      ec = asio::error::timed_out;
    }
    if (ec) return std::nullopt;
    return beast::buffers_to_string(buf.data());
  }
  // For messages that must come: a failed read is recorded as a test failure and gives "", which
  // json::parse then rejects by throwing.
  std::string Read() {
    beast::error_code ec;
    auto msg = Read(ec);
    EXPECT_TRUE(msg) << ec.message();
    return msg.value_or("");
  }
};

// Gives each test its own hub, log capture and HTTP server, with /ws upgrading the request and
// passing the socket to the hub. Tests act through Browser on one side and direct hub calls on the
// other, then check messages, counts and log entries.
class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub_ = NewWebSocketHub(tests::CaptureLogger(logs_.Fd()));
    // The loop runs before the server listens, so the first connection already finds it.
    hub_->Start();
    server_.engine.GET("/ws", [this](http::Context& c) {
      auto ws = c.UpgradeWebSocket(HubConnectionOptions());
      if (ws) hub_->ServeWS(*ws);
    });
    server_.Start();
  }

  uint16_t Port() const { return server_.Port(); }
  // Searches everything captured so far. Entries add up over a test, so loops compare against an
  // earlier count or keep a running total.
  std::vector<json> Logged(std::string_view message) const { return tests::EntriesWith(logs_.Text(), message); }
  // Fixed values in the other fields let a test spell out the expected JSON; only the timestamp
  // varies. An empty batch or device stands for a field that isn't set.
  static UpgradeProgressMessage Progress(std::string type, std::string device, std::string batch = {}) {
    UpgradeProgressMessage m;
    m.Type = std::move(type);
    m.OperationID = "op-1";
    m.DeviceUUID = std::move(device);
    m.BatchID = std::move(batch);
    m.Progress = 40;
    m.Status = "in-progress";
    m.Message = "Writing image";
    m.Timestamp = core::Now();
    return m;
  }

  // Declared first so that it is destroyed last: the hub's logger writes to its descriptor.
  logger::testing::Capture logs_;
  std::shared_ptr<WebSocketHub> hub_;
  testing::LoopbackServer server_;  // stopped before the hub goes
};

TEST_F(HubTest, ProgressReachesSubscribersOnceAndNotificationsReachEveryone) {
  Browser a, b;
  ASSERT_FALSE(a.Connect(Port()));
  ASSERT_FALSE(b.Connect(Port()));
  // ServeWS hands the client over before the handshake is answered.
  EXPECT_EQ(hub_->ClientCount(), 2u);

  // The repeated subscription must count once, both in DeviceSubscriberCount and in the number of
  // copies delivered.
  a.Send(R"({"type":"subscribe_device","device_id":"dev-1"})");
  a.Send(R"({"type":"subscribe_device","device_id":"dev-1"})");
  a.Send(R"({"type":"subscribe_batch","batch_id":"batch-9"})");
  // Ignored, and the connection stays.
  b.Send(R"({"type":"subscribe_device","device_id":7})");
  b.Send(R"({"type":"unsubscribe","device_id":"dev-1"})");
  b.Send(R"({"device_id":"dev-1"})");
  // Send returns before the hub has read the message, so progress sent without this wait could
  // miss the subscriptions.
  ASSERT_TRUE(
      WaitFor([&] { return hub_->DeviceSubscriberCount("dev-1") == 1 && hub_->BatchSubscriberCount("batch-9") == 1; }));

  // Kept in a variable because the expected text below needs its timestamp.
  UpgradeProgressMessage progress = Progress("upgrade_progress", "dev-1");
  hub_->SendUpgradeProgress(progress);
  hub_->SendUpgradeProgress(Progress("upgrade_completed", "dev-1", "batch-9"));
  // Nobody follows dev-other, so this one must not show up between the messages that a reads
  // below. The start event after it has no subscribers either, yet goes to both clients.
  hub_->SendUpgradeProgress(Progress("upgrade_progress", "dev-other"));
  hub_->SendUpgradeProgress(Progress("upgrade_started", "dev-new"));
  hub_->BroadcastNotification(R"({"id":"n-1","title":"Disk almost full"})");
  hub_->BroadcastNotification("{not json");  // refused, nothing sent

  // Compared as text, not as parsed JSON, which also fixes the field order and shows that an empty
  // batch_id is left out.
  const std::string first = a.Read();
  EXPECT_EQ(first, R"({"type":"upgrade_progress","operation_id":"op-1","device_uuid":"dev-1","progress":40,)"
                   R"("status":"in-progress","message":"Writing image","timestamp":")" +
                       core::FormatTime(progress.Timestamp, core::kRFC3339Nano) + R"("})");
  // Subscribed to the device twice and to the batch: still one copy.
  EXPECT_EQ(json::parse(a.Read())["type"], "upgrade_completed");
  EXPECT_EQ(json::parse(a.Read())["type"], "upgrade_started");
  EXPECT_EQ(a.Read(), R"({"type":"notification","data":{"id":"n-1","title":"Disk almost full"}})");
  // b follows nothing: the start event and the notification only.
  EXPECT_EQ(json::parse(b.Read())["type"], "upgrade_started");
  EXPECT_EQ(json::parse(b.Read())["type"], "notification");

  EXPECT_EQ(Logged("WebSocket client registered").size(), 2u);
  // The malformed notification leaves this entry and no message; the valid one before it adds
  // none.
  ASSERT_EQ(Logged("Failed to marshal notification message").size(), 1u);
}

TEST_F(HubTest, AdditionalDataAndBatchIdAreWrittenWhenPresent) {
  Browser a;
  ASSERT_FALSE(a.Connect(Port()));
  a.Send(R"({"type":"subscribe_batch","batch_id":"batch-9"})");
  ASSERT_TRUE(WaitFor([&] { return hub_->BatchSubscriberCount("batch-9") == 1; }));
  // With no device set, delivery rests on the batch subscription alone.
  UpgradeProgressMessage m = Progress("batch_progress", "", "batch-9");
  m.OperationID.clear();
  m.AdditionalData = orm::JSON(json{{"total", 3}, {"done", 1}});
  hub_->SendUpgradeProgress(m);
  json got = json::parse(a.Read());
  EXPECT_FALSE(got.contains("operation_id"));
  EXPECT_FALSE(got.contains("device_uuid"));
  EXPECT_EQ(got["batch_id"], "batch-9");
  // Compared as JSON values, so the order in which the keys were given doesn't matter.
  EXPECT_EQ(got["additional_data"], (json{{"done", 1}, {"total", 3}}));
}

// Each case leaves in a different way and checks whether an error entry follows. Here 1000 counts
// as unexpected, while 1001 and a dropped connection do not.
TEST_F(HubTest, OnlyUnexpectedCloseCodesAreErrors) {
  struct Case {
    const char* name;
    std::function<void(Browser&)> leave;
    bool error;
  };
  const std::vector<Case> cases = {
      {"normal closure 1000", [](Browser& b) { b.ws.close(websocket::close_code::normal); }, true},
      {"going away 1001", [](Browser& b) { b.ws.close(websocket::close_code::going_away); }, false},
      {"connection dropped (1006)",
       [](Browser& b) {
         // Ends the TCP connection without a close frame. Code 1006 is never sent on the wire; it
         // stands for just this situation.
         beast::error_code ec;
         b.ws.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
         b.ws.next_layer().close(ec);
       },
       false},
  };
  // Running total over the cases, since the log isn't cleared between them: the third case waits
  // for three entries.
  size_t unregistered = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Taken before the browser connects, so that an error left by an earlier case isn't counted
    // for this one.
    const size_t errors_before = Logged("WebSocket連接異常關閉").size();
    Browser b;
    ASSERT_FALSE(b.Connect(Port()));
    tc.leave(b);
    ++unregistered;
    // The loop writes its line just after it let go of the client.
    ASSERT_TRUE(WaitFor(
        [&] { return hub_->ClientCount() == 0 && Logged("WebSocket client unregistered").size() == unregistered; }));
    auto errors = Logged("WebSocket連接異常關閉");
    ASSERT_EQ(errors.size(), errors_before + (tc.error ? 1 : 0));
    if (tc.error) {
      const json& e = errors.back();
      EXPECT_EQ(e["level"], "ERROR");
      EXPECT_EQ(tests::EntryField(e, "module"), "websocket_client");
      EXPECT_EQ(tests::EntryField(e, "error"), "websocket: close 1000");
      // rfind with position 0 tests for a prefix; the client's port differs from run to run.
      EXPECT_EQ(tests::EntryField(e, "client_ip").get<std::string>().rfind("127.0.0.1:", 0), 0u);
    }
  }
}

TEST_F(HubTest, OversizedOrUndecodableMessagesEndTheConnection) {
  // The JSON around the id takes 42 bytes, 40 before it and 2 after, so a limit of 512 leaves an
  // id of 470. The assertion below catches a change to either.
  const std::string long_id(kWebSocketReadLimit - 42, 'd');
  const std::string at_limit = R"({"type":"subscribe_device","device_id":")" + long_id + R"("})";
  ASSERT_EQ(at_limit.size(), kWebSocketReadLimit);
  struct Case {
    const char* name;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"513 bytes", std::string(kWebSocketReadLimit + 1, ' ')},
      {"not JSON", "hello"},
      {"a JSON array", R"([{"type":"subscribe_device","device_id":"dev-1"}])"},
      {"JSON null", "null"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Browser b;
    ASSERT_FALSE(b.Connect(Port()));
    b.Send(at_limit);  // 512 bytes is still read
    // Shows that the message of exactly the limit was accepted, so the end of the connection must
    // come from the next one.
    ASSERT_TRUE(WaitFor([&] { return hub_->DeviceSubscriberCount(long_id) == 1; }));
    b.Send(tc.message);
    beast::error_code ec;
    EXPECT_FALSE(b.Read(ec));
    // What the client sees depends on how far the close got: a close frame, end of stream or a
    // reset. A timeout isn't accepted, as it would mean the connection stayed open.
    EXPECT_TRUE(ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset)
        << ec.message();
    ASSERT_TRUE(WaitFor([&] { return hub_->ClientCount() == 0; }));
    EXPECT_EQ(hub_->DeviceSubscriberCount(long_id), 0u);
  }
  EXPECT_TRUE(Logged("WebSocket連接異常關閉").empty());
}

TEST_F(HubTest, SlowClientIsDroppedOnBroadcastAfterItsQueuedMessages) {
  Browser slow, fast;
  // The small receive buffer makes the slow client's side fill early, so the hub's queue backs up
  // after fewer messages.
  ASSERT_FALSE(slow.Connect(Port(), 4096));
  ASSERT_FALSE(fast.Connect(Port()));
  slow.Send(R"({"type":"subscribe_device","device_id":"dev-slow"})");
  ASSERT_TRUE(WaitFor([&] { return hub_->DeviceSubscriberCount("dev-slow") == 1; }));

  // The slow browser reads nothing: the socket buffers fill, then its queue.
  // A progress event only skips it.
  UpgradeProgressMessage big = Progress("upgrade_progress", "dev-slow");
  // 32 KiB of text per message, so the 4000 allowed below come to about 125 MiB, meant to be more
  // than the buffers and the queue hold.
  big.Message.assign(32 * 1024, 'x');
  size_t sent = 0;
  bool full = false;
  while (!full && sent < 4000) {
    hub_->SendUpgradeProgress(big);
    // Looks only after every 32nd message, because each look searches the whole log; the pause
    // gives the hub time to catch up.
    if (++sent % 32 == 0) {
      std::this_thread::sleep_for(2ms);
      full = !Logged("Client send channel is full, skipping").empty();
    }
  }
  // The loop may still be working through what was handed to it.
  ASSERT_TRUE(full || WaitFor([&] { return !Logged("Client send channel is full, skipping").empty(); }))
      << "queue never filled after " << sent << " messages";
  EXPECT_EQ(hub_->ClientCount(), 2u);

  hub_->BroadcastNotification(R"({"id":"n-2"})");
  // The broadcast is handled once BroadcastNotification returns.
  EXPECT_EQ(hub_->ClientCount(), 1u);
  EXPECT_EQ(hub_->DeviceSubscriberCount("dev-slow"), 0u);
  // The fast client follows no device, so its first message is the notification and none of the
  // progress.
  EXPECT_EQ(fast.Read(), R"({"type":"notification","data":{"id":"n-2"}})");

  // Its device now reaches nobody: no further skip warning.
  const size_t warnings = Logged("Client send channel is full, skipping").size();
  hub_->SendUpgradeProgress(big);
  EXPECT_EQ(Logged("Client send channel is full, skipping").size(), warnings);

  // The slow browser still gets what was queued, then a close frame without a body.
  size_t received = 0;
  beast::error_code ec;
  // Ends at the first failed read. Each message must be progress, which shows that the
  // notification that caused the drop was not queued for this client.
  while (auto msg = slow.Read(ec)) {
    ASSERT_EQ(msg->find(R"({"type":"upgrade_progress")"), 0u) << msg->substr(0, 80);
    ++received;
  }
  EXPECT_EQ(ec, websocket::error::closed) << ec.message();
  EXPECT_EQ(slow.ws.reason().code, websocket::close_code::none);
  // The queue was full when the client was dropped, so at least its capacity arrives. At least one
  // message was skipped, so fewer arrive than were sent.
  EXPECT_GE(received, kWebSocketSendQueueSize);
  EXPECT_LT(received, sent);
}

TEST(HubHandOffTest, SendersWaitForTheLoopAndGiveUpWhenItStops) {
  logger::testing::Capture logs;
  auto hub = NewWebSocketHub(tests::CaptureLogger(logs.Fd()));
  // Atomic because the sender thread sets it while the test thread polls it.
  std::atomic<bool> returned{false};
  std::jthread sender([&] {
    hub->BroadcastNotification(R"({"id":"n-3"})");
    returned = true;
  });
  // No loop yet: the sender is still waiting for it to take the message.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned.load());
  hub->Start();
  ASSERT_TRUE(WaitFor([&] { return returned.load(); }));
  // Joined before Stop, so that only the last call below meets a stopped loop.
  sender.join();

  hub->Stop();
  hub->BroadcastNotification(R"({"id":"n-4"})");  // returns at once
}

TEST(HubGlobalTest, InitWebSocketHubFillsTheSlot) {
  logger::testing::Capture logs;
  auto hub = InitWebSocketHub(tests::CaptureLogger(logs.Fd()));
  ASSERT_TRUE(hub);
  EXPECT_EQ(GlobalWebSocketHub(), hub);
  // A hub without a loop would block here, as the hand-off test shows, so returning proves that
  // Init also started it.
  hub->BroadcastNotification(R"({"id":"n-5"})");  // the loop runs
  EXPECT_EQ(hub->ClientCount(), 0u);
}

}  // namespace
}  // namespace qelvar::services
