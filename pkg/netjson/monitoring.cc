#include "pkg/netjson/monitoring.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "pkg/netjson/document.h"
#include "platform/core/json_parse.h"
#include "platform/core/json_writer.h"
#include "platform/core/time.h"

namespace qelvar::netjson {
namespace {

using json = nlohmann::json;
using core::Error;
using core::Status;

// ---- Text checks before parsing ----------------------------------------------

// An SSID or host name may hold any bytes. The parser refuses invalid UTF-8,
// so each invalid byte becomes U+FFFD first instead of losing the document.
std::string_view ValidUTF8(std::string_view data, std::string& storage) {
  size_t i = core::ValidUtf8Prefix(data);
  if (i == data.size()) return data;
  storage.assign(data.substr(0, i));
  while (i < data.size()) {
    const size_t n = static_cast<unsigned char>(data[i]) < 0x80 ? 1 : core::Utf8SequenceLength(data, i);
    if (n == 0) {
      storage += "\xEF\xBF\xBD";
      ++i;
    } else {
      storage.append(data.substr(i, n));
      i += n;
    }
  }
  return storage;
}

// ---- One-pass reading ------------------------------------------------------------

// A document read in one pass into a flat list of tokens (a tape), without
// the tree a general parser builds: strings stay views into the text, numbers
// are converted once. It takes only what the tree parser takes with the same
// values, and refuses whatever it is not sure of (escapes, control bytes,
// deep nesting, numbers beyond a double, any syntax error): such a document
// goes the tree's way, which also words every error.
class Tape {
 public:
  enum Kind : uint8_t { kNull, kTrue, kFalse, kString, kSigned, kUnsigned, kFloat, kObject, kArray };
  struct Token {
    Kind kind = kNull;
    // Of an object: a member name is given twice; false: every name once.
    bool name_repeated = false;
    uint32_t count = 0;  // members or items of a container
    uint32_t next = 0;   // the token after this value and everything inside it
    std::string_view text;
    union {
      int64_t i;
      uint64_t u;
      double d;
      uint64_t keys;  // of an object: the KeyBit of each of its member names
    } num{};
  };
  // A name's bit in an object's member set: a name whose bit is not set is
  // not a member, so most lookups of absent names end without a walk.
  static uint64_t KeyBit(std::string_view name) {
    if (name.empty()) return 1;
    const auto first = static_cast<unsigned char>(name.front());
    const auto last = static_cast<unsigned char>(name.back());
    return uint64_t{1} << ((name.size() * 7 + first * 3 + last) & 63);
  }

  // False when the text is not one the tape takes.
  bool Read(std::string_view text) {
    text_ = text;
    pos_ = 0;
    tokens_.clear();
    // Agents' documents hold a token every 5 to 8 bytes: room for one every
    // 4, so the tape is not moved to a larger block near its end.
    tokens_.reserve(text.size() / 4 + 16);
    if (!Value(0)) return false;
    SkipSpace();
    return pos_ == text_.size();
  }
  const Token& At(uint32_t i) const { return tokens_[i]; }

 private:
  // The tree parser's own bound, so that nothing deeper is ever taken.
  static constexpr int kMaxDepth = core::kMaxJsonDepth;

  void SkipSpace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++pos_;
    }
  }

