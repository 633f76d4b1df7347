/*
 * Checks that the parse functions agree on which texts to refuse, and that the writer bounds
 * documents that were never parsed. A table drives the first test: where a row names an error, the
 * message must begin with that text and the other forms must fail too.
 */
#include "platform/core/json_parse.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/core/json_writer.h"

namespace qelvar::core {
namespace {

// Each round opens an object and an array, two levels, so Nested(64) is 128 deep and an inner "[]"
// makes 129.
std::string Nested(int levels, std::string_view inner = "1") {
  std::string s;
  for (int i = 0; i < levels; ++i) s += R"({"a":[)";
  s += inner;
  for (int i = 0; i < levels; ++i) s += "]}";
  return s;
}

TEST(JsonParse, RefusesWhatNoWalkMayMeet) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  };
  const Case cases[] = {
      {Nested(64), ""},  // 128 levels exactly
      {Nested(64, "[]"), "invalid JSON: nested deeper than 128 levels"},
      {std::string(100000, '[') + std::string(100000, ']'), "invalid JSON: nested deeper than 128 levels"},
      // Brackets inside texts are no nesting, escaped quotes end no text.
      {R"({"a":")" + std::string(1000, '[') + R"(\"{{{"})", ""},
      {"1e400", "invalid JSON: number overflow parsing '1e400'"},
      {"[-1e400]", "invalid JSON: number overflow parsing '-1e400'"},
      {R"("\ud800")", "invalid JSON: parse error"},
      {"{", "invalid JSON: parse error"},
      {"", "invalid JSON: parse error"},
  };
  for (const auto& c : cases) {
    // Cut to 80 characters, since one case is 200000 long.
    SCOPED_TRACE(c.text.substr(0, 80));
    auto parsed = ParseJson(c.text);
    auto ordered = ParseOrderedJson(c.text);
    const bool discarded = ParseJsonOrDiscarded(c.text).is_discarded();
    if (c.error.empty()) {
      EXPECT_TRUE(parsed) << parsed.error().What();
      EXPECT_TRUE(ordered);
      EXPECT_FALSE(discarded);
    } else {
      ASSERT_FALSE(parsed);
      // Compares a prefix, as the library's own details follow "parse error".
      EXPECT_EQ(parsed.error().What().substr(0, c.error.size()), c.error);
      EXPECT_FALSE(ordered);
      EXPECT_TRUE(discarded);
      EXPECT_TRUE(ParseOrderedJsonOrDiscarded(c.text).is_discarded());
    }
  }
}

TEST(JsonParse, WriterCutsADocumentBuiltDeeperThanTheBound) {
  // Built in memory, not parsed: the writer still must not run off the stack.
  nlohmann::json doc = 1;
  for (int i = 0; i < 200000; ++i) {
    nlohmann::json outer = nlohmann::json::array();
    // Moved at each step; a copy would recurse through the levels built so far.
    outer.push_back(std::move(doc));
    doc = std::move(outer);
  }
  const std::string text = ToJson(doc);
  // Containers at depths 0 to 127 are written and the one at 128 becomes null: 128 brackets a
  // side, which ParseJson still accepts.
  EXPECT_EQ(text, std::string(kMaxJsonDepth, '[') + "null" + std::string(kMaxJsonDepth, ']'));
  EXPECT_TRUE(ParseJson(text));
}

}  // namespace
}  // namespace qelvar::core
