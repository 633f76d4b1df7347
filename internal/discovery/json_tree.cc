/*
 * Parses JSON text into a tree of nodes by recursive descent and answers lookups on that tree. One
 * cursor moves through the input; the first error ends the parse and carries the offset where it
 * stood. Strings are decoded while parsing, but numbers are only checked for grammar and keep
 * their source text, so range problems surface later, when a caller asks for a double or an
 * integer. Objects keep their members in source order, duplicates included, and the lookup decides
 * which one counts.
 */
#include "internal/discovery/json_tree.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/core/json_parse.h"
#include "platform/core/json_writer.h"

namespace qelvar::discovery {
namespace {

// The system's one nesting bound keeps recursion bounded on hostile input.
constexpr int kMaxDepth = core::kMaxJsonDepth;

// Writes one code point as 1 to 4 bytes: U+00E9 becomes C3 A9. It does not check for surrogates or
// values above U+10FFFF; String() replaces or combines surrogates before calling.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr uint32_t kReplacement = 0xFFFD;

// Each method starts with pos_ on the first byte of its construct and on success leaves it just
// past the last one. Callers rely on that to look at the next separator.
class Parser {
 public:
  explicit Parser(std::string_view in) : in_(in) {}

  core::Result<JsonNode> Document() {
    SkipSpace();
    JsonNode node;
    if (auto st = Value(node, 0); !st) return core::Fail(st.error());
    SkipSpace();
    // Without this check a valid prefix would pass: {"a":1} x stops here at offset 8.
    if (pos_ != in_.size()) return Error("invalid character after top-level value");
    return node;
  }

 private:
  core::Unexpected Error(std::string_view what) const { return core::Failf("{} at offset {}", what, pos_); }

  void SkipSpace() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      // Only JSON's four whitespace bytes count; a form feed or a no-break space is an error.
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++pos_;
    }
  }

  // substr stops at the end of the input, so a cut-off "tru" simply compares unequal. Only the
  // prefix is matched: in "nullx" the x is left for the caller to refuse.
  bool Literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  core::Status Value(JsonNode& node, int depth) {
    // The top value has depth 0 and each container passes depth + 1, so this stops the recursion
    // before it goes deeper.
    if (depth > kMaxDepth) return Error("exceeded max depth");
    if (pos_ >= in_.size()) return Error("unexpected end of JSON input");
    const size_t start = pos_;
    const char c = in_[pos_];
    core::Status st;
    switch (c) {
      case '{':
        node.kind = JsonNode::Kind::kObject;
        st = Object(node, depth);
        break;
      case '[':
        node.kind = JsonNode::Kind::kArray;
        st = Array(node, depth);
        break;
      case '"':
        node.kind = JsonNode::Kind::kString;
        st = String(node.text);
        break;
      case 't':
      case 'f':
        node.kind = JsonNode::Kind::kBool;
        node.boolean = c == 't';
        if (!Literal(c == 't' ? "true" : "false")) return Error("invalid literal");
        break;
      case 'n':
        node.kind = JsonNode::Kind::kNull;
        if (!Literal("null")) return Error("invalid literal");
        break;
      default:
        // Any other byte lands here too, so a stray letter, or the "]" in [1,], is reported by
        // Number() as a bad beginning of a value.
        node.kind = JsonNode::Kind::kNumber;
        st = Number();
    }
    if (!st) return st;
    // The exact source text of the value: 1E0 stays "1E0". NumberValue() and Integer() work from
    // it.
    node.raw = in_.substr(start, pos_ - start);
    return {};
  }