  bool String(std::string_view& out) {
    const size_t start = ++pos_;  // past the opening quote
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        out = text_.substr(start, pos_ - start);
        ++pos_;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
      ++pos_;
    }
    return false;
  }

  bool Digits() {
    const size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool Number(Token& t) {
    const size_t start = pos_;
    const bool negative = text_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ >= text_.size()) return false;
    if (text_[pos_] == '0') {
      ++pos_;
    } else if (!Digits()) {
      return false;
    }
    bool integral = true;
    if (pos_ < text_.size() && text_[pos_] == '.') {
      ++pos_;
      if (!Digits()) return false;
      integral = false;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (!Digits()) return false;
      integral = false;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    // As the tree parser: an integer that fits is signed when negative and
    // unsigned otherwise; any other number is a double.
    if (integral && negative) {
      if (auto r = std::from_chars(first, last, t.num.i); r.ec == std::errc() && r.ptr == last) {
        t.kind = kSigned;
        return true;
      }
    } else if (integral) {
      if (auto r = std::from_chars(first, last, t.num.u); r.ec == std::errc() && r.ptr == last) {
        t.kind = kUnsigned;
        return true;
      }
    }
    auto r = std::from_chars(first, last, t.num.d);
    if (r.ec != std::errc() || r.ptr != last || !std::isfinite(t.num.d)) return false;
    t.kind = kFloat;
    return true;
  }

  bool Literal(std::string_view word, Kind kind) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    tokens_.back().kind = kind;
    return true;
  }

  bool Value(int depth) {
    SkipSpace();
    if (pos_ >= text_.size()) return false;
    const uint32_t at = static_cast<uint32_t>(tokens_.size());
    tokens_.emplace_back();
    bool ok = false;
    switch (text_[pos_]) {
      case '{':
        ok = Container(at, depth, '}', true);
        break;
      case '[':
        ok = Container(at, depth, ']', false);
        break;
      case '"':
        tokens_[at].kind = kString;
        ok = String(tokens_[at].text);
        break;
      case 't':
        ok = Literal("true", kTrue);
        break;
      case 'f':
        ok = Literal("false", kFalse);
        break;
      case 'n':
        ok = Literal("null", kNull);
        break;
      default:
        ok = Number(tokens_[at]);
        break;
    }
    tokens_[at].next = static_cast<uint32_t>(tokens_.size());
    return ok;
  }

  // One of the first `members` members of the object at `at` is named `name`
  // (asked only when its bit is set already: most names are not).
  bool NameTaken(uint32_t at, uint32_t members, std::string_view name) const {
    uint32_t key = at + 1;
    for (uint32_t i = 0; i < members; ++i) {
      if (tokens_[key].text == name) return true;
      key = tokens_[key + 1].next;
    }
    return false;
  }

  bool Container(uint32_t at, int depth, char close, bool object) {
    if (depth + 1 > kMaxDepth) return false;
    tokens_[at].kind = object ? kObject : kArray;
    ++pos_;
    SkipSpace();
    if (pos_ < text_.size() && text_[pos_] == close) {
      ++pos_;
      return true;
    }
    uint32_t count = 0;
    while (true) {
      if (object) {
        SkipSpace();
        if (pos_ >= text_.size() || text_[pos_] != '"') return false;
        Token key;
        key.kind = kString;
        if (!String(key.text)) return false;
        key.next = static_cast<uint32_t>(tokens_.size()) + 1;
        const uint64_t bit = KeyBit(key.text);
        if ((tokens_[at].num.keys & bit) != 0 && !tokens_[at].name_repeated && NameTaken(at, count, key.text)) {
          tokens_[at].name_repeated = true;
        }
        tokens_[at].num.keys |= bit;
        tokens_.push_back(key);
        SkipSpace();
        if (pos_ >= text_.size() || text_[pos_] != ':') return false;
        ++pos_;
      }
      if (!Value(depth + 1)) return false;
      ++count;
      SkipSpace();
      if (pos_ >= text_.size()) return false;
      if (text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (text_[pos_] != close) return false;
      ++pos_;
      tokens_[at].count = count;
      return true;
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  std::vector<Token> tokens_;
};

// A value on a tape.
struct TapeValue {
  const Tape* tape = nullptr;
  uint32_t at = 0;
  const Tape::Token& token() const { return tape->At(at); }
};

// ---- Reading a value, from a parsed tree or a tape ----------------------------------
// The decoders below are written once over these few questions.

enum class NumberKind { kNone, kSigned, kUnsigned, kFloat };

bool IsNull(const json& v) { return v.is_null(); }
bool IsObject(const json& v) { return v.is_object(); }
bool IsEmptyObject(const json& v) { return v.is_object() && v.empty(); }
bool IsArray(const json& v) { return v.is_array(); }
bool IsString(const json& v) { return v.is_string(); }
bool IsBool(const json& v) { return v.is_boolean(); }
std::string_view StringOf(const json& v) { return v.get_ref<const std::string&>(); }
bool BoolOf(const json& v) { return v.get<bool>(); }
NumberKind NumberOf(const json& v) {
  if (v.is_number_unsigned()) return NumberKind::kUnsigned;
  if (v.is_number_integer()) return NumberKind::kSigned;
  if (v.is_number_float()) return NumberKind::kFloat;
  return NumberKind::kNone;
}
int64_t SignedOf(const json& v) { return v.get<int64_t>(); }
uint64_t UnsignedOf(const json& v) { return v.get<uint64_t>(); }
double DoubleOf(const json& v) { return v.get<double>(); }
size_t ItemCount(const json& v) { return v.size(); }
template <class F>
void ForEachItem(const json& v, F&& f) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (!f(i, v[i])) return;
  }
}
// The member `key` of an object, or null when missing or null.
const json* FindMember(const json& obj, std::string_view key) {
  const auto it = obj.find(key);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// Where the last member a Reader looked up was found on a tape: the next
// lookup starts right after it. A record's fields are read in about the order
// the agent writes them, so most lookups take a step or two instead of a walk
// over the object. Unused on a tree.
struct MemberCursor {
  uint32_t at = 0;     // the name token of the member after the last found; 0: the object's first
  uint32_t index = 0;  // that member's place in the object
};

const json* FindMember(const json& obj, std::string_view key, MemberCursor* /*cursor*/) { return FindMember(obj, key); }

Tape::Kind KindOf(const TapeValue& v) { return v.token().kind; }
bool IsNull(const TapeValue& v) { return KindOf(v) == Tape::kNull; }
bool IsObject(const TapeValue& v) { return KindOf(v) == Tape::kObject; }
bool IsEmptyObject(const TapeValue& v) { return IsObject(v) && v.token().count == 0; }
bool IsArray(const TapeValue& v) { return KindOf(v) == Tape::kArray; }
bool IsString(const TapeValue& v) { return KindOf(v) == Tape::kString; }
bool IsBool(const TapeValue& v) { return KindOf(v) == Tape::kTrue || KindOf(v) == Tape::kFalse; }
std::string_view StringOf(const TapeValue& v) { return v.token().text; }
bool BoolOf(const TapeValue& v) { return KindOf(v) == Tape::kTrue; }
NumberKind NumberOf(const TapeValue& v) {
  switch (KindOf(v)) {
    case Tape::kSigned:
      return NumberKind::kSigned;
    case Tape::kUnsigned:
      return NumberKind::kUnsigned;
    case Tape::kFloat:
      return NumberKind::kFloat;
    default:
      return NumberKind::kNone;
  }
}
int64_t SignedOf(const TapeValue& v) { return v.token().num.i; }
uint64_t UnsignedOf(const TapeValue& v) { return v.token().num.u; }
double DoubleOf(const TapeValue& v) {
  switch (KindOf(v)) {
    case Tape::kSigned:
      return static_cast<double>(v.token().num.i);
    case Tape::kUnsigned:
      return static_cast<double>(v.token().num.u);
    default:
      return v.token().num.d;
  }
}
size_t ItemCount(const TapeValue& v) { return v.token().count; }
template <class F>
void ForEachItem(const TapeValue& v, F&& f) {
  uint32_t at = v.at + 1;
  for (size_t i = 0; i < v.token().count; ++i) {
    const TapeValue item{v.tape, at};
    if (!f(i, item)) return;
    at = item.token().next;
  }
}
// As the tree: a key given twice holds its last value.
std::optional<TapeValue> FindMember(const TapeValue& obj, std::string_view key) {
  if ((obj.token().num.keys & Tape::KeyBit(key)) == 0) return std::nullopt;
  std::optional<TapeValue> found;
  uint32_t at = obj.at + 1;
  for (size_t i = 0; i < obj.token().count; ++i) {
    const TapeValue value{obj.tape, at + 1};
    if (obj.tape->At(at).text == key) found = value;
    at = value.token().next;
  }
  if (found && IsNull(*found)) return std::nullopt;
  return found;
}

// The same member, looked for from the cursor on (round to the object's
// first member) when every name of the object is there once: the first
// match is then the only one.
std::optional<TapeValue> FindMember(const TapeValue& obj, std::string_view key, MemberCursor* cursor) {
  const Tape::Token& o = obj.token();
  if ((o.num.keys & Tape::KeyBit(key)) == 0) return std::nullopt;
  if (o.name_repeated) return FindMember(obj, key);
  const uint32_t first = obj.at + 1;
  uint32_t at = cursor->at != 0 ? cursor->at : first;
  uint32_t index = cursor->at != 0 ? cursor->index : 0;
  for (uint32_t n = 0; n < o.count; ++n) {
    if (index == o.count) {
      at = first;
      index = 0;
    }
    const TapeValue value{obj.tape, at + 1};
    const uint32_t next = value.token().next;
    ++index;
    if (obj.tape->At(at).text == key) {
      *cursor = MemberCursor{next, index};
      if (IsNull(value)) return std::nullopt;
      return value;
    }
    at = next;
  }
  return std::nullopt;
}

// ---- Decoding ----------------------------------------------------------------

// The first type error of one decoding pass; later ones are not looked at.
struct DecodeState {
  std::optional<Error> error;
};

std::string JsonKind(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number " + v.dump();
    default:
      return "null";
  }
}

