#include "pkg/netjson/document.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/netjson/document_testing.h"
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
  EXPECT_EQ(core::ToJson(json(std::string("a\xff"
                                          "b"))),
            R"("a\ufffdb")");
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

// What the library's own parser makes of `text`, numbers as doubles: the
// value, or its message.
struct Reference {
  std::optional<json> value;
  std::string error;
};
void AsDoubles(json& v) {
  if (v.is_number()) v = v.get<double>();
  if (!v.is_structured()) return;
  for (auto& member : v) AsDoubles(member);
}
Reference LibraryParse(const std::string& text) {
  try {
    json v = json::parse(text);
    AsDoubles(v);
    return {v, ""};
  } catch (const std::exception& e) {
    return {std::nullopt, e.what()};
  }
}

// ParseDocument reads well-formed text on a path of its own and leaves the
// rest to the library's parser: both must give the same value (to the sign of
// a zero) or the same failure, for tricky texts and for damaged copies of a
// realistic document.
void ExpectSameAsLibrary(const std::string& text) {
  const Reference want = LibraryParse(text);
  auto got = ParseDocument(text);
  ASSERT_EQ(got.has_value(), want.value.has_value()) << text << "\n" << (got ? want.error : got.error().What());
  if (got) {
    EXPECT_TRUE(*got == *want.value && got->dump() == want.value->dump()) << text;
  } else {
    EXPECT_EQ(got.error().What(), want.error) << text;
  }
  bool canonical = false;
  if (auto again = ParseDocument(text, canonical); canonical) {
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(core::ToJson(*again), text);
  }
  // Written straight from the text, the value's two JSON forms are those of
  // the parsed value; text the fast path leaves alone must still parse or fail.
  for (int indent : {0, 2}) {
    auto direct = RewriteDocument(text, indent);
    if (!direct) continue;
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(*direct, indent == 0 ? core::ToJson(*got) : core::ToIndentedJson(*got, 2)) << text;
  }
}

// ExpectSameAsLibrary over `copies` copies of `doc`, each with one or two
// bytes changed, removed or added.
void ExpectSameAsDamaged(const std::string& doc, int copies) {
  ExpectSameAsLibrary(doc);
  const char damage[] = {'"', '\\', '{', '}',    '[',    ']',    ',',    ':',    '0',    '-',   'e',
                         '.', 'u',  ' ', '\x01', '\x80', '\xc3', '\xe2', '\xed', '\xf4', '\xff'};
  uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245 + 12345, (seed >> 8) & 0xFFFFFF; };
  for (int i = 0; i < copies; ++i) {
    std::string text = doc;
    for (int edits = 1 + static_cast<int>(next() % 2); edits > 0; --edits) {
      const size_t at = next() % text.size();
      switch (next() % 3) {
        case 0:
          text[at] = damage[next() % sizeof damage];
          break;
        case 1:
          text.erase(at, 1);
          break;
        default:
          text.insert(at, 1, damage[next() % sizeof damage]);
          break;
      }
    }
    ExpectSameAsLibrary(text);
    if (testing::Test::HasFailure()) return;
  }
}

TEST(Document, ParsesAsTheLibraryDoes) {
  const char* cases[] = {
      "0",
      "-0",
      "-0.0",
      "1E2",
      "1e+2",
      "1.5e-3",
      "01",
      "1.",
      ".5",
      "-",
      "+1",
      "1e",
      "1e+",
      "--1",
      "9223372036854775807",
      "-9223372036854775808",
      "-9223372036854775809",
      "18446744073709551615",
      "18446744073709551616",
      "123456789012345678901234567890",
      "1e400",
      "-1e400",
      "1e-400",
      "4.9e-324",
      "2.2250738585072011e-308",
      "0.1",
      "3.141592653589793238462643383279",
      "true",
      "false",
      "null",
      "tru",
      "nulll",
      "True",
      "",
      " ",
      " 1 ",
      "\t[\n1\r]\n",
      "1 2",
      "[1,]",
      "[,1]",
      "{\"a\":1,}",
      "{,}",
      "{\"a\" 1}",
      "{\"a\":1 \"b\":2}",
      "{1:2}",
      "{\"a\":1,\"a\":[2],\"a\":{\"b\":3}}",
      "[[],{},[{}],{\"\":\"\"}]",
      "{ }",
      "[ ]",
      R"("\"\\\/\b\f\n\r\t")",
      R"("\u0041\u00e9\u4e2d\u0000")",
      R"("\u00")",
      R"("\u00zz")",
      R"("\x")",
      R"("\ud83d\ude00")",
      R"("\ud83d")",
      R"("\ude00")",
      R"("\ud83dx")",
      "\"a",
      "\"a\\",
      "\"\x01\"",
      "\"\x7f\"",
      "\"é中😀\"",
      "\"\xc3\"",
      "\"\xc0\xaf\"",
      "\"\xe0\x80\xaf\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xf5\x80\x80\x80\"",
      "\"\xff\"",
      "\xef\xbb\xbf{}",
      "[1]]",
      "{}}",
      "{\"general\": {\"hostname\": \"ap\"}}\x00",
  };
  for (const char* c : cases) ExpectSameAsLibrary(c);
  ExpectSameAsLibrary(std::string("[\"a\0b\"]", 7));
  ExpectSameAsLibrary(std::string("\"a\0b\"", 5));

  const std::string doc = R"({"general": {"hostname": "ap-東-01", "timezone": "Europe/Rome", "ula": "fd00::/48"},
    "radios": [{"name": "radio0", "channel": 36, "txpower": -1.5e1, "on": true, "acl": null}],
    "interfaces": [{"name": "lan", "members": ["eth0", "eth1"], "mtu": 1500, "note": "a \"b\" \\ c\n\u00e9"}],
    "files": [{"path": "/etc/banner", "contents": "hi\tthere", "mode": "0644"}], "empty": {}, "list": []})";
  ExpectSameAsDamaged(doc, 4000);
}

