/*
 * Runs small template lists through MergeTemplates and compares the merged JSON text, the conflict
 * paths and the contributors. T builds one loaded template, Merge runs the list under a strategy,
 * and Contributors flattens a conflict into short strings. Because whole texts are compared, the
 * tests also fix key order and number notation.
 */
#include "pkg/template/merger.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qelvar::pkgtemplate {
namespace {

using json = nlohmann::json;

// Derives the template name from the id, so "t2" appears as "name-t2" in conflicts. A nullopt
// config stands for a template that is loaded but has no configuration; a template that is not
// loaded has to be built by hand.
TemplateAssociation T(const std::string& id, int64_t order, std::optional<std::string> config) {
  return TemplateAssociation{id, order, TemplateInput{id, "name-" + id, "generic", std::move(config)}};
}

// Takes the list by value because MergeTemplates sorts in place, so a caller's list keeps its
// order. After a failed expectation, value_or still gives the test a result to go on with.
MergeResult Merge(std::vector<TemplateAssociation> list, const std::string& strategy = "last_wins") {
  auto r = NewTemplateMerger(strategy).MergeTemplates(list);
  EXPECT_TRUE(r.has_value());
  return r.value_or(MergeResult{});
}

// "uuid=value" per contributor, for compact comparisons.
std::vector<std::string> Contributors(const MergeConflict& c) {
  std::vector<std::string> out;
  // The value is JSON text, so a string keeps its quotes: base@-1="a".
  for (const auto& t : c.templates) out.push_back(t.template_uuid + "@" + std::to_string(t.order) + "=" + t.value);
  return out;
}

TEST(TemplateMerger, EmptyAndSkippedInputs) {
  MergeResult empty = Merge({});
  EXPECT_EQ(empty.merged_config, "{}");
  EXPECT_TRUE(empty.conflicts.empty());
  EXPECT_FALSE(empty.has_conflicts);

  // Each entry ends in a different way: no template, no configuration, a list instead of an
  // object, a parse error, empty text, and a null that is accepted but adds nothing. All must
  // leave the document empty without conflicts.
  std::vector<TemplateAssociation> skipped = {TemplateAssociation{"missing", 1, std::nullopt},
                                              T("no-config", 2, std::nullopt),
                                              T("list", 3, "[1,2]"),
                                              T("broken", 4, "{"),
                                              T("empty", 5, ""),
                                              T("null", 6, "null")};
  MergeResult r = Merge(skipped);
  EXPECT_EQ(r.merged_config, "{}");
  EXPECT_FALSE(r.has_conflicts);
  EXPECT_EQ(r.MarshalJSON(), R"({"merged_config":{},"conflicts":[],"has_conflicts":false})");
}

TEST(TemplateMerger, ScalarConflicts) {
  MergeResult r =
      Merge({T("t1", 1, R"({"general": {"hostname": "a"}})"), T("t2", 2, R"({"general": {"hostname": "b"}})"),
             T("t3", 3, R"({"general": {"hostname": "b"}})"), T("t4", 4, R"({"general": {"hostname": "c"}})")});
  ASSERT_EQ(r.conflicts.size(), 1u);
  const MergeConflict& c = r.conflicts[0];
  EXPECT_EQ(c.path, "general.hostname");
  // t2 changes a to b and opens the conflict. t3 brings the b that is held by then, so it is
  // missing here, and t4 joins with c. The base stays a, the value from before the first
  // difference.
  EXPECT_EQ(Contributors(c), (std::vector<std::string>{"base@-1=\"a\"", "t2@2=\"b\"", "t4@4=\"c\""}));
  EXPECT_EQ(c.templates[0].template_name, "Existing Configuration");
  EXPECT_EQ(c.templates[1].template_name, "name-t2");
  EXPECT_EQ(c.resolved_value, "\"c\"");
  EXPECT_EQ(c.resolution_type, "auto");
  EXPECT_TRUE(r.has_conflicts);
  EXPECT_EQ(r.merged_config, R"({"general":{"hostname":"c"}})");
}

TEST(TemplateMerger, ValueComparisons) {
  struct Case {
    const char* what;
    const char* first;
    const char* second;
    bool conflict;
    const char* merged;
  } cases[] = {
      {"1 and 1.0 are equal", R"({"a": 1})", R"({"a": 1.0})", false, R"({"a":1})"},
      {"number and text differ", R"({"a": 1})", R"({"a": "1"})", true, R"({"a":"1"})"},
      {"null equals null", R"({"a": null})", R"({"a": null})", false, R"({"a":null})"},
      {"text replaces an object whole", R"({"a": {"x": 1}})", R"({"a": "flat"})", true, R"({"a":"flat"})"},
      {"list against object", R"({"a": [1]})", R"({"a": {"k": 1}})", true, R"({"a":{"k":1}})"},
      {"objects merge member by member", R"({"a": {"x": 1}})", R"({"a": {"y": 2}})", false, R"({"a":{"x":1,"y":2}})"},
  };
  // Differing kinds always conflict and the later value replaces the earlier one whole. Two
  // objects are merged instead, so members found in only one of them cause no conflict.
  for (const auto& c : cases) {
    MergeResult r = Merge({T("t1", 1, c.first), T("t2", 2, c.second)});
    EXPECT_EQ(r.has_conflicts, c.conflict) << c.what;
    EXPECT_EQ(r.merged_config, c.merged) << c.what;
  }
}

TEST(TemplateMerger, InterfacesByName) {
  const char* lan = R"({"interfaces": [{"name": "lan", "type": "bridge"}, {"name": "wan"}]})";
  // The second template has the same lan item with its keys in another order. Both contributors
  // come out with sorted keys, which makes the two texts identical.
  MergeResult r = Merge({T("t1", 1, lan), T("t2", 2, R"({"interfaces": [{"type": "bridge", "name": "lan"}]})")});
  ASSERT_EQ(r.conflicts.size(), 1u);  // identical items still conflict
  EXPECT_EQ(r.conflicts[0].path, "interfaces[name=lan]");
  EXPECT_EQ(Contributors(r.conflicts[0]), (std::vector<std::string>{R"(base@-1={"name":"lan","type":"bridge"})",
                                                                    R"(t2@2={"name":"lan","type":"bridge"})"}));

  // lan is replaced at index 0 and loses its type, wan is untouched, guest is appended and the
  // unnamed item is dropped. "mtu" comes before "name" because written items have sorted keys.
  r = Merge({T("t1", 1, lan),
             T("t2", 2, R"({"interfaces": [{"name": "lan", "mtu": 1400}, {"name": "guest"}, {"mtu": 1}]})")});
  EXPECT_EQ(r.merged_config, R"({"interfaces":[{"mtu":1400,"name":"lan"},{"name":"wan"},{"name":"guest"}]})");

  // Unnamed held items are lost once a later template brings interfaces; alone they stay.
  const char* unnamed = R"({"interfaces": [{"type": "loopback"}, {"name": "lan"}]})";
  // A single template finds no held list, so its value is written whole and the matching by name
  // never runs.
  EXPECT_EQ(Merge({T("t1", 1, unnamed)}).merged_config, R"({"interfaces":[{"type":"loopback"},{"name":"lan"}]})");
  EXPECT_EQ(Merge({T("t1", 1, unnamed), T("t2", 2, R"({"interfaces": [{"name": "wan"}]})")}).merged_config,
            R"({"interfaces":[{"name":"lan"},{"name":"wan"}]})");

  // Under another strategy the earlier interface stays and the conflict is still recorded.
  r = Merge({T("t1", 1, lan), T("t2", 2, R"({"interfaces": [{"name": "lan", "mtu": 1400}]})")}, "first_wins");
  EXPECT_EQ(r.merged_config, R"({"interfaces":[{"name":"lan","type":"bridge"},{"name":"wan"}]})");
  EXPECT_TRUE(r.has_conflicts);
}

TEST(TemplateMerger, OtherListsByItemKey) {
  struct Case {
    const char* what;
    const char* first;
    const char* second;
    const char* merged;
  } cases[] = {
      {"same radio name keeps the first", R"({"radios": [{"name": "radio0", "channel": 1}]})",
       R"({"radios": [{"name": "radio0", "channel": 6}, {"name": "radio1"}]})",
       R"({"radios":[{"channel":1,"name":"radio0"},{"name":"radio1"}]})"},
      {"texts once each", R"({"dns": ["8.8.8.8"]})", R"({"dns": ["8.8.8.8", "1.1.1.1"]})",
       R"({"dns":["8.8.8.8","1.1.1.1"]})"},
      {"number 1 and text 1 are one item", R"({"l": [1]})", R"({"l": ["1"]})", R"({"l":[1]})"},
      {"id number and id text are one item", R"({"l": [{"id": 1, "v": "a"}]})", R"({"l": [{"id": "1", "v": "b"}]})",
       R"({"l":[{"id":1,"v":"a"}]})"},
      {"equal objects without id or name", R"({"l": [{"k": 1}]})", R"({"l": [{"k": 1.0}, {"k": 2}]})",
       R"({"l":[{"k":1},{"k":2}]})"},
      {"new items with equal keys are all appended", R"({"l": []})", R"({"l": ["x", "x"]})", R"({"l":["x","x"]})"},
  };
  // These run under "last_wins", yet no case may report a conflict: when keys match, the held item
  // stays and the incoming one is ignored, as with channel 1 against channel 6.
  for (const auto& c : cases) {
    MergeResult r = Merge({T("t1", 1, c.first), T("t2", 2, c.second)});
    EXPECT_FALSE(r.has_conflicts) << c.what;
    EXPECT_EQ(r.merged_config, c.merged) << c.what;
  }
}

TEST(TemplateMerger, OtherStrategyKeepsFirstValues) {
  MergeResult r =
      Merge({T("t1", 1, R"({"a": "x"})"), T("t2", 2, R"({"a": "y"})"), T("t3", 3, R"({"a": "z"})")}, "keep");
  EXPECT_EQ(r.merged_config, R"({"a":"x"})");
  ASSERT_EQ(r.conflicts.size(), 1u);
  // Each later value differs from the held one, so each adds an entry.
  EXPECT_EQ(Contributors(r.conflicts[0]), (std::vector<std::string>{"base@-1=\"x\"", "t2@2=\"y\"", "t3@3=\"z\""}));
  EXPECT_EQ(r.conflicts[0].resolved_value, "\"y\"");
  EXPECT_EQ(NewTemplateMerger("").MergeStrategy(), "last_wins");
}

TEST(TemplateMerger, OrderOfTemplatesAndKeys) {
  // Sorted by order, equal orders in input order.
  std::vector<TemplateAssociation> list = {T("late", 5, R"({"a": "late"})"), T("x", 1, R"({"a": "x"})"),
                                           T("y", 1, R"({"a": "y"})")};
  // Calls the merger directly, since the Merge helper works on a copy and the sorted order of
  // `list` would not be visible here.
  auto r = NewTemplateMerger("last_wins").MergeTemplates(list);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(list[0].template_uuid, "x");
  EXPECT_EQ(list[1].template_uuid, "y");
  EXPECT_EQ(list[2].template_uuid, "late");
  EXPECT_EQ(r->merged_config, R"({"a":"late"})");

  // Keys in the order first written; a value written whole has sorted keys.
  MergeResult m =
      Merge({T("t1", 1, R"({"b": 1, "a": {"y": 1, "x": 2}})"), T("t2", 2, R"({"a": {"z": 3, "c": 4}, "0": true})")});
  // "b" stays ahead of "a" because it was written first. The object under "a" was written whole,
  // so y, x became x, y, while z and c were added one at a time and keep their incoming order. "0"
  // is new at the top level and goes last.
  EXPECT_EQ(m.merged_config, R"({"b":1,"a":{"x":2,"y":1,"z":3,"c":4},"0":true})");
}

TEST(TemplateMerger, ResultJson) {
  // The number passes through a double and must still come out as plain digits, without an
  // exponent. Both values must appear as JSON and not as quoted text.
  MergeResult r = Merge({T("t1", 1, R"({"g": {"h": "a"}})"), T("t2", 2, R"({"g": {"h": 2000000}})")});
  EXPECT_EQ(r.MarshalJSON(),
            R"({"merged_config":{"g":{"h":2000000}},"conflicts":[{"path":"g.h","templates":[)"
            R"({"template_uuid":"base","template_name":"Existing Configuration","order":-1,"value":"a"},)"
            R"({"template_uuid":"t2","template_name":"name-t2","order":2,"value":2000000}],)"
            R"("resolved_value":2000000,"resolution_type":"auto"}],"has_conflicts":true})");
}

}  // namespace
}  // namespace qelvar::pkgtemplate