// Where a value sits in the document, as a chain on the decoder's stack: the
// text ("interfaces[2].statistics") is made only for an error, not per key.
struct Path {
  const Path* parent = nullptr;
  std::string_view key;  // empty: an index into the parent list
  size_t index = 0;
};

void AppendPath(std::string& out, const Path* p) {
  if (p == nullptr) return;
  AppendPath(out, p->parent);
  if (!p->key.empty()) {
    if (!out.empty()) out += '.';
    out.append(p->key);
  } else {
    out += '[';
    out += std::to_string(p->index);
    out += ']';
  }
}

std::string PathText(const Path* p) {
  std::string out;
  AppendPath(out, p);
  return out;
}

void TypeError(DecodeState& st, const json& v, const Path* at, std::string_view want) {
  if (st.error) return;
  const std::string path = PathText(at);
  st.error = core::Errorf("json: cannot unmarshal {} into field {} of type {}", JsonKind(v),
                          path.empty() ? "(document)" : path, want);
}

// A tape's document with a type error is decoded again from the tree, which
// words the error: here it only ends the pass.
void TypeError(DecodeState& st, const TapeValue&, const Path*, std::string_view) {
  if (!st.error) st.error = core::Error("type error");
}

// Any JSON value, kept as its JSON text; a tape leaves such a value to the tree.
void RawText(const json& v, std::string& out, DecodeState&) { out = core::ToJson(v); }
void RawText(const TapeValue& v, std::string&, DecodeState& st) { TypeError(st, v, nullptr, "raw"); }

template <class V>
void Decode(const V& v, std::string& out, const Path* path, DecodeState& st) {
  if (IsString(v))
    out = StringOf(v);
  else
    TypeError(st, v, path, "text");
}

template <class V>
void Decode(const V& v, bool& out, const Path* path, DecodeState& st) {
  if (IsBool(v))
    out = BoolOf(v);
  else
    TypeError(st, v, path, "boolean");
}