// Text in key order is written without building the value, as the same
// bytes; each text value goes through the edit, keys never do.
TEST(Document, RewriteFollowsTheParsedValue) {
  const std::string doc = R"({"a":{"k":"{{v}}","{{k}}":null},"b":[1,-0,2.5e-7,"x<y>&","\u00e9\n","\u2028"],)"
                          R"("c":[[],{}],"d":true,"e":1e21,"é":"ü"})";
  auto parsed = ParseDocument(doc);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(RewriteDocument(doc), core::ToJson(*parsed));
  EXPECT_EQ(RewriteDocument(core::ToJson(*parsed), 2), core::ToIndentedJson(*parsed, 2));
  bool canonical = true;
  ASSERT_TRUE(ParseDocument(doc, canonical).has_value());
  EXPECT_FALSE(canonical);  // "-0", 1e21 and "\u00e9" are written otherwise
  ASSERT_TRUE(ParseDocument(core::ToJson(*parsed), canonical).has_value());
  EXPECT_TRUE(canonical);
  ExpectSameAsDamaged(doc, 3000);

  TextEdit upper{[](std::string_view s) { return s.find('{') != std::string_view::npos; },
                 [](std::string& s) { s = "<" + s + ">"; }};
  EXPECT_EQ(RewriteDocument(R"({"c":["{d}","e"],"{a}":"{b}"})", 0, upper),
            R"({"c":["\u003c{d}\u003e","e"],"{a}":"\u003c{b}\u003e"})");

  // Left to the parser: keys out of order or repeated, surrogate pairs, a
  // byte-order mark, nesting at the limit.
  std::string deep(kMaxDocumentDepth, '[');
  deep += std::string(kMaxDocumentDepth, ']');
  for (const std::string text :
       {R"({"b":1,"a":2})", R"({"a":1,"a":2})", R"(["\ud83d\ude00"])", "\xef\xbb\xbf{}", deep.c_str()}) {
    EXPECT_FALSE(RewriteDocument(text).has_value()) << text;
    EXPECT_TRUE(ParseDocument(text).has_value()) << text;
  }
}

// Compact text without blanks is copied with only the tokens whose written
// form differs replaced; with a blank in front the writer writes it all.
// Both give the writer's text, over generated documents mixing every token
// form (escapes written otherwise, numbers in other forms, edited texts).
TEST(Document, CopiedRewriteMatchesTheWrittenOne) {
  // Keys in byte order of their decoded text: "a" < "bc" < "k" < "{{k}}" < "é".
  test_util::DocumentGenerator generate(
      {R"("plain")", R"("{{v}}")", R"("a\/b")", R"("\u00e9\n")", R"("<&>")", R"("\u2028")", R"("é")",
       "0",          "-0",         "1.0",       "1E2",           "2.5e-7",   "1e21",        "123456789012345678",
       "-12",        "true",       "false",     "null",          "{}",       "[]"},
      {R"("a")", R"("b\u0063")", R"("k")", R"("{{k}}")", R"("é")"}, 7);
  TextEdit braces{[](std::string_view s) { return s.find("{{") != std::string_view::npos; },
                  [](std::string& s) { s = "[" + s + "]"; }};
  for (int i = 0; i < 500; ++i) {
    const std::string doc = generate.Next();
    auto parsed = ParseDocument(doc);
    ASSERT_TRUE(parsed.has_value()) << doc;
    EXPECT_EQ(RewriteDocument(doc), core::ToJson(*parsed)) << doc;
    EXPECT_EQ(RewriteDocument(doc, 0, braces), RewriteDocument(" " + doc, 0, braces)) << doc;
  }
}

