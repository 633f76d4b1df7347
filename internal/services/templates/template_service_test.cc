/*
 * Exercises the template service's helpers on literal inputs: request decoding, config checks and
 * labels, sort clauses, merging of validation results, device matching and per-key locking. The
 * functions under test are static or free, so no service object, database or server is set up.
 * Results are compared exactly, which makes the rows below the record of how absent, null and
 * empty values differ. The tests share no state and can run in any order; only the lock test
 * starts threads.
 */
#include "internal/services/templates/template_service.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qelvar::services {
namespace {

using json = nlohmann::json;

TEST(TemplateServiceTest, UpdateRequestTellsMissingFromNull) {
  struct Case {
    const char* body;
    bool has_required, has_variables, has_tags, has_description;
    std::string tags;
  };
  // An absent optional means the field was not sent. For required, variables and description, null
  // counts as absent while false, [] and "" count as sent. Tags differ: they are kept as JSON
  // text, so null arrives as the four letters "null", and "[ ]" is rewritten compactly as "[]".
  const Case cases[] = {
      {R"({})", false, false, false, false, ""},
      {R"({"required": null, "variables": null, "description": ""})", false, false, false, true, ""},
      {R"({"required": false, "variables": [], "tags": null})", true, true, true, false, "null"},
      {R"({"tags": [ ]})", false, false, true, false, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto req = DecodeUpdateTemplateRequest(json::parse(c.body));
    // ASSERT ends the test here on a decoding error, since the lines below dereference req.
    ASSERT_TRUE(req) << req.error().What();
    EXPECT_EQ(req->Required.has_value(), c.has_required);
    EXPECT_EQ(req->Variables.has_value(), c.has_variables);
    EXPECT_EQ(req->Tags.has_value(), c.has_tags);
    EXPECT_EQ(req->Description.has_value(), c.has_description);
    if (c.has_tags) {
      EXPECT_EQ(*req->Tags, c.tags);
    }
  }
  // A value of the wrong kind fails the whole request instead of being treated as absent, and so
  // does a body that is not an object.
  for (const char* bad : {R"({"name": 5})", R"({"required": "yes"})", R"({"variables": {}})", R"([])"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeUpdateTemplateRequest(json::parse(bad)));
  }
}

TEST(TemplateServiceTest, CreateRequestRequiresNameTypeConfigAndTellsEnabled) {
  // Name must be non-empty, config must be present and not null, and enabled, when sent, must be a
  // boolean. An empty config object is accepted, as the last request of this test shows.
  for (const char* bad : {R"({"type": "generic", "config": {}})", R"({"name": "", "type": "g", "config": {}})",
                          R"({"name": "a", "type": "g"})", R"({"name": "a", "type": "g", "config": null})",
                          R"({"name": "a", "type": "g", "config": {}, "enabled": "no"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeCreateTemplateRequest(json::parse(bad)));
  }
  auto absent = DecodeCreateTemplateRequest(json::parse(R"({"name": "a", "type": "g", "config": {"x": 1}})"));
  ASSERT_TRUE(absent);
  // Absent and false stay distinct, so the caller can still apply a default of its own when
  // enabled was not sent.
  EXPECT_FALSE(absent->Enabled.has_value());
  // Config is kept as re-serialised text, not as the bytes received: the space in {"x": 1} is
  // gone.
  EXPECT_EQ(absent->Config, R"({"x":1})");
  auto off = DecodeCreateTemplateRequest(json::parse(R"({"name": "a", "type": "g", "config": {}, "enabled": false})"));
  ASSERT_TRUE(off);
  ASSERT_TRUE(off->Enabled.has_value());
  EXPECT_FALSE(*off->Enabled);
}

TEST(TemplateServiceTest, ValidateConfig) {
  EXPECT_TRUE(TemplateService::validateTemplateConfig("{}"));
  // JSON null passes as a config here, although the create decoder above refuses it.
  EXPECT_TRUE(TemplateService::validateTemplateConfig("null"));
  // The first two are well-formed JSON of the wrong kind; the last two do not parse. Both groups
  // must give the same message prefix.
  for (const char* bad : {"[]", "\"x\"", "{", ""}) {
    auto st = TemplateService::validateTemplateConfig(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().What().starts_with("invalid JSON: ")) << st.error().What();
  }
}

TEST(TemplateServiceTest, ConfigTypes) {
  models::Template t;
  // The presence of a known key decides, not its content, so empty arrays and objects still yield
  // a label; "custom" has none and adds nothing. The expected list is sorted by label: Monitoring
  // comes before NTP although "ntp" sorts before "openwisp-monitoring" as a key.
  t.Config = R"({"dns_servers": [], "interfaces": [], "custom": 1, "ntp": {}, "openwisp-monitoring": {}})";
  auto types = TemplateService::getConfigTypes(t);
  ASSERT_TRUE(types);
  EXPECT_EQ(*types, (std::vector<std::string>{"DNS", "Interfaces", "Monitoring", "NTP"}));
  t.Config = "not json";
  EXPECT_FALSE(TemplateService::getConfigTypes(t));
}

TEST(TemplateServiceTest, OrderingSet) {
  // An empty result means the ordering was refused. One listed column with an optional direction
  // is accepted, and the direction comes back in upper case. Column "default" is quoted because it
  // is a reserved word in SQL. "config" is refused even though templates have that field, so a
  // column must be on the list to be sortable.
  const std::pair<const char*, const char*> cases[] = {
      {"name", "name"},
      {"name desc", "name DESC"},
      {"created_at ASC", "created_at ASC"},
      {"default", "\"default\""},
      {"Name", ""},  // columns are lower case
      {"name; DROP TABLE templates", ""},
      {"name,type", ""},
      {"name sideways", ""},
      {"", ""},
      {"config", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(TemplateService::SafeOrdering(in), out) << in;
}

TEST(TemplateServiceTest, RuleM) {
  BatchValidationResult p;
  p.UpdatedCount = 2;
  p.SkippedCount = 1;
  p.UpdatedDevices = std::vector<std::string>{"a", "b"};
  // Only this side carries a list of skipped devices; the other has just a count, which shows
  // below that the two are merged independently.
  p.SkippedDevices = std::vector<SkippedDevice>{{"z", "Z", {"x"}}};
  BatchValidationResult t;
  t.UpdatedCount = 2;
  t.SkippedCount = 3;
  t.UpdatedDevices = std::vector<std::string>{"b", "c"};
  auto merged = MergeValidationResults(p, t);
  ASSERT_TRUE(merged);
  // The device lists are united without duplicates: {a, b} and {b, c} give {a, b, c}. The updated
  // count follows that union, 3 rather than 2 + 2, because "b" was reached from both sides.
  EXPECT_EQ(*merged->UpdatedDevices, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(merged->UpdatedCount, 3);
  // Skipped counts are simply added, 1 + 3 = 4, so the total may exceed the length of the list,
  // which here holds one entry.
  EXPECT_EQ(merged->SkippedCount, 4);
  EXPECT_EQ(merged->SkippedDevices->size(), 1u);

  // T alone; T empty keeps P; neither gives none.
  EXPECT_EQ(MergeValidationResults(std::nullopt, t)->UpdatedCount, 2);
  EXPECT_EQ(MergeValidationResults(p, BatchValidationResult{})->UpdatedCount, 2);
  EXPECT_FALSE(MergeValidationResults(std::nullopt, BatchValidationResult{}));
  EXPECT_FALSE(MergeValidationResults(std::nullopt, std::nullopt));
}

TEST(TemplateServiceTest, DeviceAssociations) {
  auto device = [](std::string uuid, std::string tags) {
    return repository::DeviceRepository::NameAndTags{uuid, "n-" + uuid, tags};
  };
  // Tags match as whole words: "office" matches d1 but not "officer" on d2. The empty tags of d4
  // match nothing, so it can come in only through the explicit map.
  const std::vector<repository::DeviceRepository::NameAndTags> devices = {
      device("d1", "office floor2"), device("d2", "officer"), device("d3", "lab"), device("d4", "")};
  models::Template t;
  t.UUID = "t1";
  t.Tags = R"(["lab", "office"])";
  // The two maps run in opposite directions: this one goes from device UUID to template UUIDs, the
  // groups map from template UUID to its groups.
  std::unordered_map<std::string, std::vector<std::string>> explicit_map = {{"d4", {"t1"}}};
  models::GroupDeviceAssociation g;
  g.DeviceUUIDs = {"d1", "d9"};
  std::unordered_map<std::string, std::optional<std::vector<models::GroupDeviceAssociation>>> groups = {
      {"t1", std::vector<models::GroupDeviceAssociation>{g}}};
  auto a = TemplateService::getDeviceAssociationsOptimized(t, devices, explicit_map, groups);
  ASSERT_EQ(a.DirectDevices.size(), 3u);
  EXPECT_EQ(a.DirectDevices[0].UUID, "d1");
  EXPECT_EQ(a.DirectDevices[0].AssociationType, "tag-matched");
  EXPECT_EQ(a.DirectDevices[0].MatchedTags, (std::vector<std::string>{"office"}));
  EXPECT_EQ(a.DirectDevices[1].UUID, "d3");
  EXPECT_EQ(a.DirectDevices[2].AssociationType, "explicit");
  // The total counts distinct UUIDs over both routes: d1, d3 and d4 directly, plus d9, which is in
  // no device row.
  EXPECT_EQ(a.TotalCount, 4);  // d1 counted once, d9 through the group

  // Required takes precedence over tags: d1 and d3 would still match theirs but are reported as
  // "required", as are the other two.
  t.Required = true;
  a = TemplateService::getDeviceAssociationsOptimized(t, devices, {}, {});
  ASSERT_EQ(a.DirectDevices.size(), 4u);
  for (const auto& d : a.DirectDevices) EXPECT_EQ(d.AssociationType, "required");

  // The group list: as looked up; null when the lookup found no group; the
  // empty list when there was no lookup (it failed).
  const auto group_devices = [&](const auto& map) {
    // Compares the serialised form, where null and [] are different answers. The template is still
    // required here, which does not affect the group list.
    return nlohmann::json::parse(orm::ToJson(TemplateService::getDeviceAssociationsOptimized(t, devices, {}, map)))
        .at("group_devices");
  };
  EXPECT_EQ(group_devices(groups).size(), 1u);
  EXPECT_TRUE(group_devices(decltype(groups){{"t1", std::vector<models::GroupDeviceAssociation>{}}}).is_null());
  EXPECT_EQ(group_devices(decltype(groups){}), nlohmann::json::array());
}

TEST(TemplateServiceTest, KeyedLocksSerialiseOneKey) {
  KeyedLocks locks;
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::vector<std::thread> threads;
  // Eight threads take the same key 200 times each, so a lock that failed to exclude would let two
  // of them overlap and raise the maximum to 2 or more.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 200; ++j) {
        auto g = locks.Lock("k");
        int now = ++inside;
        int seen = max_inside.load();
        // Raises the maximum without a lock of its own. A failed exchange reloads seen, so the
        // loop ends once the value is stored or another thread has stored one at least as high.
        while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
        }
        // Must come before the guard is released at the end of the iteration; otherwise the next
        // holder could count this thread as still inside.
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(max_inside.load(), 1);
}

}  // namespace
}  // namespace qelvar::services