// Any number whose value is integral and fits 64 bits: the agent's encoder
// writes 14 significant digits, so large counters arrive as 1.8765432109876e+14.
template <class V>
void Decode(const V& v, int64_t& out, const Path* path, DecodeState& st) {
  constexpr double kTwo63 = 9223372036854775808.0;
  const NumberKind kind = NumberOf(v);
  if (kind == NumberKind::kSigned) {
    out = SignedOf(v);
  } else if (kind == NumberKind::kUnsigned &&
             UnsignedOf(v) <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(UnsignedOf(v));
  } else if (kind == NumberKind::kFloat && std::isfinite(DoubleOf(v)) && std::trunc(DoubleOf(v)) == DoubleOf(v) &&
             DoubleOf(v) >= -kTwo63 && DoubleOf(v) < kTwo63) {
    out = static_cast<int64_t>(DoubleOf(v));
  } else {
    TypeError(st, v, path, "integer");
  }
}

template <class V>
void Decode(const V& v, double& out, const Path* path, DecodeState& st) {
  if (NumberOf(v) != NumberKind::kNone && std::isfinite(DoubleOf(v)))
    out = DoubleOf(v);
  else
    TypeError(st, v, path, "real");
}

template <class V, class S>
void Decode(const V& v, S& out, const Path* path, DecodeState& st);
template <class V, class T>
void Decode(const V& v, std::vector<T>& out, const Path* path, DecodeState& st);
template <class V, class T>
void Decode(const V& v, std::optional<T>& out, const Path* path, DecodeState& st);

// Reads the keys of one JSON object into a record, for the Fields tables.
template <class V>
class Reader {
 public:
  Reader(const V& obj, const Path* path, DecodeState& st) : obj_(obj), path_(path), st_(st) {}

  // Reads `key` into `out`; false when the key is missing or null.
  template <class T>
  bool operator()(std::string_view key, T& out, bool /*omit_empty*/ = false) {
    const auto v = FindMember(obj_, key, &cursor_);
    if (!v) return false;
    const Path at{path_, key};
    Decode(*v, out, &at, st_);
    return true;
  }

  // Any JSON value, kept as its JSON text.
  void Raw(std::string_view key, std::string& out) {
    if (const auto v = FindMember(obj_, key, &cursor_)) RawText(*v, out, st_);
  }

  // out = obj[outer][inner] when that holds a value of out's type; anything
  // else there is ignored, these keys being outside the document's schema.
  template <class T>
  void Nested(std::string_view outer, std::string_view inner, T& out) {
    const auto o = FindMember(obj_, outer, &cursor_);
    if (o && IsObject(*o)) DecodeIfTyped(FindMember(*o, inner), out);
  }
  // out = obj[key] when that holds a value of out's type; a key whose type
  // does not decide the document's shape.
  template <class T>
  void Lenient(std::string_view key, T& out) {
    DecodeIfTyped(FindMember(obj_, key, &cursor_), out);
  }

 private:
  template <class Found, class T>
  static void DecodeIfTyped(const Found& v, T& out) {
    if (!v) return;
    DecodeState scratch;
    T value{};
    Decode(*v, value, nullptr, scratch);
    if (!scratch.error) out = value;
  }
  const V& obj_;
  const Path* path_;
  DecodeState& st_;
  MemberCursor cursor_;
};

template <class V, class S>
void Decode(const V& v, S& out, const Path* path, DecodeState& st) {
  if (!IsObject(v)) {
    TypeError(st, v, path, "object");
    return;
  }
  Reader<V> reader(v, path, st);
  Fields(reader, out);
}

// `{}` is the agent's encoding of an empty table, also where a list is meant.
template <class V, class T>
void Decode(const V& v, std::vector<T>& out, const Path* path, DecodeState& st) {
  if (IsEmptyObject(v)) {
    out.clear();
    return;
  }
  if (!IsArray(v)) {
    TypeError(st, v, path, "list");
    return;
  }
  out.clear();
  out.reserve(ItemCount(v));
  ForEachItem(v, [&](size_t i, const V& item_value) {
    T& item = out.emplace_back();
    const Path at{path, {}, i};
    if (!IsNull(item_value)) Decode(item_value, item, &at, st);
    return !st.error;
  });
}

template <class V, class T>
void Decode(const V& v, std::optional<T>& out, const Path* path, DecodeState& st) {
  Decode(v, out.emplace(), path, st);
}

// Decodes a whole document into a fresh record; top-level null leaves it zero.
template <class S, class V>
core::Result<S> DecodeDocument(const V& doc) {
  S record;
  DecodeState st;
  if (!IsNull(doc)) Decode(doc, record, nullptr, st);
  if (st.error) return core::Fail(*st.error);
  return record;
}

// The "type" member of a document, when it is a text.
template <class V>
std::optional<std::string_view> DocumentType(const V& doc) {
  if (!IsObject(doc)) return std::nullopt;
  const auto type = FindMember(doc, "type");
  if (!type || !IsString(*type)) return std::nullopt;
  return StringOf(*type);
}

// ---- Encoding ----------------------------------------------------------------

