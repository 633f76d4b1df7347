// JSON writing in the system's fixed text forms. nlohmann-json only parses.
//
// Keys are written in the order given (callers sort map keys by byte value
// themselves, or use Value on a parsed document, which sorts). Strings
// escape `<` `>` `&` as \u003c \u003e \u0026, U+2028 and U+2029 as \u2028
// \u2029, other control characters as \n \r \t or \u00XX, and each byte of
// invalid UTF-8 as \ufffd (as Go's encoding/json does). Numbers use the shortest round-trip
// digits; the exponent form only below 1e-6 or from 1e21 (3, 0.05, 1e-7, 1e+21);
// NaN and infinities are written as null.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qelvar::core {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes
// there are not one (overlong forms, surrogates and values above U+10FFFF
// are invalid too).
size_t Utf8SequenceLength(std::string_view s, size_t i);
// Length of the longest prefix of `s` that is valid UTF-8 in that sense; the
// whole of `s` when it all is. ASCII runs go eight bytes at a time.
size_t ValidUtf8Prefix(std::string_view s);

// Appends `s` as a quoted JSON string with the escapes above. With
// `short_escapes`, U+0008 and U+000C are written \b and \f (the canonical
// form of capability documents) in place of \u0008 and \u000c.
void AppendJsonString(std::string& out, std::string_view s, bool short_escapes = false);
// Appends `s` for a plain-text log line, unquoted, so that no text can end the
// line or drive a terminal: control characters (C0, DEL and C1), invalid
// UTF-8, U+2028 and U+2029 take the escapes above; everything else, the quote
// and the backslash included, is copied as it is.
void AppendLogText(std::string& out, std::string_view s);
// Appends the JSON number form of `v` (null for NaN and infinities).
void AppendJsonNumber(std::string& out, double v);
std::string JsonNumber(double v);

// The plain value form "%v" of a double: shortest round-trip digits, the
// exponent form below 1e-4 or from 1e6 with at least two exponent digits
// (36, 0.05, 1e+06, 1e-05, 1.5e+07).
std::string FormatV(double v);
void AppendV(std::string& out, double v);

// Streaming writer. Commas and (with indent > 0) newlines and indentation are
// placed for the caller; indent 0 writes compact JSON.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, int indent = 0, std::string_view key_separator = ":");

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);
  // A key already encoded as a JSON string, quotes included, written as it is.
  JsonWriter& RawKey(std::string_view encoded);
  JsonWriter& String(std::string_view value);
  JsonWriter& Number(double value);
  JsonWriter& Int(int64_t value);
  JsonWriter& Uint(uint64_t value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // An already-encoded JSON value, written as it is.
  JsonWriter& Raw(std::string_view encoded);
  // A parsed document: object keys in byte order, every number through the
  // double path (so 2000000 is written 2000000 and 1.0 as 1). Containers
  // nested deeper than kMaxJsonDepth are written as null.
  JsonWriter& Value(const nlohmann::json& value);

 private:
  JsonWriter& Value(const nlohmann::json& value, int depth);
  JsonWriter& Open(char bracket);
  JsonWriter& Close(char bracket);
  void BeforeValue();
  JsonWriter& AfterKey();
  void NewLine();

  std::string& out_;
  int indent_;
  std::string_view key_separator_;
  // One entry per open container: true once it holds an element.
  std::vector<bool> has_element_;
  bool after_key_ = false;
};

// Compact JSON text of a parsed document, in the forms above.
std::string ToJson(const nlohmann::json& value);
// Indented form ("  " per level, ": " between key and value, {} and [] for
// empty containers, no final newline).
std::string ToIndentedJson(const nlohmann::json& value, int indent = 2);

}  // namespace qelvar::core
