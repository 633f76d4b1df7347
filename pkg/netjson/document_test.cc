#include "pkg/netjson/document.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "platform/core/json_writer.h"

namespace qelvar::netjson {
namespace {

using json = nlohmann::json;

// The forms a number or text takes once a document is parsed: the plain "%v"
// form of UCI values and placeholders, and the JSON form of netjson.json.
TEST(Document, NumberAndEscapeForms) {
  struct Case {
    const char* input;  // JSON text of one value
    const char* plain;  // "%v"
    const char* json;   // JSON writer
  } cases[] = {
      {"36", "36", "36"},
      {"0.05", "0.05", "0.05"},
      {"1000000", "1e+06", "1000000"},
      {"2000000", "2e+06", "2000000"},
      {"0.00001", "1e-05", "0.00001"},
      {"1.0", "1", "1"},
      {"1e-7", "1e-07", "1e-7"},
      {"1e21", "1e+21", "1e+21"},
      {"123456.5", "123456.5", "123456.5"},
      {"-1500", "-1500", "-1500"},
      {R"("a<b>&c")", "a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"\"x\u2028y\u2029\"", "x\u2028y\u2029", R"("x\u2028y\u2029")"},
      {"[1, \"a\", null, true]", "[1 a <nil> true]", R"([1,"a",null,true])"},
      {R"({"b": 2000000, "a": {"c": [0.5]}})", "map[a:map[c:[0.5]] b:2e+06]", R"({"a":{"c":[0.5]},"b":2000000})"},
  };
  for (const auto& c : cases) {
    auto v = ParseDocument(c.input);
    ASSERT_TRUE(v.has_value()) << c.input;
    EXPECT_EQ(FormatValue(*v), c.plain) << c.input;
    EXPECT_EQ(core::ToJson(*v), c.json) << c.input;
  }
  // Invalid UTF-8 cannot come through the parser, but a text built in memory
  // is written with U+FFFD.
  EXPECT_EQ(core::ToJson(json(std::string("a\xff" "b"))), R"("a\ufffdb")");
}

TEST(Document, NumbersAreDoublesAfterParsing) {
  auto v = ParseDocument(R"({"a": 2000000, "b": [18446744073709551615, -3]})");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE((*v)["a"].is_number_float());
  EXPECT_TRUE((*v)["b"][0].is_number_float());
  EXPECT_TRUE((*v)["b"][1].is_number_float());
  // Typed integers built in memory keep their digits only where asked.
  json typed = {{"port", 2000000}};
  EXPECT_EQ(FormatValue(typed["port"]), "2e+06");
  EXPECT_EQ(FormatValue(typed["port"], NumberForm::kTypedIntegers), "2000000");
}

TEST(Document, OrderedParseKeepsDocumentOrder) {
  auto v = ParseOrderedDocument(R"({"z": 1, "a": {"y": 2, "b": 3}})");
  ASSERT_TRUE(v.has_value());
  std::string keys;
  for (const auto& [k, member] : v->items()) keys += k;
  for (const auto& [k, member] : (*v)["a"].items()) keys += k;
  EXPECT_EQ(keys, "zayb");
  EXPECT_TRUE((*v)["z"].is_number_float());
  EXPECT_FALSE(ParseOrderedDocument(std::string(129, '[') + std::string(129, ']')).has_value());
}

std::string Nested(int depth, const std::string& open, const std::string& close, const std::string& inner = "") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(Document, NestingIsBounded) {
  EXPECT_TRUE(ParseDocument(Nested(128, "[", "]")).has_value());
  EXPECT_TRUE(ParseDocument(Nested(127, "{\"a\":", "}", "1").insert(0, "[").append("]")).has_value());
  for (int depth : {129, 200, 100000}) {
    auto v = ParseDocument(Nested(depth, "[", "]"));
    ASSERT_FALSE(v.has_value()) << depth;
    EXPECT_NE(v.error().What().find("128"), std::string::npos);
  }
  EXPECT_FALSE(ParseDocument(Nested(200, "{\"k\":", "}", "1")).has_value());
}

TEST(Document, ParseErrorsCarryTheParserMessage) {
  for (const char* bad : {"", "{", "{\"a\":}", "nul", "1e400", "{\"a\":1} x"}) {
    auto v = ParseDocument(bad);
    ASSERT_FALSE(v.has_value()) << bad;
    EXPECT_FALSE(v.error().What().empty());
  }
}

TEST(Document, CheckUCIValues) {
  struct Case {
    const char* doc;
    std::optional<std::string> path;
  } cases[] = {
      {R"({"general": {"hostname": "ap"}, "files": [{"path": "/a", "contents": "x\ny"}]})", std::nullopt},
      {R"({"general": {"hostname": "a\nb"}})", "general.hostname"},
      {R"({"interfaces": [{"name": "lan"}, {"wireless": {"ssid": "x\ry"}}]})", "interfaces[1].wireless.ssid"},
      {R"({"b": "x\u0000", "a": ["ok", "\n"]})", "a[1]"},
      {R"({"general": {"hostname": "it's fine \\ too"}})", std::nullopt},
      {R"({"nested": {"files": ["\n"]}})", "nested.files[0]"},
  };
  for (const auto& c : cases) {
    auto doc = ParseDocument(c.doc);
    ASSERT_TRUE(doc.has_value()) << c.doc;
    EXPECT_EQ(CheckUCIValues(*doc), c.path) << c.doc;
  }
}

}  // namespace
}  // namespace qelvar::netjson