// A nested record held by value is never omitted.
template <class S>
bool IsEmpty(const S&) {
  return false;
}
bool IsEmpty(const std::string& v) { return v.empty(); }
bool IsEmpty(int64_t v) { return v == 0; }
bool IsEmpty(double v) { return v == 0; }
bool IsEmpty(bool v) { return !v; }
template <class T>
bool IsEmpty(const std::vector<T>& v) {
  return v.empty();
}
template <class T>
bool IsEmpty(const std::optional<T>& v) {
  return !v.has_value();
}

void Encode(core::JsonWriter& w, const std::string& v) { w.String(v); }
void Encode(core::JsonWriter& w, int64_t v) { w.Int(v); }
void Encode(core::JsonWriter& w, double v) { w.Number(v); }
void Encode(core::JsonWriter& w, bool v) { w.Bool(v); }
template <class S>
void Encode(core::JsonWriter& w, const S& v);
template <class T>
void Encode(core::JsonWriter& w, const std::vector<T>& v);
template <class T>
void Encode(core::JsonWriter& w, const std::optional<T>& v);

// Writes a record's keys in table order, the same Fields tables as Reader.
class Writer {
 public:
  explicit Writer(core::JsonWriter& w) : w_(w) {}

  template <class T>
  bool operator()(std::string_view key, const T& v, bool omit_empty = false) {
    if (omit_empty && IsEmpty(v)) return true;
    w_.Key(key);
    Encode(w_, v);
    return true;
  }
  void Raw(std::string_view key, const std::string& encoded) {
    w_.Key(key);
    if (encoded.empty())
      w_.Null();
    else
      w_.Raw(encoded);
  }
  template <class T>
  void Nested(std::string_view, std::string_view, const T&) {}
  template <class T>
  void Lenient(std::string_view, const T&) {}

 private:
  core::JsonWriter& w_;
};

template <class S>
void Encode(core::JsonWriter& w, const S& v) {
  w.BeginObject();
  Writer writer(w);
  // The tables take records by reference to serve reading too; Writer only reads.
  Fields(writer, const_cast<S&>(v));
  w.EndObject();
}

template <class T>
void Encode(core::JsonWriter& w, const std::vector<T>& v) {
  w.BeginArray();
  for (const T& item : v) Encode(w, item);
  w.EndArray();
}

template <class T>
void Encode(core::JsonWriter& w, const std::optional<T>& v) {
  if (v)
    Encode(w, *v);
  else
    w.Null();
}

// ---- Conversion helpers ----------------------------------------------------------

