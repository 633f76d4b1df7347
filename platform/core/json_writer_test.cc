/*
 * Pins the exact output of the number, string and document writers. The first three tests loop
 * over tables of inputs with the expected text or length, many rows sitting right at a limit. The
 * last two run JsonWriter itself, once by hand through chained calls and once through ToJson and
 * ToIndentedJson on a parsed document.
 */
#include "platform/core/json_writer.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qelvar::core {
namespace {

TEST(JsonWriter, NumberForms) {
  struct Case {
    double v;
    const char* json;
    const char* v_form;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Several rows sit where the forms change over. JSON keeps plain digits for 1e-6 and 1e20 and
  // takes the exponent for 1e-7 and 1e21; the other form changes between 1e-4 and 1e-5, and
  // between 123456 and 1e6.
  const Case cases[] = {
      {36, "36", "36"},
      {0.05, "0.05", "0.05"},
      {1.0, "1", "1"},
      {-2.5, "-2.5", "-2.5"},
      {0, "0", "0"},
      {-0.0, "-0", "-0"},
      {1e6, "1000000", "1e+06"},
      {2e6, "2000000", "2e+06"},
      {123456, "123456", "123456"},
      {1234567, "1234567", "1.234567e+06"},
      {1.5e7, "15000000", "1.5e+07"},
      {1e-4, "0.0001", "0.0001"},
      {1e-5, "0.00001", "1e-05"},
      {1e-6, "0.000001", "1e-06"},
      {1e-7, "1e-7", "1e-07"},
      {1.5e-7, "1.5e-7", "1.5e-07"},
      {-1e-7, "-1e-7", "-1e-07"},
      {1e20, "100000000000000000000", "1e+20"},
      {1.2345678901234567e20, "123456789012345670000", "1.2345678901234567e+20"},
      {123.456, "123.456", "123.456"},
      {1e21, "1e+21", "1e+21"},
      {1e100, "1e+100", "1e+100"},
      {5e-324, "5e-324", "5e-324"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {std::nan(""), "null", "NaN"},
      {inf, "null", "+Inf"},
      {-inf, "null", "-Inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonNumber(c.v), c.json) << c.json;
    EXPECT_EQ(FormatV(c.v), c.v_form) << c.v_form;
  }
}

TEST(JsonWriter, StringEscapes) {
  struct Case {
    // A std::string, as one input holds a NUL byte, where a plain char pointer would end.
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a>&b", R"("\u003ca\u003e\u0026b")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t\b\f", R"("\n\r\t\u0008\u000c")"},
      {std::string("\x00\x1f", 2), R"("\u0000\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"\u00e9\u4e2d\U0001F600", "\"\u00e9\u4e2d\U0001F600\""},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      // Each invalid byte is one replacement character.
      {"a\xff\xfe"
       "b",
       R"("a\ufffd\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                                // truncated sequence
      {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong NUL
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate half
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out);
  }
  // The short escapes change only backspace and form feed.
  std::string out;
  AppendJsonString(out, "\b\f\x01<", true);
  EXPECT_EQ(out, R"("\b\f\u0001\u003c")");
}

// The valid prefix stops at the first byte that begins no valid sequence,
// wherever it falls in an eight-byte ASCII run.
TEST(JsonWriter, ValidUtf8Prefix) {
  struct Case {
    std::string in;
    size_t valid;
  };
  // "abcdefghi\xffz" takes one eight-byte step to 8, then, with three bytes left, one single step
  // to 9.
  const Case cases[] = {
      {"", 0},
      {"plain ascii, longer than eight", 30},
      {"\u00e9\u4e2d\U0001F600", 9},
      {"abcdefg\xff", 7},
      {"abcdefgh\xff", 8},
      {"abcdefghi\xffz", 9},
      {"ab\xc3", 2},              // truncated sequence
      {"ab\xc0\x80", 2},          // overlong NUL
      {"ab\xed\xa0\x80", 2},      // surrogate half
      {"ab\xf4\x90\x80\x80", 2},  // above U+10FFFF
      {"\xf4\x8f\xbf\xbf", 4},    // U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8Prefix(c.in), c.valid) << c.in;
}

TEST(JsonWriter, StreamKeepsKeyOrder) {
  std::string out;
  JsonWriter w(out);
  // "z" stays ahead of "a": the writer does not sort keys given by hand.
  w.BeginObject().Key("z").Int(-3).Key("a").BeginArray().Uint(7).Bool(true).Null().EndArray();
  w.Key("m").BeginObject().EndObject().Key("n").Number(0.5).Key("r").Raw(R"({"x":1})").EndObject();
  EXPECT_EQ(out, R"({"z":-3,"a":[7,true,null],"m":{},"n":0.5,"r":{"x":1}})");
}

TEST(JsonWriter, ParsedDocument) {
  // The map behind the document sorts, so "a" comes out before "b" and "x" before "y". 1.0 is
  // written 1, as its shortest digits need no point.
  const auto doc = nlohmann::json::parse(R"({"b":[1.0,2000000,1e-7,{}],"a":{"y":[],"x":"<"},"c":null})");
  EXPECT_EQ(ToJson(doc), R"({"a":{"x":"\u003c","y":[]},"b":[1,2000000,1e-7,{}],"c":null})");
  EXPECT_EQ(ToIndentedJson(doc),
            "{\n"
            "  \"a\": {\n"
            "    \"x\": \"\\u003c\",\n"
            "    \"y\": []\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    2000000,\n"
            "    1e-7,\n"
            "    {}\n"
            "  ],\n"
            "  \"c\": null\n"
            "}");
  EXPECT_EQ(ToIndentedJson(nlohmann::json::object()), "{}");
  EXPECT_EQ(ToIndentedJson(nlohmann::json::array()), "[]");
  // The largest uint64 rounds to 2^64 as a double; its 17 shortest digits, 18446744073709552, are
  // padded with three zeros to 20 places.
  EXPECT_EQ(ToJson(nlohmann::json(18446744073709551615ull)), "18446744073709552000");
}

}  // namespace
}  // namespace qelvar::core
