/*
 * Checks the group records against a real SQLite database and their JSON forms on their own. Tests
 * on the fixture write through orm::DB, so the registered hooks run; afterwards they read back the
 * row, the error text or the captured log. The request and response tests need no database and go
 * straight through ReadJson and orm::ToJson. The messages of the hooks and the reader are compared
 * word for word, so a change of wording there has to be made here too.
 */
#include "internal/models/device_group.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/models/records_testing.h"
#include "platform/core/uuid.h"

namespace qelvar::models {
namespace {

using testing::ErrorText;
using testing::JsonKeys;
using testing::LogCapture;

// n counts repetitions, not bytes: 20 times "組" is 60 bytes and 20 characters, which is how the
// cases tell a byte limit from a character limit.
std::string Repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

class DeviceGroupTest : public ::testing::Test {
 protected:
  // Declared before db_, which is opened in it: members are built in this order and destroyed in
  // reverse, so the database goes before its directory.
  sql::TestDir dir_;
  orm::DB db_ = testing::OpenRecordsDB<Group, DeviceGroup, DeviceGroupMember, DeviceGroupTemplate>(dir_);
};

TEST_F(DeviceGroupTest, NameRuleOnCreateAndUpdate) {
  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {Repeat("a", 50), ""},
      {Repeat("a", 51), "device group name cannot exceed 50 characters"},
      {Repeat("組", 20), ""},  // 60 bytes, 20 characters
      {Repeat("組", 51), "device group name cannot exceed 50 characters"},
      {"", "device group name is required"},
  };
  for (const auto& c : cases) {
    DeviceGroup g;
    g.Name = c.name;
    EXPECT_EQ(ErrorText(db_.Create(g)), c.error) << c.name;
    EXPECT_TRUE(core::IsUUID(g.UUID));  // made before the check, kept on refusal
    // An empty expected error also means the row must exist; a refused name must leave none.
    EXPECT_EQ(db_.Get<DeviceGroup>(g.UUID).has_value(), c.error.empty()) << c.name;
  }

  DeviceGroup g;
  g.Name = "office";
  ASSERT_TRUE(db_.Create(g));
  // An object that lacks the stored name is refused even for another column.
  DeviceGroup partial;
  partial.UUID = g.UUID;
  EXPECT_EQ(ErrorText(db_.Update(partial, "description", "x")), "device group name cannot be empty");
  // g now holds the refused name itself, so the last check reads the row from the database.
  g.Name = Repeat("b", 51);
  EXPECT_EQ(ErrorText(db_.Save(g)), "device group name cannot exceed 50 characters");
  EXPECT_EQ(db_.Get<DeviceGroup>(g.UUID)->Name, "office");
}

TEST_F(DeviceGroupTest, UpdateLogsNameBeforeConfig) {
  DeviceGroup g;
  g.Name = "office";
  ASSERT_TRUE(db_.Create(g));
  // Capture starts after the create, so its lines do not mix with those of the update.
  LogCapture log;
  ASSERT_TRUE(db_.Updates(g, {{"name", "lab"}, {"config", orm::JSON(nlohmann::json{{"interfaces", 1}})}}));
  log.Stop();
  const std::string text = log.Text();
  const size_t name_at = text.find("Device group name updated");
  const size_t config_at = text.find("Device group configuration updated");
  // Both must be found before the positions are compared: npos is the largest size_t, so a missing
  // config line would otherwise pass as coming later.
  ASSERT_NE(name_at, std::string::npos) << text;
  ASSERT_NE(config_at, std::string::npos) << text;
  EXPECT_LT(name_at, config_at);
  EXPECT_TRUE(log.Has("\"changed_fields\":\"name, config\""));
  EXPECT_FALSE(log.Has("interfaces"));  // configuration values stay out of the log
  auto got = db_.Get<DeviceGroup>(g.UUID);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Name, "lab");
  EXPECT_EQ(got->Config.get()["interfaces"], 1);
}

TEST_F(DeviceGroupTest, JsonFormAndSharedTable) {
  DeviceGroup g;
  g.Name = "office";
  // An empty object and an unset value are different: metadata comes out as {} and context as
  // null.
  g.Metadata = orm::JSON(nlohmann::json::object());
  ASSERT_TRUE(db_.Create(g));
  EXPECT_EQ(JsonKeys(orm::ToJson(g)), (std::vector<std::string>{"uuid", "name", "description", "metadata", "context",
                                                                "config", "variables", "created_at", "updated_at"}));
  g.Templates.emplace_back();
  g.Devices.emplace_back();
  auto j = nlohmann::json::parse(orm::ToJson(g));
  EXPECT_EQ(j["templates"].size(), 1u);
  EXPECT_EQ(j["devices"].size(), 1u);
  EXPECT_EQ(j["metadata"], nlohmann::json::object());
  EXPECT_TRUE(j["context"].is_null());

  // The older record writes the same table without the maps.
  Group plain;
  // Group has no create hook, so the key has to be made here.
  plain.ID = *core::NewUUID();
  plain.Name = "legacy";
  ASSERT_TRUE(db_.Create(plain));
  auto as_group = db_.Get<DeviceGroup>(plain.ID);
  ASSERT_TRUE(as_group);
  EXPECT_FALSE(as_group->Config.has_value());
  EXPECT_EQ(JsonKeys(orm::ToJson(plain)),
            (std::vector<std::string>{"id", "name", "description", "created_at", "updated_at"}));
  // Deleted through one record and looked up through the other, since they share the rows.
  ASSERT_TRUE(db_.Delete(*as_group));
  EXPECT_FALSE(db_.Get<Group>(plain.ID));
}

