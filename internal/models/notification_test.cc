/*
 * Checks notifications at their two entry points and in their JSON form. Direct inserts show that
 * the creation hook makes a key and refuses an empty title while accepting unknown words. Bodies
 * given to ReadJson show the stricter request rules and the exact error texts. The JSON test fixes
 * which keys disappear when their values are empty.
 */
#include "internal/models/notification.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/models/records_testing.h"
#include "platform/core/uuid.h"

namespace qelvar::models {
namespace {

using testing::ErrorText;
using testing::JsonKeys;
using testing::LogCapture;

TEST(NotificationTest, CreateRefusesOnlyAMissingTitle) {
  sql::TestDir dir;
  orm::DB db = testing::OpenRecordsDB<Notification>(dir);
  struct Case {
    std::string type, severity, title, error;
  } cases[] = {
      {"system", "info", "Backup finished", ""},
      {"no-such-type", "loud", "Still stored", ""},  // the hook checks only the title
      {"system", "info", "", "notification title is required"},
  };
  // An empty error text stands for success, so one comparison covers both outcomes.
  for (const auto& c : cases) {
    Notification n;
    n.Type = c.type;
    n.Severity = c.severity;
    n.Title = c.title;
    // Capture starts just before the insert and stops right after it, so the entries checked below
    // come from this case.
    LogCapture log;
    auto st = db.Create(n);
    log.Stop();
    EXPECT_EQ(ErrorText(st), c.error) << c.title;
    if (!c.error.empty()) {
      EXPECT_TRUE(log.Has("Validation failed: notification title is required"));
      continue;
    }
    // Both AfterCreate messages begin with this text, while BeforeCreate says "creation
    // initiated", so a match shows that the later hook ran.
    EXPECT_TRUE(log.Has("Notification created"));
    auto got = db.Get<Notification>(n.ID);
    ASSERT_TRUE(got) << c.title;
    EXPECT_TRUE(core::IsUUID(got->ID));
    EXPECT_EQ(got->Type, c.type);
  }
  // Two of the three cases were accepted; the refused one left no row.
  EXPECT_EQ(*db.Count<Notification>(), 2);
}

TEST(NotificationTest, JsonForm) {
  Notification n;
  n.ID = "n-1";
  n.Type = "system";
  n.Severity = "info";
  n.Title = "t";
  // Message is empty yet present, while device_uuid, action_url, metadata and read_at are left
  // out.
  EXPECT_EQ(JsonKeys(orm::ToJson(n)), (std::vector<std::string>{"id", "type", "severity", "title", "message", "is_read",
                                                                "created_at", "updated_at"}));
  n.Metadata = orm::JSON(nlohmann::json::object());
  EXPECT_FALSE(nlohmann::json::parse(orm::ToJson(n)).contains("metadata"));  // empty map left out
  // Edits the held object in place; with one entry it is no longer empty and its key returns, in
  // its schema position between action_url and is_read.
  n.Metadata.mutable_get()["alert_id"] = 7;
  n.DeviceUUID = "dev-1";
  n.ActionURL = "/devices/dev-1";
  n.ReadAt = core::Now();
  EXPECT_EQ(JsonKeys(orm::ToJson(n)),
            (std::vector<std::string>{"id", "type", "severity", "title", "message", "device_uuid", "action_url",
                                      "metadata", "is_read", "created_at", "updated_at", "read_at"}));

  NotificationListParams params;
  params.Page = 1;
  EXPECT_EQ(orm::ToJson(params), R"({"page":1,"page_size":0})");
  // False is a set value here, distinct from the unset optional above, so the key appears.
  params.IsRead = false;
  EXPECT_EQ(orm::ToJson(params), R"({"page":1,"page_size":0,"is_read":false})");

  NotificationStats stats;
  stats.Unread = 4;
  EXPECT_EQ(orm::ToJson(stats), R"({"total":0,"unread":4,"error":0,"warning":0,"info":0,"success":0})");
}

TEST(NotificationTest, CreateRequestBinding) {
  // Each failing body breaks a single rule and is otherwise valid, so the expected text can come
  // from that rule alone. The last one fails while decoding, hence its different wording.
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"type":"system","severity":"info","title":"x","metadata":{"a":1}})", ""},
      {R"({"severity":"info","title":"x"})",
       "Key: 'CreateNotificationRequest.Type' Error:Field validation for 'Type' failed on the 'required' tag"},
      {R"({"type":"bogus","severity":"info","title":"x"})",
       "Key: 'CreateNotificationRequest.Type' Error:Field validation for 'Type' failed on the 'oneof' tag"},
      {R"({"type":"operation","severity":"fatal","title":"x"})",
       "Key: 'CreateNotificationRequest.Severity' Error:Field validation for 'Severity' failed on the 'oneof' tag"},
      {R"({"type":"operation","severity":"error"})",
       "Key: 'CreateNotificationRequest.Title' Error:Field validation for 'Title' failed on the 'required' tag"},
      {R"({"type":"operation","severity":"error","title":"x","metadata":[1]})",
       "json: cannot unmarshal array into field CreateNotificationRequest.metadata of type object"},
  };
  for (const auto& c : cases) {
    CreateNotificationRequest req;
    EXPECT_EQ(ErrorText(ReadJson(nlohmann::json::parse(c.body), req)), c.error) << c.body;
  }
  // Takes the accepted body through decoding and back to text: message, missing from the input,
  // returns as "", while the empty device_uuid and action_url stay out.
  CreateNotificationRequest req;
  ASSERT_TRUE(ReadJson(nlohmann::json::parse(cases[0].body), req));
  EXPECT_EQ(orm::ToJson(req), R"({"type":"system","severity":"info","title":"x","message":"","metadata":{"a":1}})");
}

}  // namespace
}  // namespace qelvar::models