  core::Status Object(JsonNode& node, int depth) {
    ++pos_;  // '{'
    SkipSpace();
    // Handled before the loop, which insists on a key; that is also why a trailing comma, as in
    // {"a":1,}, fails.
    if (pos_ < in_.size() && in_[pos_] == '}') {
      ++pos_;
      return {};
    }
    while (true) {
      SkipSpace();
      if (pos_ >= in_.size()) return Error("unexpected end of JSON input");
      if (in_[pos_] != '"') return Error("invalid character looking for beginning of object key string");
      std::pair<std::string, JsonNode> member;
      if (auto st = String(member.first); !st) return st;
      SkipSpace();
      if (pos_ >= in_.size()) return Error("unexpected end of JSON input");
      if (in_[pos_] != ':') return Error("invalid character after object key");
      ++pos_;
      SkipSpace();
      if (auto st = Value(member.second, depth + 1); !st) return st;
      // Duplicates are not merged here; Member() picks among them.
      node.members.push_back(std::move(member));
      SkipSpace();
      if (pos_ >= in_.size()) return Error("unexpected end of JSON input");
      if (in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (in_[pos_] == '}') {
        ++pos_;
        return {};
      }
      return Error("invalid character after object key:value pair");
    }
  }

  core::Status Array(JsonNode& node, int depth) {
    ++pos_;  // '['
    SkipSpace();
    if (pos_ < in_.size() && in_[pos_] == ']') {
      ++pos_;
      return {};
    }
    while (true) {
      SkipSpace();
      JsonNode item;
      if (auto st = Value(item, depth + 1); !st) return st;
      node.items.push_back(std::move(item));
      SkipSpace();
      if (pos_ >= in_.size()) return Error("unexpected end of JSON input");
      if (in_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (in_[pos_] == ']') {
        ++pos_;
        return {};
      }
      return Error("invalid character after array element");
    }
  }

  bool Digit() const { return pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9'; }

  // Checks the grammar and moves the cursor without converting, so 1e400 passes here and is
  // refused by NumberValue().
  core::Status Number() {
    if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
    if (!Digit()) return Error("invalid character looking for beginning of value");
    // A leading zero ends the integer part. In "01" the cursor stops at the 1, which the caller
    // then rejects.
    if (in_[pos_] == '0') {
      ++pos_;
    } else {
      while (Digit()) ++pos_;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (!Digit()) return Error("invalid character after decimal point in numeric literal");
      while (Digit()) ++pos_;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!Digit()) return Error("invalid character in exponent of numeric literal");
      while (Digit()) ++pos_;
    }
    return {};
  }

  // Four hex digits at pos_, or nullopt.
  std::optional<uint32_t> Hex4() {
    // On failure pos_ stays where it was; it moves only once all four digits are good.
    if (pos_ + 4 > in_.size()) return std::nullopt;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char h = in_[pos_ + k];
      // Each digit shifts the earlier ones up by four bits: "00e9" gives 0, 0, 0xE, 0xE9.
      v <<= 4;
      if (h >= '0' && h <= '9') {
        v |= static_cast<uint32_t>(h - '0');
      } else if (h >= 'a' && h <= 'f') {
        v |= static_cast<uint32_t>(h - 'a' + 10);
      } else if (h >= 'A' && h <= 'F') {
        v |= static_cast<uint32_t>(h - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    pos_ += 4;
    return v;
  }

  // Decodes into `out`, starting on the opening quote. Lone surrogates and malformed UTF-8 become
  // U+FFFD instead of failing; bad escapes, raw control characters and a missing closing quote are
  // errors.
  core::Status String(std::string& out) {
    ++pos_;  // '"'
    while (true) {
      if (pos_ >= in_.size()) return Error("unexpected end of JSON input");
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (c < 0x20) return Error("invalid character in string literal");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= in_.size()) return Error("unexpected end of JSON input");
        const char e = in_[pos_++];
        switch (e) {
          case '"':
            out.push_back('"');
            break;
          case '\\':
            out.push_back('\\');
            break;
          case '/':
            out.push_back('/');
            break;
          case 'b':
            out.push_back('\b');
            break;
          case 'f':
            out.push_back('\f');
            break;
          case 'n':
            out.push_back('\n');
            break;
          case 'r':
            out.push_back('\r');
            break;
          case 't':
            out.push_back('\t');
            break;
          case 'u': {
            auto cp = Hex4();
            if (!cp) return Error("invalid character in \\u hexadecimal character escape");
            if (*cp >= 0xD800 && *cp < 0xDC00) {
              // A high surrogate counts only with a low one right after it.
              const size_t save = pos_;
              if (in_.substr(pos_, 2) == "\\u") {
                pos_ += 2;
                auto lo = Hex4();
                if (lo && *lo >= 0xDC00 && *lo < 0xE000) {
                  AppendUtf8(out, 0x10000 + ((*cp - 0xD800) << 10) + (*lo - 0xDC00));
                  break;
                }
              }
              pos_ = save;
              AppendUtf8(out, kReplacement);
            } else if (*cp >= 0xDC00 && *cp < 0xE000) {
              AppendUtf8(out, kReplacement);
            } else {
              AppendUtf8(out, *cp);
            }
            break;
          }
          default:
            return Error("invalid character in string escape code");
        }
        continue;
      }
      if (c < 0x80) {
        out.push_back(static_cast<char>(c));
        ++pos_;
        continue;
      }
      const size_t n = core::Utf8SequenceLength(in_, pos_);
      if (n == 0) {
        AppendUtf8(out, kReplacement);
        // Skips one byte only, so a valid sequence right after a bad byte is still read.
        ++pos_;
        continue;
      }
      out.append(in_.substr(pos_, n));
      pos_ += n;
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
};

// Folds only A to Z; all other bytes, including those of non-ASCII letters, must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace

// Searches from the back, so the last duplicate wins even across case: in {"A":1,"a":2} the name
// "A" finds 2. Returns nullptr when nothing matches. The pointer leads into this node and must not
// outlive it.
const JsonNode* JsonNode::Member(std::string_view name) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (EqualFoldASCII(it->first, name)) return &it->second;
  }
  return nullptr;
}

std::optional<int64_t> JsonNode::Integer() const {
  if (kind != Kind::kNumber) return std::nullopt;
  // Goes by spelling, not value: 1.0 and 1e3 are refused although they are whole.
  if (raw.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  int64_t v = 0;
  auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
  // Catches values outside int64_t, such as 9223372036854775808.
  if (r.ec != std::errc() || r.ptr != raw.data() + raw.size()) return std::nullopt;
  return v;
}

core::Result<JsonNode> ParseJson(std::string_view text) { return Parser(text).Document(); }

core::Result<double> NumberValue(const JsonNode& number) {
  double v = 0;
  const char* end = number.raw.data() + number.raw.size();
  auto r = std::from_chars(number.raw.data(), end, v);
  if (r.ec == std::errc() && r.ptr == end) return v;
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero (or a subnormal); only overflow is refused.
    const std::string token(number.raw);
    errno = 0;
    // from_chars reports overflow and underflow with the same code and leaves v unset. strtod
    // tells them apart: 1e-400 gives 0 and is accepted, 1e400 gives infinity and falls through to
    // the error.
    const double approx = std::strtod(token.c_str(), nullptr);
    if (std::isfinite(approx)) return approx;
  }
  return core::Failf("json: number {} out of range", number.raw);
}

std::string_view KindName(JsonNode::Kind kind) {
  switch (kind) {
    case JsonNode::Kind::kNull:
      return "null";
    case JsonNode::Kind::kBool:
      return "bool";
    case JsonNode::Kind::kNumber:
      return "number";
    case JsonNode::Kind::kString:
      return "string";
    case JsonNode::Kind::kArray:
      return "array";
    case JsonNode::Kind::kObject:
      return "object";
  }
  // Reached only by a value outside the enumerators. With no default label, compilers can warn
  // when a new kind lacks a case.
  return "value";
}

}  // namespace qelvar::discovery
