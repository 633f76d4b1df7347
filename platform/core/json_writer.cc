/*
 * Builds JSON and log text by appending to a caller's string. Two low-level parts carry the rest:
 * Escape copies unbroken runs of bytes and replaces those that need it, using Utf8SequenceLength
 * to judge them, and Scientific gives a double's digits and exponent, from which the number
 * functions choose a plain or exponent form. JsonWriter adds the structure: each value or key
 * first calls BeforeValue, which places the comma and line break from a stack of open containers.
 * Value walks a document through those same calls. Callers must pair begins with ends and follow
 * each key by one value.
 */
#include "platform/core/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/core/json_parse.h"

namespace qelvar::core {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Shortest round-trip digits of a finite `v` in scientific form, as
// std::to_chars writes it ("1.5e-07", "1e+21"). Returns the decimal exponent.
int Scientific(double v, char* buf, size_t size, size_t& len) {
  auto r = std::to_chars(buf, buf + size, v, std::chars_format::scientific);
  len = static_cast<size_t>(r.ptr - buf);
  const char* e = static_cast<const char*>(std::memchr(buf, 'e', len));
  int exp = 0;
  // from_chars takes a minus sign but no plus, so a plus is stepped over: "1e+21" is read from
  // "21" and "1.5e-07" from "-07", giving 21 and -7.
  std::from_chars(e + (e[1] == '+' ? 2 : 1), buf + len, exp);
  return exp;
}

// Plain decimal form of the shortest round-trip digits: to_chars' own fixed
// form would print large values exactly (2^64 as 18446744073709551616, not
// 18446744073709552000).
void AppendFixed(std::string& out, double v) {
  char buf[64];
  size_t len;
  const int exp = Scientific(v, buf, sizeof buf, len);
  const char* p = buf;
  if (*p == '-') {
    out.push_back('-');
    ++p;
  }
  char digits[24];
  int n = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  if (exp < 0) {
    out += "0.";
    // 0.05 has digits "5" and exponent -2: one zero goes between "0." and the 5.
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, static_cast<size_t>(n));
    return;
  }
  const int int_digits = exp + 1;
  if (n <= int_digits) {
    out.append(digits, static_cast<size_t>(n));
    // 2e6 has one digit and seven integer places, so six zeros follow the 2.
    out.append(static_cast<size_t>(int_digits - n), '0');
    return;
  }
  out.append(digits, static_cast<size_t>(int_digits));
  out.push_back('.');
  out.append(digits + int_digits, static_cast<size_t>(n - int_digits));
}

}  // namespace

size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t n;
  // Range allowed for the second byte; a few lead bytes narrow it, while later bytes take 80 to
  // BF. Leads C0 and C1 match no branch, as they could only begin overlong forms.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    // E0 A0 80 is U+0800, the first code point that needs three bytes; a lower second byte would
    // be overlong.
    if (b0 == 0xE0) lo = 0xA0;
    // ED 9F BF is U+D7FF, the last before the surrogates.
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    // F0 90 80 80 is U+10000 and F4 8F BF BF is U+10FFFF, the two ends of the four-byte range.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return 0;
  }
  return n;
}

size_t ValidUtf8Prefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    // The mask tests the top bit of eight bytes at once, and memcpy permits any alignment. A word
    // with a non-ASCII byte falls through to single steps: in "abcdefg\xff" seven of them reach
    // the bad byte, and the answer is 7.
    if (uint64_t w = 0; i + 8 <= s.size() && (std::memcpy(&w, s.data() + i, 8), (w & 0x8080808080808080ULL) == 0)) {
      i += 8;
    } else if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else if (const size_t n = Utf8SequenceLength(s, i); n != 0) {
      i += n;
    } else {
      break;
    }
  }
  return i;
}

namespace {

enum class EscapeForm { kJson, kJsonShort, kLogText };

// The one escaper of both forms: control characters as \n \r \t or \u00XX,
// each invalid UTF-8 byte as \ufffd, U+2028 and U+2029 as \u2028 \u2029.
// JSON also escapes the quote, the backslash and `<` `>` `&`; a log text line
// keeps those and escapes DEL and the C1 controls too (a terminal acts on them).
void Escape(std::string& out, std::string_view s, EscapeForm form) {
  const bool json = form != EscapeForm::kLogText;
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  // Copies the pending bytes from start up to i. Each escape below flushes first, then moves start
  // past what it replaced; otherwise the raw bytes would be copied as well.
  auto flush = [&] { out.append(s.data() + start, i - start); };
  auto hex = [&](unsigned c) {
    out += "\\u00";
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  };
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      const bool special = json ? (c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') : c == 0x7f;
      if (c >= 0x20 && !special) {
        ++i;
        continue;
      }
      flush();
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
        case '\f':
          if (form == EscapeForm::kJsonShort) {
            out += c == '\b' ? "\\b" : "\\f";
            break;
          }
          [[fallthrough]];
        default:
          hex(c);
      }
      start = ++i;
      continue;
    }
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      // Each invalid byte becomes one replacement character.
      flush();
      out += "\\ufffd";
      // Advances one byte, not a whole sequence: ED A0 80 gives three replacements, as A0 and 80
      // begin no sequence either.
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) end lines in JavaScript.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush();
      out += (s[i + 2] == '\xA8') ? "\\u2028" : "\\u2029";
      i += 3;
      start = i;
      continue;
    }
    // U+0080 to U+009F (C2 80 to C2 9F): the C1 controls, CSI among them.
    if (!json && n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      flush();
      hex(static_cast<unsigned char>(s[i + 1]));
      i += 2;
      start = i;
      continue;
    }
    i += n;
  }
  flush();
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s, bool short_escapes) {
  out.push_back('"');
  Escape(out, s, short_escapes ? EscapeForm::kJsonShort : EscapeForm::kJson);
  out.push_back('"');
}

