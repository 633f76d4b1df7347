/*
 * Checks how the configuration service stacks template, group and custom layers into one NetJSON
 * document, and what it reports along the way: applied layers, conflicts and merge steps. The
 * parameterised tests seed devices, templates and groups through a shared fixture, send a preview
 * request and compare the rendered document with the order of its layers. Later layers win for a
 * plain value, so many expectations identify the last layer by the hostname that survives. The
 * last two tests call the change detection and the variable merge directly, without a fixture.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/services/configuration/config_service_testing.h"

namespace qelvar::services {
namespace {

using nlohmann::json;
using testing::ConfigFixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TemplateSpec;

// The name goes into the JSON text unescaped, so it must not hold quotes or backslashes.
std::string Hostname(const std::string& name) { return R"({"general":{"hostname":")" + name + R"("}})"; }

// Each TEST_P below runs twice, once per bool, and must give the same results with the fixture
// built either way.
class LayersTest : public ::testing::TestWithParam<bool> {
 protected:
  LayersTest() : f_(GetParam()) {}

  PreviewConfigDetailedResponse Preview(PreviewConfigDetailedRequest req) {
    // A failed preview is recorded as a test failure, but the test runs on with an empty response.
    // The error text is read only on failure, because gtest evaluates the streamed part only then.
    // Tests that expect an error call the service directly instead.
    auto res = f_.svc().PreviewConfigurationDetailed(req);
    EXPECT_TRUE(res) << res.error().What();
    return res ? *res : PreviewConfigDetailedResponse{};
  }
  // Leaving out the templates sends no list at all, which is distinct from sending an empty one.
  PreviewConfigDetailedRequest Request(const models::Device& d, bool device_context,
                                       std::optional<std::vector<std::string>> templates = std::nullopt) {
    PreviewConfigDetailedRequest req;
    req.DeviceUUID = d.UUID;
    req.UseDeviceContext = device_context;
    req.TemplateUUIDs = std::move(templates);
    return req;
  }
  // Keeps the order of the applied layers, so ElementsAre on the result checks the stacking order
  // as well as the set of layers.
  static std::vector<std::string> Types(const PreviewConfigDetailedResponse& r) {
    std::vector<std::string> out;
    for (const auto& a : r.AppliedTemplates) out.push_back(a.Type);
    return out;
  }

  ConfigFixture f_;
};

// The generator supplies the last part of the test name, as in
// Paths/LayersTest.NothingToStack/Mapper.
INSTANTIATE_TEST_SUITE_P(Paths, LayersTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "HandWritten" : "Mapper"; });

TEST_P(LayersTest, NothingToStack) {
  const models::Device d = f_.Device("ap-1");
  const PreviewConfigDetailedResponse r = Preview(Request(d, true));
  EXPECT_EQ(r.NetJSONConfig, "{}");
  EXPECT_TRUE(r.Conflicts.empty());
  EXPECT_FALSE(r.HasConflicts);
  EXPECT_TRUE(r.AppliedTemplates.empty());
  EXPECT_TRUE(r.MergeSteps.empty());
  // Empty conflicts and applied templates are still written as lists, while the empty merge steps
  // leave no key in the JSON.
  EXPECT_EQ(r.MarshalJSON(), R"({"netjson_config":{},"conflicts":[],"has_conflicts":false,"applied_templates":[]})");
  EXPECT_FALSE(f_.svc().PreviewConfigurationDetailed({.DeviceUUID = "no-such-device"}));
}

TEST_P(LayersTest, ConflictsAndTheCustomOverride) {
  const models::Device d = f_.Device("ap-1");
  const auto req = f_.Template("req", {.config = Hostname("from-required"), .required = true});
  const auto dev = f_.Template("dev", {.config = Hostname("from-device")});
  const auto third = f_.Template("third", {.config = Hostname("from-third")});
  const auto other = f_.Template("other", {.config = R"({"general":{"timezone":"UTC"}})"});

  PreviewConfigDetailedResponse r = Preview(Request(d, true, std::vector<std::string>{dev.UUID}));
  EXPECT_EQ(json::parse(r.NetJSONConfig)["general"]["hostname"], "from-device");
  // An ASSERT rather than an EXPECT, so the test stops here instead of indexing an empty list
  // below.
  ASSERT_EQ(r.Conflicts.size(), 1u);
  EXPECT_EQ(r.Conflicts[0].path, "general.hostname");
  ASSERT_EQ(r.Conflicts[0].templates.size(), 2u);
  EXPECT_EQ(r.Conflicts[0].templates[0].template_uuid, req.UUID);
  EXPECT_EQ(r.Conflicts[0].templates[1].template_uuid, dev.UUID);
  // The resolved value is JSON text, so a string keeps its quotes.
  EXPECT_EQ(r.Conflicts[0].resolved_value, R"("from-device")");
  EXPECT_EQ(r.Conflicts[0].resolution_type, "priority_override");
  EXPECT_TRUE(r.HasConflicts);

  // A third layer adds a second record; the custom configuration turns only the first.
  auto with_custom = Request(d, true, std::vector<std::string>{dev.UUID, third.UUID});
  with_custom.DeviceConfig = Hostname("custom");
  r = Preview(with_custom);
  // Both records concern the hostname: the first was made when the second template met the
  // required one, the second when the third template joined them, hence three templates in it.
  ASSERT_EQ(r.Conflicts.size(), 2u);
  EXPECT_EQ(r.Conflicts[1].templates.size(), 3u);
  EXPECT_EQ(r.Conflicts[0].resolution_type, "custom_override");
  EXPECT_EQ(r.Conflicts[0].resolved_value, R"("custom")");
  EXPECT_EQ(r.Conflicts[1].resolution_type, "priority_override");
  EXPECT_EQ(json::parse(r.NetJSONConfig)["general"]["hostname"], "custom");
  EXPECT_EQ(r.AppliedTemplates.back().ID, "device-custom-config");
  EXPECT_EQ(r.MergeSteps.back().Layer, "custom");

  // One template and then the custom configuration: no conflict.
  auto single = Request(d, false, std::vector<std::string>{other.UUID});
  single.DeviceConfig = R"({"general":{"timezone":"CET"}})";
  // A required template is stacked even when the request does not name it. Deleting it leaves
  // exactly one template layer under the custom configuration.
  ASSERT_TRUE(f_.templates().Delete(req.UUID));
  r = Preview(single);
  EXPECT_TRUE(r.Conflicts.empty());
  EXPECT_EQ(json::parse(r.NetJSONConfig)["general"]["timezone"], "CET");
}

// Both templates are required, so only the tie-breaks decide which is merged last and wins.
TEST_P(LayersTest, EqualLayersByCreationTimeThenUUID) {
  const models::Device d = f_.Device("ap-1");
  const auto a = f_.Template("a", {.config = Hostname("a"), .required = true});
  const auto b = f_.Template("b", {.config = Hostname("b"), .required = true});
  f_.CreatedAt(a.UUID, "2030-01-02 00:00:00+00:00");
  f_.CreatedAt(b.UUID, "2030-01-01 00:00:00+00:00");
  EXPECT_EQ(json::parse(Preview(Request(d, true)).NetJSONConfig)["general"]["hostname"], "a");  // created later
  f_.CreatedAt(a.UUID, "2030-01-01 00:00:00+00:00");
  // With equal creation times the larger UUID is merged last. The test compares the UUIDs itself
  // because it does not choose them.
  const std::string larger = a.UUID > b.UUID ? "a" : "b";
  EXPECT_EQ(json::parse(Preview(Request(d, true)).NetJSONConfig)["general"]["hostname"], larger);
}

TEST_P(LayersTest, WhichLayersEachModeGathers) {
  const models::Device d = f_.Device("ap-1", "lobby");
  const auto tagged = f_.Template("tagged", {.config = R"({"x":{"t":1}})", .tags = R"(["lobby"])"});
  const auto req = f_.Template("req", {.config = R"({"x":{"r":1}})", .required = true});
  const auto off = f_.Template("off", {.config = R"({"x":{"o":1}})", .required = true, .enabled = false});

  // Explicit: a requested template that also matches a tag is two layers.
  EXPECT_THAT(Types(Preview(Request(d, false, std::vector<std::string>{tagged.UUID}))),
              ElementsAre("required", "tag_matched", "device"));
  // Device context: one, a device layer; required ones are never device layers,
  // and a disabled required template reaches the stack only as a device template.
  auto dc = Preview(Request(d, true, std::vector<std::string>{tagged.UUID, req.UUID}));
  // The tagged template is requested here, so it appears as a device layer and not also as a tag
  // match; the required one stays a required layer although it is requested too.
  EXPECT_THAT(Types(dc), ElementsAre("required", "device"));
  EXPECT_FALSE(json::parse(dc.NetJSONConfig)["x"].contains("o"));
  dc = Preview(Request(d, true, std::vector<std::string>{off.UUID}));
  // The tagged template is no longer in the request, so it comes back through its tag.
  EXPECT_THAT(Types(dc), ElementsAre("required", "tag_matched"));
  for (const auto& a : dc.AppliedTemplates) EXPECT_EQ(a.Description, a.Type + " layer template");
}

TEST_P(LayersTest, GroupLayersFollowTheDevicesGroup) {
  const auto gt = f_.Template("gt", {.config = R"({"x":{"g":1},"general":{"hostname":"group-template"}})"});
  const auto dt = f_.Template("dt", {.config = R"({"general":{"hostname":"device-template"}})"});
  const std::string group = f_.Group("g1", R"({"general":{"hostname":"group-own"}})", {gt.UUID});
  const models::Device d = f_.Device("ap-1", "", group);

  // Without a record the device's group applies too, with the request's templates.
  auto r = Preview(Request(d, true, std::vector<std::string>{dt.UUID}));
  // The hostname is set by all three layers in turn: group-template, device-template, then
  // group-own.
  EXPECT_THAT(Types(r), ElementsAre("group", "device", "group_custom"));

  // A record still naming an older group (a membership change it has not
  // followed yet): the device's group is the one rendered.
  models::Config c;
  c.DeviceUUID = d.UUID;
  c.GroupUUID = "an-older-group";
  c.Status = "pending";
  c.Backend = "netjsonconfig.OpenWrt";
  c.Version = 1;
  c.Config = R"({"stored":true})";
  ASSERT_TRUE(f_.configs().Create(c));
  // Device context: the group's own configuration comes after the device templates.
  r = Preview(Request(d, true, std::vector<std::string>{dt.UUID}));
  // The stored configuration of the record is the last layer, typed custom.
  EXPECT_THAT(Types(r), ElementsAre("group", "device", "group_custom", "custom"));
  auto doc = json::parse(r.NetJSONConfig);
  EXPECT_EQ(doc["general"]["hostname"], "group-own");
  EXPECT_EQ(doc["stored"], true);
  // The group's own configuration is not a template, so it has no ID and takes its name from the
  // group.
  EXPECT_EQ(r.AppliedTemplates[2].ID, "");
  EXPECT_EQ(r.AppliedTemplates[2].Name, "Group g1 Custom Config");
  // A request configuration replaces the stored one.
  auto with_config = Request(d, true, std::vector<std::string>{dt.UUID});
  with_config.DeviceConfig = R"({"requested":1})";
  doc = json::parse(Preview(with_config).NetJSONConfig);
  EXPECT_FALSE(doc.contains("stored"));
  EXPECT_EQ(doc["requested"], 1);
  // Explicit: the group's own configuration before the device templates, no group templates.
  r = Preview(Request(d, false, std::vector<std::string>{dt.UUID}));
  // The stored configuration is no layer in this mode, although the record still exists.
  EXPECT_THAT(Types(r), ElementsAre("group_custom", "device"));
  EXPECT_EQ(json::parse(r.NetJSONConfig)["general"]["hostname"], "device-template");
}

TEST_P(LayersTest, VariablesAndPlaceholders) {
  const models::Device d = f_.Device("ap-1");
  // Both placeholders sit inside JSON strings, so even a number is rendered as a string: 1500
  // becomes "1500".
  const auto typed = f_.Template("typed", {.config = R"({"general":{"hostname":"{{name}}","mtu":"{{mtu}}"}})",
                                           .variables = {{"name", "string", "dflt"}, {"mtu", "number", "x"}}});
  const auto plain = f_.Template("plain", {.config = R"({"general":{"description":"{{name}}"}})"});

  auto req = Request(d, true, std::vector<std::string>{typed.UUID, plain.UUID});
  auto doc = json::parse(Preview(req).NetJSONConfig);
  EXPECT_EQ(doc["general"]["hostname"], "dflt");
  EXPECT_EQ(doc["general"]["mtu"], "<nil>");             // the default that does not parse enters as null
  EXPECT_EQ(doc["general"]["description"], "{{name}}");  // no declared variable: the placeholder stays

  req.Context = orm::JSON(json{{"name", "ctx"}, {"mtu", 1500}});
  req.Variables = orm::JSON(json{{"name", "var"}});
  doc = json::parse(Preview(req).NetJSONConfig);
  EXPECT_EQ(doc["general"]["hostname"], "var");  // variables win over the context
  EXPECT_EQ(doc["general"]["mtu"], "1500");
  // The request now supplies a name, yet this template declares no variable, so its placeholder is
  // still left as written.
  EXPECT_EQ(doc["general"]["description"], "{{name}}");
}

TEST_P(LayersTest, ChangesFailuresAndIgnoredFlags) {
  const models::Device d = f_.Device("ap-1");
  const auto empties = f_.Template("empties", {.config = R"({"a":{},"b":[]})"});
  const auto array = f_.Template("array", {.config = "[1,2]"});
  auto r = Preview(Request(d, true, std::vector<std::string>{empties.UUID}));
  EXPECT_TRUE(r.MergeSteps.empty());  // setting an empty object or list is no change
  EXPECT_EQ(r.AppliedTemplates.size(), 1u);

  // Parses as JSON but is not an object, which mergeConfigs refuses. The error names the type of
  // the layer that failed.
  auto bad = f_.svc().PreviewConfigurationDetailed(Request(d, true, std::vector<std::string>{array.UUID}));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().What(), HasSubstr("merge failed at layer device: "));

  auto with = Request(d, true, std::vector<std::string>{empties.UUID});
  with.IncludeCurrentConfig = true;
  // The flag changes nothing in the response, compared here as whole JSON texts.
  EXPECT_EQ(Preview(with).MarshalJSON(), r.MarshalJSON());
}

TEST(DetectChanges, FlattenedPaths) {
  // Objects are followed key by key and lists index by index, but a list inside a list is compared
  // whole, so l[1] is reported and not l[1][1]. The empty object e disappears without a record,
  // having no value to flatten.
  const json before = json::parse(R"({"a":{"b":1,"gone":2},"l":[{"x":1},[1,2],3],"e":{}})");
  const json after = json::parse(R"({"a":{"b":5},"l":[{"x":1},[1,3],3],"n":"new"})");
  std::vector<std::string> seen;
  for (const auto& c : ConfigService::detectChanges(before, after)) {
    // A dash stands for a missing old value. A removed path such as a.gone keeps its old value 2
    // and gets null as the new one.
    seen.push_back(c.Path + "|" + c.OldValue.value_or("-") + "|" + c.NewValue + "|" + (c.WasOverridden ? "o" : "n"));
  }
  EXPECT_THAT(seen,
              ::testing::UnorderedElementsAre("a.b|1|5|o", "a.gone|2|null|o", "l[1]|[1,2]|[1,3]|o", "n|-|\"new\"|n"));
}

// Each source overlaps another on some key, so the result shows which wins: k is 1 in the stored
// text, 2 in the last JSON argument and 3 in the first, and 3 survives. The template default for s
// replaces the stored value.
TEST(MergeTemplateContext, LayersInOrder) {
  models::Template t;
  for (auto [key, type, def] : {std::tuple{"i", "integer", "7"}, std::tuple{"b", "boolean", "T"},
                                std::tuple{"bad", "boolean", "yes"}, std::tuple{"s", "string", "text"}}) {
    models::TemplateVariable v;
    v.Key = key;
    v.Type = type;
    v.Default = def;
    t.Variables.push_back(v);
  }
  const json ctx = ConfigService::mergeTemplateContext(R"({"s":"stored","k":1})", orm::JSON(json{{"k", 3}}),
                                                       orm::JSON(json{{"k", 2}, {"c", 1}}), &t);
  // Defaults are converted by their declared type: "7" becomes the number 7 and "T" becomes true.
  // "yes" is not accepted as a boolean, and bad gets no key at all.
  EXPECT_EQ(ctx, json::parse(R"({"i":7,"b":true,"s":"text","k":3,"c":1})"));
}

}  // namespace
}  // namespace qelvar::services
