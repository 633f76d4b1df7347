/*
 * Writes template and variable records through the mapper into a database opened for each test,
 * then checks what was stored, refused, logged and turned into JSON. The fixture opens the
 * database in SetUp and closes its pool in TearDown, so tests do not see each other's rows. Stored
 * columns are read back with plain SQL, past the mapper, to show what the table really holds. Log
 * checks read the text gathered between the construction of a LogCapture and its Stop.
 */
#include "internal/models/template.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/models/loggers.h"
#include "internal/models/records_testing.h"

namespace qelvar::models {
namespace {

using testing::ErrorText;
using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;

// Clears what the "models.template" limiter has counted, so that entries from an earlier case
// cannot hold back one that a later case looks for. A logger may have no limiter, and then nothing
// is reset.
void FreshLimits() {
  if (const auto& limiter = ModelLogger("models.template").GetRateLimiter()) limiter->Reset();
}

class TemplateRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { db_ = testing::OpenRecordsDB<Template, TemplateVariable>(dir_); }
  void TearDown() override { db_.Pool().Close(); }
  // A table name cannot be a bound parameter, so it is joined into the SQL. A failed query gives
  // -1, which no expected count equals.
  int64_t Rows(const std::string& table) {
    auto r = db_.Pool().QueryRow("SELECT count(*) FROM " + table);
    return r ? r->Int(0) : -1;
  }
  static Template NewTemplate(std::string name, std::string type) {
    Template t;
    t.Name = std::move(name);
    t.Type = std::move(type);
    return t;
  }