TEST_F(DeviceGroupTest, LinksAndMembers) {
  struct Case {
    std::string group, tmpl, error;
  } cases[] = {
      {"", "", "device group UUID is required for device group template"},
      {"g-1", "", "template UUID is required for device group template"},
      {"g-1", "t-1", ""},
      {"g-1", "t-1", "UNIQUE"},
  };
  // The cases depend on their order: the third stores the link that the fourth collides with. The
  // "UNIQUE" there is a marker, matched as part of the database's longer message.
  for (const auto& c : cases) {
    DeviceGroupTemplate link;
    link.DeviceGroupUUID = c.group;
    link.TemplateUUID = c.tmpl;
    link.Order = 2;
    const std::string error = ErrorText(db_.Create(link));
    if (c.error == "UNIQUE") {
      EXPECT_NE(error.find("UNIQUE constraint failed"), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
  }
  // Same keys as the link stored above, so the update finds that row.
  DeviceGroupTemplate link{"g-1", "t-1", 2};
  LogCapture log;
  ASSERT_TRUE(db_.Update(link, "order", 5));
  log.Stop();
  EXPECT_TRUE(log.Has("\"changed_fields\":\"order\""));
  EXPECT_EQ(orm::ToJson(link), R"({"device_group_uuid":"g-1","template_uuid":"t-1","order":5})");

  DeviceGroupMember member{"g-1", "d-1"};
  ASSERT_TRUE(db_.Create(member));
  EXPECT_FALSE(db_.Create(member));
  auto columns = db_.Query("SELECT name FROM pragma_table_info('device_group_members') ORDER BY cid");
  ASSERT_TRUE(columns);
  ASSERT_EQ(columns->size(), 2u);
  EXPECT_EQ((*columns)[0].Text(0), "device_group_uuid");
  EXPECT_EQ((*columns)[1].Text(0), "device_uuid");
  // SQLite makes an index for the composite key itself; the filter drops it, so what remains would
  // be an extra one.
  auto indexes = db_.Query("SELECT name FROM pragma_index_list('device_group_members') WHERE origin != 'pk'");
  ASSERT_TRUE(indexes);
  EXPECT_TRUE(indexes->empty());
}

TEST(DeviceGroupRequestTest, Binding) {
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"name":"office","config":{"a":1},"templates":["t-1"],"template_orders":[{"template_uuid":"t-1","order":2}]})",
       ""},
      {R"({"description":"x"})",
       "Key: 'DeviceGroupRequest.Name' Error:Field validation for 'Name' failed on the 'required' tag"},
      {"{\"name\":\"" + Repeat("a", 51) + "\"}",
       "Key: 'DeviceGroupRequest.Name' Error:Field validation for 'Name' failed on the 'max' tag"},
      {"{\"name\":\"" + Repeat("組", 50) + "\"}", ""},
      {R"({"name":"x","template_orders":[{"order":"first"}]})",
       "json: cannot unmarshal string into field DeviceGroupRequest.TemplateOrders.order of type int64"},
      {R"({"name":"x","metadata":"m"})",
       "json: cannot unmarshal string into field DeviceGroupRequest.metadata of type object"},
  };
  for (const auto& c : cases) {
    // A fresh record per case keeps values from an earlier body out.
    DeviceGroupRequest req;
    EXPECT_EQ(ErrorText(ReadJson(nlohmann::json::parse(c.body), req)), c.error) << c.body;
  }
  DeviceGroupRequest req;
  // The first case is reused here, so it has to stay a valid body with one template order.
  ASSERT_TRUE(ReadJson(nlohmann::json::parse(cases[0].body), req));
  ASSERT_EQ(req.TemplateOrders.size(), 1u);
  EXPECT_EQ(req.TemplateOrders[0].Order, 2);
  // Compares the full text to pin the key order, the empty description and null for the maps the
  // body did not set.
  EXPECT_EQ(orm::ToJson(req),
            R"({"name":"office","description":"","metadata":null,"context":null,"config":{"a":1},"variables":null,)"
            R"("templates":["t-1"],"template_orders":[{"template_uuid":"t-1","order":2}]})");
}

TEST(DeviceGroupResponseTest, JsonForms) {
  DeviceGroupResponse r;
  r.UUID = "g-1";
  r.DeviceCount = 3;
  // validation_result is unset and must be missing, while templates stays as a key.
  EXPECT_EQ(JsonKeys(orm::ToJson(r)),
            (std::vector<std::string>{"uuid", "name", "description", "metadata", "context", "config", "variables",
                                      "templates", "device_count", "created_at", "updated_at"}));
  // A group without templates answers null for them; an empty page still lists its groups as [].
  EXPECT_TRUE(nlohmann::json::parse(orm::ToJson(r))["templates"].is_null());
  EXPECT_EQ(nlohmann::json::parse(orm::ToJson(DeviceGroupListResponse{}))["groups"], nlohmann::json::array());
  r.ValidationResult = orm::RawJSON(R"({"is_valid":true})");
  r.Templates.push_back(TemplateBasicInfo{});
  auto j = nlohmann::json::parse(orm::ToJson(r));
  EXPECT_EQ(j["validation_result"]["is_valid"], true);
  EXPECT_EQ(j["templates"].size(), 1u);

  DeviceGroupListResponse list;
  list.Groups.push_back(r);
  list.Total = 1;
  EXPECT_EQ(JsonKeys(orm::ToJson(list)),
            (std::vector<std::string>{"groups", "total", "current_page", "total_pages", "per_page"}));
}

}  // namespace
}  // namespace qelvar::models
