// A strict JSON reader for discovery datagrams and capability documents.
//
// nlohmann-json drops what the protocol needs: member order (the last of
// several names that differ only in letter case wins), the spelling of
// numbers (an integer field refuses 1.0 and 1e0; "-0" keeps its sign in the
// canonical hash) and the raw bytes of a value (a capability document is
// kept as received). So the reader keeps all three. Invalid UTF-8 and lone
// surrogate escapes inside strings read as U+FFFD. Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/result.h"

namespace qelvar::discovery {

struct JsonNode {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  std::string text;                                       // a string's decoded value
  std::string_view raw;                                   // the value's bytes in the input (a number's token)
  std::vector<JsonNode> items;                            // array elements
  std::vector<std::pair<std::string, JsonNode>> members;  // object members, in input order

  // The member whose name equals `name` regardless of ASCII letter case; the
  // last one when several do. Null when there is none.
  const JsonNode* Member(std::string_view name) const;
  // Integer token only: no fraction, no exponent, within 64 bits.
  std::optional<int64_t> Integer() const;
};

// Exactly one JSON value, optionally surrounded by whitespace. The nodes'
// raw views point into `text`, which must outlive them.
core::Result<JsonNode> ParseJson(std::string_view text);

// A number token as a double; fails outside the double range.
core::Result<double> NumberValue(const JsonNode& number);

// The name of a node's kind in decoding errors ("string", "number", "object"...).
std::string_view KindName(JsonNode::Kind kind);

}  // namespace qelvar::discovery
