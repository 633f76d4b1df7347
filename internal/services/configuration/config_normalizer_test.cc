/*
 * Checks the normaliser's text against a table of exact results, then checks that the value handed
 * back beside the text equals a fresh parse of it. The second check lives in one helper, run on
 * fixed documents and on generated ones; it also sends each document through the entry that takes
 * parsed input. The remaining tests cover refused input, the general form, interface lists with
 * items that are no objects, and the text helpers beneath.
 */
#include "internal/services/configuration/config_normalizer.h"

#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/services/configuration/config_text.h"
#include "pkg/netjson/document.h"
#include "pkg/netjson/document_testing.h"
#include "platform/core/json_writer.h"

namespace qelvar::services {
namespace {

// `in` must be a document that normalises; refused input has its own test. `name` ends up in the
// test's name, so it must be unique and hold no spaces or dashes.
struct Case {
  const char* name;
  const char* in;
  const char* out;
};

class NormalizerTest : public ::testing::TestWithParam<Case> {};

TEST_P(NormalizerTest, CanonicalForm) {
  const Case& c = GetParam();
  auto got = ConfigNormalizer().NormalizeNetJSONConfig(c.in);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(*got, c.out);
}

// In InterfacesByRawName the item without a name counts as "" and comes first; " wan2" follows
// because a space sorts before letters, although it is written trimmed. In Numbers, 1e19 lies
// beyond int64 and so takes the general number path, yet still comes out in plain digits, while
// 1e21 gets an exponent.
INSTANTIATE_TEST_SUITE_P(
    Rules, NormalizerTest,
    ::testing::Values(
        Case{"KeyOrder", R"({"b": 1, "a": 2})", R"({"a":2,"b":1})"},
        // Lists keep their order (resolver and cipher preference); texts are trimmed.
        Case{"StringListsKeepTheirOrder", R"({"dns_servers": [" 8.8.8.8 ", " 1.1.1.1 "]})",
             R"({"dns_servers":["8.8.8.8","1.1.1.1"]})"},
        Case{"MixedListsKeepTheirOrder", R"({"a": [3, 1, 2], "b": ["b", 1, "a"]})", R"({"a":[3,1,2],"b":["b",1,"a"]})"},
        Case{"EmptyValuesGo",
             R"({"a": "", "b": "  ", "c": null, "d": [], "e": {}, "f": {"x": ""}, "h": false, "i": 0})",
             R"({"h":false,"i":0})"},
        Case{"ListOfBlanksStaysEmpty", R"({"k": ["", " "]})", R"({"k":[]})"},
        Case{"Numbers", R"({"a": 1.0, "b": -0.0, "c": 2.5, "d": 0.0000001, "e": 1e21, "f": 1e19, "g": 0.000001})",
             R"({"a":1,"b":0,"c":2.5,"d":1e-7,"e":1e+21,"f":10000000000000000000,"g":0.000001})"},
        Case{"InterfacesByRawName",
             R"({"interfaces": [{"name": "wan"}, {"name": "lan"}, {"type": "x"}, {"name": " wan2"}]})",
             R"({"interfaces":[{"type":"x"},{"name":"wan2"},{"name":"lan"},{"name":"wan"}]})"},
        Case{"VolatileTopLevelKeys",
             R"({"last_updated": 1, "generated_at": 2, "_timestamp": 3, "general": {"last_updated": "x"}})",
             R"({"general":{"last_updated":"x"}})"},
        Case{"Null", "null", "{}"}, Case{"Escapes", R"({"s": "<a>&b"})", R"({"s":"\u003ca\u003e\u0026b"})"}),
    [](const auto& info) { return info.param.name; });

// The value handed back beside the normalised text is what reading that text
// gives, and a document read already normalises as its text does. Values
// are compared through their written form, which tells -0 from 0.
void ExpectSameAsReadingTheText(const std::string& in) {
  // The helper runs inside loops, so a failure has to name its document.
  SCOPED_TRACE(in);
  ConfigNormalizer n;
  nlohmann::json value;
  auto text = n.NormalizeNetJSONConfig(in, &value);
  // A failed ASSERT leaves only this helper; the caller's loop goes on to the next document.
  ASSERT_TRUE(text) << text.error().What();
  auto reread = netjson::ParseDocument(*text);
  ASSERT_TRUE(reread);
  EXPECT_EQ(core::ToJson(value), core::ToJson(*reread));
  EXPECT_EQ(value, *reread);

  auto parsed = netjson::ParseDocument(in);
  ASSERT_TRUE(parsed);
  nlohmann::json from_parsed;
  // Takes the document over, so `parsed` is not to be read afterwards.
  auto again = n.NormalizeNetJSONConfig(&*parsed, in.size(), &from_parsed);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *text);
  EXPECT_EQ(core::ToJson(from_parsed), core::ToJson(value));
}

TEST(NormalizerReadBack, RuleTable) {
  // The large numbers sit at the edges: 9007199254740993 is 2^53 + 1, which no double holds and
  // which reads as 9007199254740992, and -9223372036854775808 is the lowest value still written as
  // an integer. The list holding 1 between two interfaces covers a sort that an item without a
  // name blocks.
  for (const char* in : {R"({"b": 1, "a": 2})", R"({"k": ["", " "], "l": [[null], {"x": null}]})",
                         R"({"a": 1.0, "b": -0.0, "c": 2.5, "d": 1e-7, "e": 1e21, "f": 1e19, "g": [-0]})",
                         R"({"big": 4611686018427387904, "odd": 9007199254740993, "neg": -9223372036854775808})",
                         R"({"s": " \u00a0x\u3000 ", "t": "<a>&b", "u": "\u2028"})", "null",
                         R"({"interfaces": [{"name": "b"}, 1, {"name": "a"}], "_timestamp": 3})"}) {
    ExpectSameAsReadingTheText(in);
  }
  // A document built in memory may hold an infinity, which the writer can
  // only give as null.
  nlohmann::json built = {{"h", std::numeric_limits<double>::infinity()}, {"i", {1.5, -0.0}}};
  nlohmann::json value;
  // The size of 0 affects only the log lines and the space reserved, not the result.
  auto text = ConfigNormalizer().NormalizeNetJSONConfig(&built, 0, &value);
  ASSERT_TRUE(text);
  // "h" keeps its key although null members are dropped: the emptiness test sees a number, which
  // turns into null only when written.
  EXPECT_EQ(*text, R"({"h":null,"i":[1.5,0]})");
  EXPECT_EQ(core::ToJson(value), core::ToJson(*netjson::ParseDocument(*text)));
}

// Generated documents mixing the values the rules tell apart: blank and
// padded texts, empty and nested-empty containers, numbers of every form.
TEST(NormalizerReadBack, GeneratedDocuments) {
  // The first list holds values and the second keys, both as JSON source text. The keys include
  // "interfaces", "name" and "last_updated", so that generated objects can reach the interface
  // sort and the key removal.
  netjson::test_util::DocumentGenerator generate(
      {"\"\"",    "\"  \"",
       "\" x \"", "\"\\u00a0y\"",
       "null",    "true",
       "false",   "0",
       "-0.0",    "1.5",
       "1e21",    "1e19",
       "-7",      "123456789012345678",
       "9.5e-7",  "4611686018427387904",
       "1E2",     "{}",
       "[]",      "[null]",
       "\"<&>\""},
      {"\"a\"", "\"b\"", "\"interfaces\"", "\"name\"", "\"z\"", "\"last_updated\"", "\"\\u00e9\""}, 20240611);
  for (int i = 0; i < 400; ++i) {
    std::string doc = generate.Next();
    // The NetJSON form refuses roots such as lists and numbers, so anything but an object is
    // wrapped: [null] becomes {"root":[null]}.
    if (doc.front() != '{') doc = "{\"root\":" + doc + "}";
    ExpectSameAsReadingTheText(doc);
  }
}

TEST(NormalizerFailures, NonObjectsAndGeneralForm) {
  ConfigNormalizer n;
  // This text parses and is refused for its root; the next one already fails in the parser.
  EXPECT_FALSE(n.NormalizeNetJSONConfig("[1, 2]"));
  EXPECT_FALSE(n.NormalizeNetJSONConfig("{broken"));
  nlohmann::json list = nlohmann::json::array({1, 2});
  // Both entries must report a wrong root in the same words, whether they parsed it themselves or
  // not.
  EXPECT_EQ(n.NormalizeNetJSONConfig(&list, 5).error().What(), n.NormalizeNetJSONConfig("[1,2]").error().What());
  // Here null stays null, where the NetJSON form would give {}.
  EXPECT_EQ(*n.NormalizeConfig("null"), "null");
  EXPECT_EQ(*n.NormalizeConfig(R"([{"b": " x ", "a": []}, ""])"), R"([{"b":"x"}])");
}

TEST(NormalizerInterfaces, NonObjectItemsGiveOneAnswerPerInput) {
  // A non-object item compares equal to everything; the order must still be
  // the same on every run and for the same input.
  const std::string in =
      R"({"interfaces": [{"name": "c"}, 7, {"name": "b"}, "x", {"name": "a"}, null, {"name": "d"}]})";
  ConfigNormalizer n;
  const std::string first = *n.NormalizeNetJSONConfig(in);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(*n.NormalizeNetJSONConfig(in), first);
  // Nothing moves, because every neighbouring pair contains an item that is no object. The null is
  // dropped only on writing, after the sort, so it still kept "a" and "d" apart.
  EXPECT_EQ(first, R"({"interfaces":[{"name":"c"},7,{"name":"b"},"x",{"name":"a"},{"name":"d"}]})");
}

TEST(ConfigText, UnicodeWhiteSpace) {
  // Only the ends are trimmed; the space between x and y stays.
  EXPECT_EQ(text::TrimSpace("\u00a0 x y\u3000\n"), "x y");
  EXPECT_EQ(text::TrimSpace("\u2028"), "");
  EXPECT_EQ(text::SplitFields(" lobby  floor2\u00a0\tx "), (std::vector<std::string>{"lobby", "floor2", "x"}));
  EXPECT_TRUE(text::SplitFields(" \u2003 ").empty());
  // A text shorter than eight bytes comes back whole.
  EXPECT_EQ(text::Prefix8("abc"), "abc");
  EXPECT_EQ(text::Prefix8("0123456789"), "01234567");
}

}  // namespace
}  // namespace qelvar::services