void AppendLogText(std::string& out, std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Nothing has been appended yet, so Escape can start again from the first byte; plain ASCII is
    // copied in one piece below.
    if (c < 0x20 || c >= 0x7f) return Escape(out, s, EscapeForm::kLogText);
  }
  out.append(s);
}

void AppendJsonNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  const double a = std::fabs(v);
  // Zero is settled first, as it would otherwise pass the a < 1e-6 test and take the exponent
  // form.
  if (a == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  if (a < 1e-6 || a >= 1e21) {
    char buf[64];
    size_t len;
    Scientific(v, buf, sizeof buf, len);
    // Exponent without leading zeros: "1e-07" becomes "1e-7".
    char* e = static_cast<char*>(std::memchr(buf, 'e', len));
    // Skips the 'e' and the sign, which to_chars always writes. For "1e-07", "1e-" is copied, then
    // "7"; the loop keeps at least one digit.
    char* digits = e + 2;
    char* first = digits;
    while (first + 1 < buf + len && *first == '0') ++first;
    out.append(buf, digits);
    out.append(first, buf + len);
    return;
  }
  AppendFixed(out, v);
}

std::string JsonNumber(double v) {
  std::string out;
  AppendJsonNumber(out, v);
  return out;
}

void AppendV(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  char buf[64];
  size_t len;
  const int exp = Scientific(v, buf, sizeof buf, len);
  if (exp < -4 || exp >= 6) {
    out.append(buf, len);  // to_chars already writes a sign and two or more digits
    return;
  }
  AppendFixed(out, v);
}

std::string FormatV(double v) {
  std::string out;
  AppendV(out, v);
  return out;
}

// Holds out by reference and the separator as a view, so both must outlive the writer.
JsonWriter::JsonWriter(std::string& out, int indent, std::string_view key_separator)
    : out_(out), indent_(indent), key_separator_(key_separator) {}

void JsonWriter::NewLine() {
  if (indent_ <= 0) return;
  out_.push_back('\n');
  // The stack's size is the indentation level, so Close pops before calling this and its bracket
  // lines up with the line that opened it.
  out_.append(has_element_.size() * static_cast<size_t>(indent_), ' ');
}

void JsonWriter::BeforeValue() {
  // The comma and line break went before the key, so its value needs neither. At the top level
  // nothing is placed, not even between two values.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_element_.empty()) return;
  if (has_element_.back()) out_.push_back(',');
  has_element_.back() = true;
  NewLine();
}

JsonWriter& JsonWriter::Open(char bracket) {
  // Runs before the push, so that the new container counts as an element of its parent and not of
  // itself.
  BeforeValue();
  out_.push_back(bracket);
  has_element_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::Close(char bracket) {
  // Read before the pop. An empty container gets no line break and closes as {} or [].
  const bool had = !has_element_.empty() && has_element_.back();
  if (!has_element_.empty()) has_element_.pop_back();
  if (had) NewLine();
  out_.push_back(bracket);
  return *this;
}

JsonWriter& JsonWriter::BeginObject() { return Open('{'); }
JsonWriter& JsonWriter::EndObject() { return Close('}'); }
JsonWriter& JsonWriter::BeginArray() { return Open('['); }
JsonWriter& JsonWriter::EndArray() { return Close(']'); }

JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendJsonString(out_, key);
  return AfterKey();
}

JsonWriter& JsonWriter::RawKey(std::string_view encoded) {
  BeforeValue();
  out_.append(encoded);
  return AfterKey();
}

JsonWriter& JsonWriter::AfterKey() {
  out_.append(key_separator_);
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendJsonString(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Number(double value) {
  BeforeValue();
  AppendJsonNumber(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t value) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Raw(std::string_view encoded) {
  BeforeValue();
  out_.append(encoded);
  return *this;
}

JsonWriter& JsonWriter::Value(const nlohmann::json& value) { return Value(value, 0); }

JsonWriter& JsonWriter::Value(const nlohmann::json& value, int depth) {
  using T = nlohmann::json::value_t;
  const bool container = value.type() == T::object || value.type() == T::array;
  // Parsed text is bounded already; a document built in memory deeper than
  // that is cut off here rather than taking the stack.
  if (container && depth >= kMaxJsonDepth) return Null();
  switch (value.type()) {
    case T::object:
      // nlohmann's object is a std::map, so iteration is already in byte order.
      BeginObject();
      for (const auto& [k, v] : value.get_ref<const nlohmann::json::object_t&>()) {
        Key(k);
        Value(v, depth + 1);
      }
      return EndObject();
    case T::array:
      BeginArray();
      for (const auto& v : value) Value(v, depth + 1);
      return EndArray();
    case T::string:
      return String(value.get_ref<const std::string&>());
    case T::boolean:
      return Bool(value.get<bool>());
    case T::number_integer:
      // The way through double rounds integers beyond 2^53: 9007199254740993 is written
      // 9007199254740992. Int and Uint write the exact digits.
      return Number(static_cast<double>(value.get<int64_t>()));
    case T::number_unsigned:
      return Number(static_cast<double>(value.get<uint64_t>()));
    case T::number_float:
      return Number(value.get<double>());
    default:  // null, binary, discarded
      return Null();
  }
}

std::string ToJson(const nlohmann::json& value) {
  std::string out;
  JsonWriter(out).Value(value);
  return out;
}

std::string ToIndentedJson(const nlohmann::json& value, int indent) {
  std::string out;
  JsonWriter(out, indent, ": ").Value(value);
  return out;
}

}  // namespace qelvar::core