// Cut toward zero, saturating where the value does not fit.
int64_t TruncateToInt(double v) {
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isnan(v)) return 0;
  if (v >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (v < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// The agent's Unix seconds as an RFC 3339 JSON string in the local zone. Seconds
// beyond the clock's range stay the number as sent.
std::string LocalTimeJson(int64_t unix_seconds) {
  constexpr int64_t kLimit = 9'000'000'000;  // inside the nanosecond clock's ±292 years
  if (unix_seconds > kLimit || unix_seconds < -kLimit) return std::to_string(unix_seconds);
  const core::TimePoint t{std::chrono::seconds(unix_seconds)};
  std::string out;
  core::AppendJsonString(out, core::FormatTime(t, core::kRFC3339Nano));
  return out;
}

// total − free − buffered − cached, wrapping rather than overflowing on nonsense.
int64_t UsedMemory(const OpenWrtMemoryInfo& m) {
  return static_cast<int64_t>(static_cast<uint64_t>(m.total) - static_cast<uint64_t>(m.free) -
                              static_cast<uint64_t>(m.buffered) - static_cast<uint64_t>(m.cached));
}

WirelessClient ToWirelessClient(const OpenWrtWiFiClient& c) {
  WirelessClient out;
  out.mac = c.mac;
  out.signal = c.signal;
  out.rx_bytes = c.rx_bytes;
  out.tx_bytes = c.tx_bytes;
  out.rx_rate = c.rx_rate;
  out.tx_rate = c.tx_rate;
  out.auth = c.auth;
  out.authorized = c.authorized;
  // The session engine derives the wireless standard from these.
  out.ht = c.ht;
  out.vht = c.vht;
  out.he = c.he;
  out.wmm = c.wmm;
  out.wds = c.wds;
  out.wps = c.wps;
  return out;
}

WiFiClient ToWiFiClient(const OpenWrtWiFiClient& c) {
  return WiFiClient{c.mac, TruncateToInt(c.signal), c.tx_bytes, c.rx_bytes};
}

}  // namespace

// ---- Field tables (key order is the written order) ----------------------------
// Defined in this namespace so that the templates above find them by argument.

template <class V>
void Fields(V& v, GeneralInfo& s) {
  v("hostname", s.hostname);
  v.Raw("local_time", s.local_time);
  v("uptime", s.uptime);
  v("load_average", s.load_average);
}

template <class V>
void Fields(V& v, CPUInfo& s) {
  v("usage", s.usage);
  v("cores", s.cores);
}

template <class V>
void Fields(V& v, MonitoringMemoryInfo& s) {
  v("total", s.total);
  v("free", s.free);
  v("used", s.used);
  v("usage_percent", s.usage_percent);
}

template <class V>
void Fields(V& v, DiskInfo& s) {
  v("path", s.path);
  v("filesystem", s.filesystem, true);
  v("total", s.total);
  v("free", s.free);
  v("used", s.used);
  v("usage_percent", s.usage_percent);
}

template <class V>
void Fields(V& v, ResourcesInfo& s) {
  v("cpu", s.cpu);
  v("memory", s.memory);
  v("disk", s.disk);
  v("chip_temperature", s.chip_temperature, true);
}

template <class V>
void Fields(V& v, InterfaceStatistics& s) {
  v("rx_bytes", s.rx_bytes);
  v("tx_bytes", s.tx_bytes);
  v("rx_packets", s.rx_packets);
  v("tx_packets", s.tx_packets);
  v("rx_errors", s.rx_errors);
  v("tx_errors", s.tx_errors);
  v("rx_dropped", s.rx_dropped);
  v("tx_dropped", s.tx_dropped);
}

template <class V>
void Fields(V& v, WirelessClient& s) {
  constexpr bool omit = true;
  v("mac", s.mac);
  v("ip", s.ip, omit);
  v("hostname", s.hostname, omit);
  v("ssid", s.ssid, omit);
  v("signal", s.signal);
  v("rssi", s.rssi, omit);
  v("noise", s.noise, omit);
  v("snr", s.snr, omit);
  v("quality", s.quality, omit);
  if (!v("rx_bytes", s.rx_bytes, omit)) v.Nested("bytes", "rx", s.rx_bytes);
  if (!v("tx_bytes", s.tx_bytes, omit)) v.Nested("bytes", "tx", s.tx_bytes);
  v("rx_packets", s.rx_packets, omit);
  v("tx_packets", s.tx_packets, omit);
  v("inactive", s.inactive, omit);
  v("ht", s.ht, omit);
  v("vht", s.vht, omit);
  v("he", s.he, omit);
  v("wmm", s.wmm, omit);
  v("wds", s.wds, omit);
  v("wps", s.wps, omit);
  v("nss", s.nss, omit);
  v("mcs", s.mcs, omit);
  if (!v("rx_rate", s.rx_rate, omit)) v.Nested("rate", "rx", s.rx_rate);
  if (!v("tx_rate", s.tx_rate, omit)) v.Nested("rate", "tx", s.tx_rate);
  v("bandwidth", s.bandwidth, omit);
  v("connected_time", s.connected_time, omit);
  v("wireless_standard", s.wireless_standard, omit);
  v("auth", s.auth, omit);
  v("authorized", s.authorized, omit);
  v("signal_avg", s.signal_avg, omit);
  v("vendor", s.vendor, omit);
}

template <class V>
void Fields(V& v, WirelessInfo& s) {
  v("ssid", s.ssid);
  v("mode", s.mode);
  v("channel", s.channel);
  v("frequency", s.frequency);
  v("tx_power", s.tx_power);
  v("signal", s.signal);
  v("noise", s.noise);
  v("clients", s.clients);
}

template <class V>
void Fields(V& v, InterfaceInfo& s) {
  v("name", s.name);
  v("type", s.type, true);
  v("mac", s.mac, true);
  v("up", s.up, true);
  v("mtu", s.mtu, true);
  v("multicast", s.multicast, true);
  v("statistics", s.statistics, true);
  v("wireless", s.wireless, true);
}

template <class V>
void Fields(V& v, WiFiClient& s) {
  v("mac", s.mac);
  v("signal", s.signal);
  v("tx_bytes", s.tx_bytes);
  v("rx_bytes", s.rx_bytes);
}

template <class V>
void Fields(V& v, WiFiInfo& s) {
  v("clients", s.clients);
  v("signal_strength", s.signal_strength);
  v("noise_level", s.noise_level);
  v("channel", s.channel);
  v("channel_width", s.channel_width);
  v("frequency", s.frequency);
  v("tx_power", s.tx_power);
  v("wifi_clients", s.wifi_clients, true);
}

template <class V>
void Fields(V& v, WirelessPerformanceInfo& s) {
  v("interface", s.interface);
  v("band", s.band);
  v("channel", s.channel);
  v("tx_per", s.tx_per);
  v("rx_per", s.rx_per);
  v("pbur", s.pbur);
  v("rx_resource_drop", s.rx_resource_drop);
  v("tx_success", s.tx_success);
  v("tx_fail", s.tx_fail);
  v("rx_success", s.rx_success);
  v("rx_crc_error", s.rx_crc_error);
  v("current_bw_tx", s.current_bw_tx);
  v("other_bw_tx", s.other_bw_tx);
}

template <class V>
void Fields(V& v, NetJSONMonitoring& s) {
  v("type", s.type);
  v("general", s.general, true);
  v("resources", s.resources, true);
  v("interfaces", s.interfaces, true);
  v("wifi", s.wifi, true);
  v("wireless_performance", s.wireless_performance, true);
}

// Agent form: read only.

template <class V>
void Fields(V& v, OpenWrtGeneralInfo& s) {
  v("local_time", s.local_time);
  v("uptime", s.uptime);
  v("hostname", s.hostname);
}

template <class V>
void Fields(V& v, OpenWrtMemoryInfo& s) {
  v("total", s.total);
  v("free", s.free);
  v("shared", s.shared);
  v("cached", s.cached);
  v("available", s.available);
  v("buffered", s.buffered);
}

template <class V>
void Fields(V& v, OpenWrtDiskInfo& s) {
  v("filesystem", s.filesystem);
  v("mount_point", s.mount_point);
  v("available_bytes", s.available_bytes);
  v("size_bytes", s.size_bytes);
  v("used_bytes", s.used_bytes);
  v("used_percent", s.used_percent);
}

template <class V>
void Fields(V& v, OpenWrtSwapInfo& s) {
  v("total", s.total);
  v("free", s.free);
}

template <class V>
void Fields(V& v, OpenWrtResourcesInfo& s) {
  v("load", s.load);
  v("memory", s.memory);
  v("disk", s.disk);
  v("cpus", s.cpus);
  v("swap", s.swap);
}

template <class V>
void Fields(V& v, OpenWrtInterfaceStatistics& s) {
  Fields(v, static_cast<InterfaceStatistics&>(s));
  v("multicast", s.multicast);
  v("collisions", s.collisions);
  v("rx_length_errors", s.rx_length_errors);
  v("rx_over_errors", s.rx_over_errors);
  v("rx_crc_errors", s.rx_crc_errors);
  v("rx_frame_errors", s.rx_frame_errors);
  v("rx_fifo_errors", s.rx_fifo_errors);
  v("rx_missed_errors", s.rx_missed_errors);
  v("tx_aborted_errors", s.tx_aborted_errors);
  v("tx_carrier_errors", s.tx_carrier_errors);
  v("tx_fifo_errors", s.tx_fifo_errors);
  v("tx_heartbeat_errors", s.tx_heartbeat_errors);
  v("tx_window_errors", s.tx_window_errors);
  v("rx_compressed", s.rx_compressed);
  v("tx_compressed", s.tx_compressed);
}

template <class V>
void Fields(V& v, OpenWrtInterfaceAddress& s) {
  v("family", s.family);
  v("address", s.address);
  v("mask", s.mask);
  v("proto", s.proto);
}

template <class V>
void Fields(V& v, OpenWrtWiFiClient& s) {
  v("mac", s.mac);
  v("signal", s.signal);
  if (!v("rx_rate", s.rx_rate)) v.Nested("rate", "rx", s.rx_rate);
  if (!v("tx_rate", s.tx_rate)) v.Nested("rate", "tx", s.tx_rate);
  if (!v("rx_bytes", s.rx_bytes)) v.Nested("bytes", "rx", s.rx_bytes);
  if (!v("tx_bytes", s.tx_bytes)) v.Nested("bytes", "tx", s.tx_bytes);
  v("auth", s.auth);
  v("authorized", s.authorized);
  v.Lenient("ht", s.ht);
  v.Lenient("vht", s.vht);
  v.Lenient("he", s.he);
  v.Lenient("wmm", s.wmm);
  v.Lenient("wds", s.wds);
  v.Lenient("wps", s.wps);
}

template <class V>
void Fields(V& v, OpenWrtWirelessInfo& s) {
  v("ssid", s.ssid);
  v("mode", s.mode);
  v("channel", s.channel);
  v("frequency", s.frequency);
  v("tx_power", s.tx_power);
  v("signal", s.signal);
  v("noise", s.noise);
  v("clients", s.clients);
}

template <class V>
void Fields(V& v, OpenWrtInterfaceInfo& s) {
  v("name", s.name);
  v("type", s.type);
  v("up", s.up);
  v("mac", s.mac);
  v("mtu", s.mtu);
  v("txqueuelen", s.txqueuelen);
  v("multicast", s.multicast);
  v("speed", s.speed);
  v("link_supported", s.link_supported);
  v("statistics", s.statistics);
  v("addresses", s.addresses);
  v("bridge_members", s.bridge_members);
  v("wireless", s.wireless);
}

template <class V>
void Fields(V& v, OpenWrtNeighborInfo& s) {
  v("ip", s.ip);
  v("mac", s.mac);
  v("interface", s.interface);
  v("state", s.state);
}

template <class V>
void Fields(V& v, OpenWrtWiFiInfo& s) {
  v("ssid", s.ssid);
  v("mode", s.mode);
  v("channel", s.channel);
  v("signal", s.signal);
  v("noise", s.noise);
  v("clients", s.clients);
}

template <class V>
void Fields(V& v, OpenWrtMonitoring& s) {
  v("type", s.type);
  v("general", s.general);
  v("resources", s.resources);
  v("interfaces", s.interfaces);
  v("neighbors", s.neighbors);
  v("wifi", s.wifi);
}

// ---- Entry points --------------------------------------------------------------

namespace {

// The native record of a document read as a tree or a tape.
template <class V>
core::Result<NetJSONMonitoring> DecodeEitherForm(const V& doc) {
  // Only a document typed "DeviceMonitoring" can be the agent form: any other
  // skips that pass.
  if (DocumentType(doc) == "DeviceMonitoring") {
    if (auto agent = DecodeDocument<OpenWrtMonitoring>(doc)) return agent->ToNetJSONMonitoring();
  }
  return DecodeDocument<NetJSONMonitoring>(doc);
}

// Reads the text as a tape when it can, else (and for every error) as a tree.
template <class Decoder>
auto DecodeText(std::string_view data, Decoder decode, bool tape_first = true) -> decltype(decode(json())) {
  std::string storage;
  const std::string_view text = ValidUTF8(data, storage);
  if (tape_first) {
    Tape tape;
    if (tape.Read(text)) {
      if (auto record = decode(TapeValue{&tape, 0})) return record;
    }
  }
  // Real documents nest six levels deep; deeper ones are refused before any
  // walk over them (the raw "local_time" value is re-encoded recursively).
  auto doc = core::ParseJson(text);
  if (!doc) return core::Fail(doc.error());
  return decode(*doc);
}

}  // namespace

core::Result<NetJSONMonitoring> DecodeMonitoringFromTree(std::string_view data) {
  return DecodeText(
      data, [](const auto& doc) { return DecodeEitherForm(doc); }, false);
}

Status OpenWrtMonitoring::UnmarshalJSON(std::string_view data) {
  auto record = DecodeText(data, [](const auto& doc) { return DecodeDocument<OpenWrtMonitoring>(doc); });
  if (!record) return core::Fail(record.error());
  *this = std::move(*record);
  return core::Ok();
}

Status NetJSONMonitoring::UnmarshalJSON(std::string_view data) {
  auto record = DecodeText(data, [](const auto& doc) { return DecodeEitherForm(doc); });
  if (!record) return core::Fail(record.error());
  *this = std::move(*record);
  return core::Ok();
}

std::string NetJSONMonitoring::MarshalJSON() const {
  std::string out;
  core::JsonWriter w(out);
  Encode(w, *this);
  return out;
}

NetJSONMonitoring OpenWrtMonitoring::ToNetJSONMonitoring() const {
  NetJSONMonitoring out;
  out.type = type;

  if (general) {
    GeneralInfo& g = out.general.emplace();
    g.hostname = general->hostname;
    g.uptime = general->uptime;
    g.local_time = LocalTimeJson(general->local_time);
    if (resources && !resources->load.empty()) g.load_average = resources->load;
  }

  if (resources) {
    ResourcesInfo& r = out.resources.emplace();
    r.cpu.cores = resources->cpus;
    if (resources->memory) {
      const OpenWrtMemoryInfo& m = *resources->memory;
      r.memory.total = m.total;
      r.memory.free = m.free;
      r.memory.used = UsedMemory(m);
      // An undefined share (total 0) reads 0 so the record stays encodable.
      r.memory.usage_percent =
          m.total == 0 ? 0 : static_cast<double>(r.memory.used) / static_cast<double>(m.total) * 100;
    }
    for (const OpenWrtDiskInfo& d : resources->disk) {
      r.disk.push_back(DiskInfo{d.mount_point, "", d.size_bytes, d.available_bytes, d.used_bytes, d.used_percent});
    }
  }

  if (interfaces) {
    out.interfaces.reserve(interfaces->size());
    for (const OpenWrtInterfaceInfo& in : *interfaces) {
      InterfaceInfo& i = out.interfaces.emplace_back();
      i.name = in.name;
      i.type = in.type;
      i.mac = in.mac;
      i.up = in.up;
      i.mtu = in.mtu;
      i.multicast = in.multicast;
      InterfaceStatistics& st = i.statistics.emplace();
      if (in.statistics) {
        st = static_cast<const InterfaceStatistics&>(*in.statistics);
      }
      if (in.wireless) {
        const OpenWrtWirelessInfo& w = *in.wireless;
        WirelessInfo& wi = i.wireless.emplace();
        wi.ssid = w.ssid;
        wi.mode = w.mode;
        wi.channel = w.channel;
        wi.frequency = w.frequency;
        wi.tx_power = w.tx_power;
        wi.signal = TruncateToInt(w.signal);
        wi.noise = w.noise;
        wi.clients.reserve(w.clients.size());
        for (const OpenWrtWiFiClient& c : w.clients) wi.clients.push_back(ToWirelessClient(c));
      }
    }
  }

  // The Wi-Fi clients come from the "wifi" list when there is one. Real agents
  // send none and list the stations under each radio interface instead.
  std::vector<WiFiClient> clients;
  bool has_wifi = false;
  if (!wifi.empty()) {
    has_wifi = true;
    for (const OpenWrtWiFiInfo& entry : wifi) {
      for (const OpenWrtWiFiClient& c : entry.clients) clients.push_back(ToWiFiClient(c));
    }
  } else if (interfaces) {
    for (const OpenWrtInterfaceInfo& in : *interfaces) {
      if (!in.wireless) continue;
      has_wifi = true;
      for (const OpenWrtWiFiClient& c : in.wireless->clients) clients.push_back(ToWiFiClient(c));
    }
  }
  if (has_wifi) {
    WiFiInfo& w = out.wifi.emplace();
    w.clients = static_cast<int64_t>(clients.size());
    w.wifi_clients = std::move(clients);
  }
  return out;
}

}  // namespace qelvar::netjson