  // Members are destroyed in reverse order, so the database handle goes before its directory.
  sql::TestDir dir_;
  orm::DB db_;
};

TEST_F(TemplateRecordsTest, CreateFillsDefaultsAndOnlyWarnsOnAnUnknownType) {
  struct Case {
    const char* name;
    Template tmpl;
    std::string error;
    bool warns;
  };
  // The first case lacks both fields and expects the name error, which pins the order of the two
  // checks. "Wireless" differs from a known kind only in its capital, so it is stored with a
  // warning.
  const Case cases[] = {
      {"no name, no type", NewTemplate("", ""), "template name is required", false},
      {"no type", NewTemplate("a", ""), "template type is required", false},
      {"known type", NewTemplate("b", "wireless"), "", false},
      {"upper-case type", NewTemplate("c", "Wireless"), "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A create fills in the record it is given, so each case works on a copy of its const entry.
    Template t = c.tmpl;
    FreshLimits();
    LogCapture logs;
    auto st = db_.Create(t);
    logs.Stop();
    EXPECT_EQ(ErrorText(st), c.error);
    EXPECT_EQ(logs.Has("Template created with unrecognized type"), c.warns);
    if (!c.error.empty()) continue;
    EXPECT_EQ(t.UUID.size(), 36u);
    auto row = db_.Pool().QueryRow("SELECT backend, version, enabled, required FROM templates WHERE uuid = ?",
                                   {sql::Value(t.UUID)});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->Text(0), "netjsonconfig.OpenWrt");
    EXPECT_EQ(row->Int(1), 1);
    // NewTemplate leaves Enabled false, yet the row holds 1.
    EXPECT_EQ(row->Int(2), 1) << "enabled defaults to true";
    EXPECT_EQ(row->Int(3), 0);
  }
  // Two of the four cases were refused and must leave no row behind.
  EXPECT_EQ(Rows("templates"), 2);
}

TEST_F(TemplateRecordsTest, UpdateChecksNameAndTypeAndAuditsConfigurationChanges) {
  Template t = NewTemplate("base", "system");
  t.Tags = R"(["wifi","outdoor"])";
  ASSERT_TRUE(db_.Create(t));
  // Tags are bound as text, so SQLite's JSON functions read them.
  auto kind = db_.Pool().QueryRow("SELECT typeof(tags), json_type(tags) FROM templates");
  ASSERT_TRUE(kind) << kind.error().What();
  EXPECT_EQ(kind->Text(0), "text");
  EXPECT_EQ(kind->Text(1), "array");

  Template nameless = t;
  nameless.Name.clear();
  EXPECT_EQ(ErrorText(db_.Save(nameless)), "template name cannot be empty");
  Template typeless = t;
  typeless.Type.clear();
  // Only notes is assigned here, yet the update is refused: the check looks at the record, not at
  // the changed columns.
  EXPECT_EQ(ErrorText(db_.Updates(typeless, {orm::Assignment("notes", sql::Value("n"))})),
            "template type cannot be empty");

  LogCapture logs;
  ASSERT_TRUE(db_.Updates(t, {orm::Assignment("config", sql::Value(R"({"a":1})")),
                              orm::Assignment("default_values", sql::Value(R"({"b":2})")),
                              orm::Assignment("validation_status", sql::Value("invalid"))}));
  logs.Stop();
  // Of the three assigned columns, config and default_values give one entry each and
  // validation_status gives none, hence 2. The "initiated" entry comes once per update, however
  // many columns change.
  EXPECT_EQ(logs.Count("Template configuration updated"), 2);
  EXPECT_EQ(logs.Count("Template update initiated"), 1);
  EXPECT_EQ(logs.Count("\"field\":\"config\""), 1);
  EXPECT_EQ(logs.Count("\"field\":\"default_values\""), 1);
}

TEST_F(TemplateRecordsTest, VariablesNeedTemplateNameAndKey) {
  struct Case {
    const char* name;
    std::string template_uuid, var_name, key;
    std::string error;
  };
  const Case cases[] = {
      {"no template", "", "ssid", "ssid", "template UUID is required for template variable"},
      {"no name", "t1", "", "ssid", "template variable name is required"},
      {"no key", "t1", "SSID", "", "template variable key is required"},
      {"valid", "t1", "SSID", "ssid", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TemplateVariable v;
    v.TemplateUUID = c.template_uuid;
    v.Name = c.var_name;
    v.Key = c.key;
    EXPECT_EQ(ErrorText(db_.Create(v)), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(v.Type, "string");
      EXPECT_GT(v.ID, 0u);
      TemplateVariable keyless = v;
      keyless.Key.clear();
      EXPECT_EQ(ErrorText(db_.Save(keyless)), "template variable key cannot be empty");
      ASSERT_TRUE(db_.Delete(v));
    }
  }
  EXPECT_EQ(Rows("template_variables"), 0) << "variables have no soft delete";
}

TEST_F(TemplateRecordsTest, JsonFormKeepsOrderAndOmitsWhatIsNotLoaded) {
  Template t = NewTemplate("j", "dns");
  t.Config = R"({"dns":["1.1.1.1"]})";
  ASSERT_TRUE(db_.Create(t));
  auto stored = db_.Get<Template>(sql::Value(t.UUID));
  ASSERT_TRUE(stored);
  std::string json = orm::ToJson(*stored);
  EXPECT_THAT(json, Not(HasSubstr("deleted_at")));
  // Matched as text because the order of the fields is part of the check, and a parsed object
  // would lose it.
  EXPECT_THAT(json, HasSubstr("\"last_validated_at\":null,\"order\":0,\"created_by\":\"\""));
  EXPECT_THAT(json, HasSubstr("\"config\":{\"dns\":[\"1.1.1.1\"]}"));
  EXPECT_THAT(json, HasSubstr("\"tags\":null"));
  for (const char* absent : {"variables", "config_types", "validation_result", "device_count", "device_associations"}) {
    EXPECT_THAT(json, Not(HasSubstr(absent))) << absent;
  }

  TemplateVariable v;
  v.TemplateUUID = t.UUID;
  v.Name = "Server";
  v.Key = "server";
  v.MinValue = 1;
  stored->Variables.push_back(v);
  stored->DeviceCount = 3;
  TemplateDeviceAssociation assoc;
  assoc.TotalCount = 1;
  assoc.DirectDevices.push_back({"d1", "ap", "direct", {}});
  stored->DeviceAssociations = assoc;
  json = orm::ToJson(*stored);
  const auto parsed = nlohmann::json::parse(json);
  ASSERT_EQ(parsed["variables"].size(), 1u);
  // The parser's numbers compare by value, so 1 and 1.0 both pass.
  EXPECT_EQ(parsed["variables"][0]["min_value"], 1.0);
  EXPECT_FALSE(parsed["variables"][0].contains("max_value"));
  EXPECT_FALSE(parsed["variables"][0].contains("regex"));
  EXPECT_EQ(parsed["device_count"], 3);
  // dump() sorts keys by name, so this text does not show the written order. The empty MatchedTags
  // is left out, while group_devices is [] because its default is an empty list, not an absent
  // one.
  EXPECT_EQ(
      parsed["device_associations"].dump(),
      R"({"direct_devices":[{"association_type":"direct","name":"ap","uuid":"d1"}],"group_devices":[],"total_count":1})");
}

TEST(TemplateTypeTest, EighteenKindsComparedExactly) {
  EXPECT_EQ(std::size(kTemplateTypes), 18u);
  EXPECT_TRUE(IsKnownTemplateType("dns_search_domain"));
  EXPECT_FALSE(IsKnownTemplateType("Wireless"));
  EXPECT_FALSE(IsKnownTemplateType(""));
}

}  // namespace
}  // namespace qelvar::models