// A text prepared once and filled in with an edit gives what rewriting it
// with that edit gives, over generated documents and edits that change texts
// in ways the writer escapes; text with blanks is not prepared.
TEST(Document, PreparedRewriteMatchesTheRewrite) {
  test_util::DocumentGenerator generate(
      {R"("plain")", R"("{{v}}")", R"("x{{v}}y{{w}}")", R"("a\/b{{v}}")", R"("\u00e9\n")", R"("<&>{{v}}")",
       R"("\u2028")", R"("é")", "0", "-0", "1E2", "1e21", "true", "null", "{}", "[]"},
      {R"("a")", R"("b\u0063")", R"("k")", R"("{{k}}")", R"("é")"}, 21);
  auto may_change = [](std::string_view s) { return s.find("{{") != std::string_view::npos; };
  // Each changes only texts that may_change passes, as an edit must.
  const std::vector<std::function<void(std::string&)>> applies = {
      [&](std::string& s) {
        if (may_change(s)) s = "[" + s + "]";
      },
      [](std::string& s) {
        for (size_t at; (at = s.find("{{v}}")) != std::string::npos;) s.replace(at, 5, "\"<\u2028>\n\xff");
      },
      nullptr,
  };
  for (int i = 0; i < 500; ++i) {
    const std::string doc = generate.Next();
    auto prepared = PreparedRewrite::Prepare(doc, may_change);
    ASSERT_TRUE(prepared.has_value()) << doc;
    for (const auto& apply : applies) {
      EXPECT_EQ(prepared->Fill(apply), RewriteDocument(doc, 0, TextEdit{may_change, apply})) << doc;
    }
    EXPECT_FALSE(PreparedRewrite::Prepare(" " + doc, may_change).has_value());
  }
  for (const std::string text : {R"({"b":1,"a":2})", R"(["\ud83d\ude00"])", "[1,]", "\xef\xbb\xbf{}"}) {
    EXPECT_FALSE(PreparedRewrite::Prepare(text, may_change).has_value()) << text;
  }
}

TEST(Document, ReleaseLeavesNull) {
  // Nested as deep as a document may be.
  std::string deep;
  for (int i = 0; i + 2 < kMaxDocumentDepth; ++i) deep += i % 2 ? "{\"k\":" : "[";
  deep += "[\"leaf\",1,{}]";
  for (int i = kMaxDocumentDepth - 3; i >= 0; --i) deep += i % 2 ? "}" : "]";
  for (const std::string& text : {deep, std::string(R"({"a":[{"b":"x"},[],"y"],"c":{"d":{}}})"), std::string("7")}) {
    auto parsed = ParseDocument(text);
    ASSERT_TRUE(parsed.has_value()) << text.substr(0, 40);
    ReleaseDocument(*parsed);
    EXPECT_TRUE(parsed->is_null());
  }
}

// Reading into the document read before gives what a fresh parse gives (the
// value, the canonical flag, the failure and its message), whatever the two
// documents share: documents in turn from generators with keys in order, out
// of order and repeated, with blanks, and damaged copies.
TEST(Document, ReadingInPlaceGivesTheParsedValue) {
  const std::vector<std::string> leaves = {R"("plain")",
                                           R"("a longer text than fits in place")",
                                           R"("\u00e9\n")",
                                           R"("<&>")",
                                           "0",
                                           "-0",
                                           "1.5",
                                           "1E2",
                                           "true",
                                           "null",
                                           "{}",
                                           "[]"};
  test_util::DocumentGenerator in_order(leaves, {R"("a")", R"("b")", R"("c\u0064")", R"("k")", R"("é")"}, 11);
  test_util::DocumentGenerator out_of_order(leaves, {R"("k")", R"("b")", R"("a")", R"("k")", R"("c")"}, 12);
  json document;
  uint32_t seed = 99;
  auto next = [&seed] { return seed = seed * 1103515245 + 12345, (seed >> 8) & 0xFFFFFF; };
  auto expect_same = [&](const std::string& text) {
    bool want_canonical = false, got_canonical = true;
    auto want = ParseDocument(text, want_canonical);
    auto got = ParseDocumentInto(text, document, got_canonical);
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (want) {
      EXPECT_TRUE(document == *want && document.dump() == want->dump()) << text << "\n" << document.dump();
      EXPECT_EQ(got_canonical, want_canonical) << text;
    } else {
      EXPECT_EQ(got.error().What(), want.error().What()) << text;
      EXPECT_TRUE(document.is_null()) << text;
    }
  };
  for (int i = 0; i < 3000 && !testing::Test::HasFailure(); ++i) {
    std::string text = (i % 3 == 1 ? out_of_order : in_order).Next();
    switch (next() % 5) {
      case 0:
        text.insert(next() % text.size(), 1, ' ');
        break;
      case 1: {
        const char damage[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '0', 'e', '\x80'};
        text[next() % text.size()] = damage[next() % sizeof damage];
        break;
      }
      default:
        break;
    }
    expect_same(text);
  }
  // Nesting as deep as the limit allows, and one past it, into a deep document.
  for (int depth : {kMaxDocumentDepth - 1, kMaxDocumentDepth, kMaxDocumentDepth + 1}) {
    expect_same(std::string(depth, '[') + std::string(depth, ']'));
  }
  expect_same(R"({"general":{"hostname":"ap"}})");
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
