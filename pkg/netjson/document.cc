#include "pkg/netjson/document.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iterator>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/core/json_writer.h"

namespace qelvar::netjson {
namespace {

using json = nlohmann::json;

bool CheckValues(const json& value, std::string& path) {
  switch (value.type()) {
    case json::value_t::string:
      return HasUCIBreakingChar(value.get_ref<const std::string&>());
    case json::value_t::object:
      for (const auto& [key, member] : value.items()) {
        size_t mark = path.size();
        if (!path.empty()) path += '.';
        path += key;
        if (CheckValues(member, path)) return true;
        path.resize(mark);
      }
      return false;
    case json::value_t::array:
      for (size_t i = 0; i < value.size(); ++i) {
        size_t mark = path.size();
        path += '[' + std::to_string(i) + ']';
        if (CheckValues(value[i], path)) return true;
        path.resize(mark);
      }
      return false;
    default:
      return false;
  }
}

// Builds the parsed value from parser events: every number as a double, and
// nesting bounded by kMaxDocumentDepth. Called by nlohmann's parser, which
// stops at the first event that returns false.
template <typename Json>
class DocumentBuilder {
 public:
  using string_t = typename Json::string_t;
  using binary_t = typename Json::binary_t;

  explicit DocumentBuilder(Json& root) : root_(root) {}

  bool null() { return Add(nullptr); }
  bool boolean(bool v) { return Add(v); }
  bool number_integer(typename Json::number_integer_t v) { return Add(static_cast<double>(v)); }
  bool number_unsigned(typename Json::number_unsigned_t v) { return Add(static_cast<double>(v)); }
  bool number_float(double v, const string_t&) { return Add(v); }
  bool string(string_t& v) { return Add(std::move(v)); }
  bool binary(binary_t& v) { return Add(Json::binary(std::move(v))); }
  bool start_object(std::size_t) { return Open(Json::object()); }
  bool key(string_t& k) {
    member_ = &(*stack_.back())[std::move(k)];
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return Open(Json::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    error_ = ex.what();
    return false;
  }

  const std::optional<std::string>& Error() const { return error_; }

 private:
  template <typename V>
  Json* Place(V&& v) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      top.emplace_back(std::forward<V>(v));
      return &top.back();
    }
    *member_ = Json(std::forward<V>(v));
    return member_;
  }
  template <typename V>
  bool Add(V&& v) {
    Place(std::forward<V>(v));
    return true;
  }
  bool Open(Json container) {
    if (stack_.size() >= static_cast<size_t>(kMaxDocumentDepth)) {
      error_ = fmt::format("nesting deeper than {} levels", kMaxDocumentDepth);
      return false;
    }
    stack_.push_back(Place(std::move(container)));
    return true;
  }

  Json& root_;
  std::vector<Json*> stack_;  // open containers, innermost last
  Json* member_ = nullptr;    // the member the next value of an object fills
  std::optional<std::string> error_;
};

// The ASCII bytes that stand for themselves in a JSON text and that
// core::AppendJsonString writes as they are.
constexpr std::array<bool, 256> kPlainByte = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return plain;
}();

// The lexical half of the direct reader below, shared with the direct writer
// so that both read exactly the same texts and decode them the same way.
// Every member fails (returns false) on text it does not fully understand.
class TextLexer {
 protected:
  explicit TextLexer(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  void SkipBlanks() {
    const char* from = p_;
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
    blanks_ = blanks_ || p_ != from;
  }

  bool Literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  static bool Continuation(unsigned char c, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return c >= low && c <= high;
  }

  // The length of the well-formed UTF-8 sequence at `at` (lead byte >= 0x80), or 0.
  size_t Utf8Length(const char* at) const {
    const auto* u = reinterpret_cast<const unsigned char*>(at);
    const size_t left = static_cast<size_t>(end_ - at);
    const unsigned char c = u[0];
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && Continuation(u[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (left < 3) return 0;
      const unsigned char low = c == 0xE0 ? 0xA0 : 0x80;
      const unsigned char high = c == 0xED ? 0x9F : 0xBF;
      return Continuation(u[1], low, high) && Continuation(u[2]) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (left < 4) return 0;
      const unsigned char low = c == 0xF0 ? 0x90 : 0x80;
      const unsigned char high = c == 0xF4 ? 0x8F : 0xBF;
      return Continuation(u[1], low, high) && Continuation(u[2]) && Continuation(u[3]) ? 4 : 0;
    }
    return 0;
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool Escape(std::string& out) {
    if (++p_ == end_) return false;
    const char c = *p_++;
    switch (c) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    if (end_ - p_ < 4) return false;
    unsigned code = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = Hex(*p_++);
      if (h < 0) return false;
      code = code << 4 | static_cast<unsigned>(h);
    }
    if (code >= 0xD800 && code <= 0xDFFF) return false;  // pairs are the event parser's
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | code >> 6));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | code >> 12));
      out.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
    return true;
  }

  // Appends the decoded text of the string token at p_ to `out`.
  bool String(std::string& out) {
    ++p_;  // the opening quote
    const char* run = p_;
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c == '\\') {
        out.append(run, p_);
        if (!Escape(out)) return false;
        run = p_;
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        ++p_;
      } else {
        const size_t n = Utf8Length(p_);
        if (n == 0) return false;
        p_ += n;
      }
    }
    return false;
  }

  // The string token at p_ as it stands between its quotes, when that is its
  // decoded text and core::AppendJsonString writes the text back unchanged:
  // no escape, none of < > &, no U+2028 or U+2029. Then p_ moves past the
  // token; otherwise p_ stays and nullopt is returned.
  std::optional<std::string_view> PlainString() {
    const char* q = p_ + 1;
    while (q < end_) {
      const auto c = static_cast<unsigned char>(*q);
      if (kPlainByte[c]) {
        ++q;
        continue;
      }
      if (c == '"') {
        std::string_view text(p_ + 1, static_cast<size_t>(q - p_ - 1));
        p_ = q + 1;
        return text;
      }
      if (c < 0x80) return std::nullopt;
      const size_t n = Utf8Length(q);
      if (n == 0) return std::nullopt;
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(q[1]) == 0x80 &&
          (static_cast<unsigned char>(q[2]) & 0xFE) == 0xA8) {
        return std::nullopt;
      }
      q += n;
    }
    return std::nullopt;
  }

  // Past the opening bracket of a container at `depth` and the blanks after
  // it; `empty` when `close` follows at once (consumed). False when too deep.
  bool Enter(int depth, char close, bool& empty) {
    if (depth >= kMaxDocumentDepth) return false;
    ++p_;
    SkipBlanks();
    empty = p_ < end_ && *p_ == close;
    if (empty) ++p_;
    return true;
  }

  // What follows an element of a container that ends with `close`, blanks
  // skipped: the end (consumed), a comma (consumed) or anything else.
  enum class Next { kEnd, kMore, kBad };
  Next AfterElement(char close) {
    SkipBlanks();
    if (p_ == end_) return Next::kBad;
    if (*p_ == close) {
      ++p_;
      return Next::kEnd;
    }
    return *p_++ == ',' ? Next::kMore : Next::kBad;
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  bool Number(double& out) {
    const char* start = p_;
    if (p_ < end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !Digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && Digit(*p_)) ++p_;
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      if (++p_ == end_ || !Digit(*p_)) return false;
      while (p_ < end_ && Digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      if (++p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !Digit(*p_)) return false;
      while (p_ < end_ && Digit(*p_)) ++p_;
    }
    // Integers go through their integer value, as the event parser takes
    // them ("-0" is 0); ones beyond 64 bits are read as doubles there too.
    if (integer) {
      if (*start == '-') {
        int64_t v = 0;
        if (auto r = std::from_chars(start, p_, v); r.ec == std::errc() && r.ptr == p_) {
          out = static_cast<double>(v);
          return true;
        }
      } else {
        uint64_t v = 0;
        if (auto r = std::from_chars(start, p_, v); r.ec == std::errc() && r.ptr == p_) {
          out = static_cast<double>(v);
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(start, p_, d);
    if (r.ec != std::errc() || r.ptr != p_ || !std::isfinite(d)) return false;
    out = d;
    return true;
  }

  // Whether core::AppendJsonNumber writes `d` as `token`. An integer of at
  // most 15 digits without a leading zero is exact in a double, and its
  // shortest round-trip digits are its own.
  static bool WrittenAsIs(std::string_view token, double d) {
    std::string_view digits = token;
    if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    const bool plain_integer = !digits.empty() && digits.size() <= 15 &&
                               digits.find_first_not_of("0123456789") == std::string_view::npos &&
                               (digits.front() != '0' || token == "0");
    return plain_integer || core::JsonNumber(d) == token;
  }

  const char* p_;
  const char* end_;
  bool blanks_ = false;  // whether SkipBlanks ever skipped any
};

// A direct reader for the well-formed documents that make up nearly every
// parse (stored templates, rendered configurations), about twice as fast as
// the event parser below. It builds the same value the event parser builds
// (numbers as doubles, integers through their integer value, the last of two
// equal keys kept) and gives up on anything it does not fully understand:
// every malformed text, a byte-order mark, surrogate escapes, numbers out of
// range, nesting at the limit. The caller then runs the event parser, which
// decides and words the outcome; so this reader only ever accepts text that
// the event parser accepts, with the same value.
template <typename Json>
class DirectReader : TextLexer {
 public:
  // `track_canonical` asks for Canonical(); the checks cost a little, so
  // only callers that use the answer pay for them. With `reuse`, Read keeps
  // the storage of what `out` holds where the text's value has the same
  // shape there (objects with the same keys, arrays, texts): the value read
  // is the same, with fewer allocations when like documents are read in turn.
  DirectReader(std::string_view text, bool track_canonical, bool reuse = false)
      : TextLexer(text), canonical_(track_canonical), reuse_(reuse) {}

  bool Read(Json& out) {
    SkipBlanks();
    if (!Value(out, 0)) return false;
    SkipBlanks();
    return p_ == end_;
  }

  // After a successful Read: whether the text is exactly what core::ToJson
  // writes for the value read. Each part that the writer would write
  // otherwise clears it: blanks, a key not above the one before it, a text
  // or a number in another form.
  bool Canonical() const { return canonical_ && !blanks_; }

 private:
  using string_t = typename Json::string_t;
  using array_t = typename Json::array_t;
  static_assert(std::is_same_v<string_t, std::string>);

  bool Value(Json& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return Object(out, depth + 1);
      case '[':
        return Array(out, depth + 1);
      case '"': {
        if (reuse_ && out.is_string()) {
          auto& s = out.template get_ref<string_t&>();
          s.clear();
          return ReadString(s);
        }
        string_t s;
        if (!ReadString(s)) return false;
        out = std::move(s);
        return true;
      }
      case 't':
        if (!Literal("true")) return false;
        out = true;
        return true;
      case 'f':
        if (!Literal("false")) return false;
        out = false;
        return true;
      case 'n':
        if (!Literal("null")) return false;
        out = nullptr;
        return true;
      default: {
        const char* token = p_;
        double d = 0;
        if (!Number(d)) return false;
        if (Tracking()) canonical_ = WrittenAsIs(std::string_view(token, static_cast<size_t>(p_ - token)), d);
        out = d;
        return true;
      }
    }
  }

  // Still telling whether the text is the writer's form (once it is known not
  // to be, the checks stop).
  bool Tracking() const { return canonical_ && !blanks_; }

  bool ReadString(string_t& out) {
    if (!Tracking()) return String(out);
    if (auto plain = PlainString()) {
      out.assign(*plain);
      return true;
    }
    const char* token = p_;
    if (!String(out)) return false;
    std::string written;
    core::AppendJsonString(written, out);
    canonical_ = written == std::string_view(token, static_cast<size_t>(p_ - token));
    return true;
  }

  bool Object(Json& out, int depth) {
    if constexpr (kCanReuse) {
      if (reuse_ && out.is_object()) return ObjectInPlace(out.template get_ref<typename Json::object_t&>(), depth);
    }
    bool empty = false;
    if (!Enter(depth, '}', empty)) return false;
    out = Json::object();
    if (empty) return true;
    while (true) {
      SkipBlanks();
      if (p_ == end_ || *p_ != '"') return false;
      string_t key;
      if (!ReadString(key)) return false;
      SkipBlanks();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      SkipBlanks();
      Json& member = Member(out, std::move(key));
      member = nullptr;  // a repeated key starts again, as the last one counts
      if (!Value(member, depth)) return false;
      if (const Next next = AfterElement('}'); next != Next::kMore) return next == Next::kEnd;
    }
  }

  // The member `key` of object `out`, made when missing. Keys mostly come in
  // byte order (stored and written documents are sorted), so a sorted map is
  // first tried at its end; the ordered one appends anyway.
  Json& Member(Json& out, string_t&& key) {
    auto& members = out.template get_ref<typename Json::object_t&>();
    if constexpr (requires { members.emplace_hint(members.end(), std::move(key), nullptr); }) {
      if (Tracking() && !members.empty() && !(std::prev(members.end())->first < key)) canonical_ = false;
      return members.emplace_hint(members.end(), std::move(key), nullptr)->second;
    } else {
      return members[std::move(key)];
    }
  }

  // The object's members read into an object that holds members already:
  // members under the keys read keep their storage (their values are read
  // into them in turn), the others go. Every member made or kept so far sits
  // before `next`, the first of the old members not yet reached.
  template <typename Members>
  bool ObjectInPlace(Members& members, int depth) {
    bool empty = false;
    if (!Enter(depth, '}', empty)) return false;
    if (empty) {
      members.clear();
      return true;
    }
    auto next = members.begin();
    const string_t* previous = nullptr;
    while (true) {
      SkipBlanks();
      if (p_ == end_ || *p_ != '"') return false;
      key_.clear();
      if (!ReadString(key_)) return false;
      if (Tracking() && previous != nullptr && !(*previous < key_)) canonical_ = false;
      while (next != members.end() && next->first < key_) next = members.erase(next);
      typename Members::iterator member;
      if (next != members.end() && next->first == key_) {
        member = next++;
      } else {
        // Placed before `next`; a key read before (repeated, or out of
        // order) is found where it is, and read again, as the last one counts.
        member = members.emplace_hint(next, key_, nullptr);
      }
      previous = &member->first;
      SkipBlanks();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      SkipBlanks();
      if (!Value(member->second, depth)) return false;
      if (const Next after = AfterElement('}'); after != Next::kMore) {
        members.erase(next, members.end());
        return after == Next::kEnd;
      }
    }
  }

  bool Array(Json& out, int depth) {
    if constexpr (kCanReuse) {
      if (reuse_ && out.is_array()) return ArrayInPlace(out.template get_ref<array_t&>(), depth);
    }
    bool empty = false;
    if (!Enter(depth, ']', empty)) return false;
    out = Json::array();
    if (empty) return true;
    auto& elements = out.template get_ref<array_t&>();
    while (true) {
      SkipBlanks();
      elements.emplace_back();
      if (!Value(elements.back(), depth)) return false;
      if (const Next next = AfterElement(']'); next != Next::kMore) return next == Next::kEnd;
    }
  }

  // The elements read into an array that holds elements already, the n-th
  // into the n-th; those past the last one read go.
  bool ArrayInPlace(array_t& elements, int depth) {
    bool empty = false;
    if (!Enter(depth, ']', empty)) return false;
    size_t count = 0;
    if (!empty) {
      while (true) {
        SkipBlanks();
        if (count == elements.size()) elements.emplace_back();
        if (!Value(elements[count++], depth)) return false;
        if (const Next next = AfterElement(']'); next != Next::kMore) {
          if (next != Next::kEnd) return false;
          break;
        }
      }
    }
    elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(count), elements.end());
    return true;
  }

  // In-place reading needs the sorted map, whose members are found by key.
  static constexpr bool kCanReuse = std::is_same_v<typename Json::object_t, json::object_t>;

  bool canonical_;
  bool reuse_;
  string_t key_;  // in-place reading: the key being read
};

// The direct reader's twin that writes instead of building: it hands what it
// reads to a core::JsonWriter in the order in which JsonWriter::Value walks
// the value the direct reader builds, so the two give the same text. That
// holds while every object's keys come in strictly rising byte order (a
// parsed object iterates so, once per key); other text is given up on, as is
// everything the direct reader gives up on. Nesting stays below the writer's
// own cut-off, since the lexer's limit is the reader's.
//
// With `copy` in place of a writer, it writes nothing but puts the text into
// `copy` as it stands, with the written form of each token in place of the
// token where the two differ (an edited text, an escape written otherwise, a
// number in another form). That is the writer's text as long as there are no
// blanks, which make it give up.
class DirectWriter : TextLexer {
 public:
  //
  // With `holes` as well (copy mode only), a text for which the edit's
  // may_change holds is left out of `copy` and put into `holes` decoded,
  // with the place in `copy` where its edited and written form goes.
  DirectWriter(std::string_view text, core::JsonWriter* w, std::string* copy, const TextEdit& edit,
               std::vector<std::pair<size_t, std::string>>* holes = nullptr)
      : TextLexer(text), w_(w), copy_(copy), copied_(text.data()), edit_(edit), holes_(holes) {}

  bool Write() {
    SkipBlanks();
    if (!Value(0)) return false;
    SkipBlanks();
    if (p_ != end_) return false;
    if (copy_ != nullptr) {
      if (blanks_) return false;
      copy_->append(copied_, end_);
    }
    return true;
  }

 private:
  bool Value(int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return Object(depth + 1);
      case '[':
        return Array(depth + 1);
      case '"': {
        // Most texts are copied as they stand, quotes included.
        const char* token = p_;
        if (auto plain = PlainString(); plain && !(edit_.apply && edit_.may_change(*plain))) {
          if (w_ != nullptr) w_->Raw(std::string_view(token, static_cast<size_t>(p_ - token)));
          return true;
        }
        p_ = token;
        text_.clear();
        if (!String(text_)) return false;
        if (holes_ != nullptr && edit_.may_change(text_)) {
          Replace(token, {});
          holes_->emplace_back(copy_->size(), text_);
          return true;
        }
        if (edit_.apply) edit_.apply(text_);
        if (w_ != nullptr) {
          w_->String(text_);
        } else {
          written_.clear();
          core::AppendJsonString(written_, text_);
          Replace(token, written_);
        }
        return true;
      }
      case 't':
        if (!Literal("true")) return false;
        if (w_ != nullptr) w_->Bool(true);
        return true;
      case 'f':
        if (!Literal("false")) return false;
        if (w_ != nullptr) w_->Bool(false);
        return true;
      case 'n':
        if (!Literal("null")) return false;
        if (w_ != nullptr) w_->Null();
        return true;
      default: {
        const char* token = p_;
        double d = 0;
        if (!Number(d)) return false;
        if (w_ != nullptr) {
          w_->Number(d);
        } else if (!WrittenAsIs(std::string_view(token, static_cast<size_t>(p_ - token)), d)) {
          Replace(token, core::JsonNumber(d));
        }
        return true;
      }
    }
  }

  bool Object(int depth) {
    bool empty = false;
    if (!Enter(depth, '}', empty)) return false;
    if (w_ != nullptr) w_->BeginObject();
    if (empty) {
      if (w_ != nullptr) w_->EndObject();
      return true;
    }
    // A plain key is read in place and copied as it stands, quotes
    // included; any other is decoded into a buffer and written anew.
    std::string previous_buffer, key_buffer;
    std::string_view previous;
    for (bool first = true;; first = false) {
      SkipBlanks();
      if (p_ == end_ || *p_ != '"') return false;
      const char* token = p_;
      const std::optional<std::string_view> plain = PlainString();
      std::string_view key;
      if (plain) {
        key = *plain;
      } else {
        key_buffer.clear();
        if (!String(key_buffer)) return false;
        key = key_buffer;
      }
      if (!first && !(previous < key)) return false;
      if (w_ == nullptr) {
        if (!plain) {
          written_.clear();
          core::AppendJsonString(written_, key);
          Replace(token, written_);
        }
      } else if (plain) {
        w_->RawKey(std::string_view(token, static_cast<size_t>(p_ - token)));
      } else {
        w_->Key(key);
      }
      if (key.data() == key_buffer.data()) {
        previous_buffer.swap(key_buffer);
        key = previous_buffer;
      }
      previous = key;
      SkipBlanks();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      SkipBlanks();
      if (!Value(depth)) return false;
      if (const Next next = AfterElement('}'); next != Next::kMore) {
        if (w_ != nullptr) w_->EndObject();
        return next == Next::kEnd;
      }
    }
  }

  bool Array(int depth) {
    bool empty = false;
    if (!Enter(depth, ']', empty)) return false;
    if (w_ != nullptr) w_->BeginArray();
    if (empty) {
      if (w_ != nullptr) w_->EndArray();
      return true;
    }
    while (true) {
      SkipBlanks();
      if (!Value(depth)) return false;
      if (const Next next = AfterElement(']'); next != Next::kMore) {
        if (w_ != nullptr) w_->EndArray();
        return next == Next::kEnd;
      }
    }
  }

  // Copy mode: the text up to the token at `token` (which ends at p_) goes
  // out as it stands, then `written` in place of the token.
  void Replace(const char* token, std::string_view written) {
    copy_->append(copied_, token);
    copy_->append(written);
    copied_ = p_;
  }

  core::JsonWriter* w_;  // null in copy mode
  std::string* copy_;    // the output in copy mode
  const char* copied_;   // copy mode: the text before this is in copy_
  const TextEdit& edit_;
  std::string text_;                                    // the text value being written
  std::string written_;                                 // copy mode: a token's written form
  std::vector<std::pair<size_t, std::string>>* holes_;  // copy mode: the texts left to fill in, or null
};

// Reads `text` into `root`, reusing what `root` holds with `reuse` (else
// `root` is null on entry); `root` is null again after a failure.
template <typename Json>
core::Status ParseInto(std::string_view text, Json& root, bool* canonical, bool reuse) {
  if (canonical) *canonical = false;
  try {
    DirectReader<Json> reader(text, canonical != nullptr, reuse);
    if (reader.Read(root)) {
      if (canonical) *canonical = reader.Canonical();
      return core::Ok();
    }
  } catch (const std::exception&) {
    // the event parser below gives the outcome
  }
  root = Json();
  DocumentBuilder<Json> builder(root);
  try {
    bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    if (builder.Error()) {
      root = Json();
      return core::Fail(*builder.Error());
    }
    if (!ok) {
      root = Json();
      return core::Fail("failed to parse JSON");
    }
  } catch (const std::exception& e) {
    root = Json();
    return core::Fail(e.what());
  }
  return core::Ok();
}

template <typename Json>
core::Result<Json> Parse(std::string_view text, bool* canonical = nullptr) {
  Json root;
  if (auto st = ParseInto(text, root, canonical, false); !st) return core::Fail(st.error());
  return root;
}

}  // namespace

core::Result<json> ParseDocument(std::string_view text) { return Parse<json>(text); }

core::Result<json> ParseDocument(std::string_view text, bool& canonical) { return Parse<json>(text, &canonical); }

core::Status ParseDocumentInto(std::string_view text, json& document, bool& canonical) {
  return ParseInto(text, document, &canonical, true);
}

std::optional<std::string> RewriteDocument(std::string_view text, int indent, const TextEdit& edit) {
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  try {
    // Compact text without blanks (as templates are stored) is copied, with
    // only the tokens whose written form differs written anew.
    if (indent == 0) {
      if (DirectWriter(text, nullptr, &out, edit).Write()) return out;
      out.clear();
    }
    core::JsonWriter w(out, indent, indent > 0 ? ": " : ":");
    if (DirectWriter(text, &w, nullptr, edit).Write()) return out;
  } catch (const std::exception&) {
    // the caller's parse gives the outcome
  }
  return std::nullopt;
}

std::optional<PreparedRewrite> PreparedRewrite::Prepare(std::string_view text,
                                                        const std::function<bool(std::string_view)>& may_change) {
  PreparedRewrite prepared;
  prepared.copy_.reserve(text.size());
  try {
    // The edit's `apply` is left for Fill: here it is one that changes
    // nothing, which is what may_change promises for the texts it passes.
    const TextEdit edit{may_change, [](std::string&) {}};
    if (DirectWriter(text, nullptr, &prepared.copy_, edit, &prepared.holes_).Write()) return prepared;
  } catch (const std::exception&) {
    // left to RewriteDocument
  }
  return std::nullopt;
}

std::string PreparedRewrite::Fill(const std::function<void(std::string&)>& apply) const {
  std::string out;
  out.reserve(copy_.size() + copy_.size() / 2);
  std::string text;
  size_t from = 0;
  for (const auto& [at, decoded] : holes_) {
    out.append(copy_, from, at - from);
    text = decoded;
    if (apply) apply(text);
    core::AppendJsonString(out, text);
    from = at;
  }
  out.append(copy_, from);
  return out;
}

core::Result<nlohmann::ordered_json> ParseOrderedDocument(std::string_view text) {
  return Parse<nlohmann::ordered_json>(text);
}

void AppendValue(std::string& out, const json& value, NumberForm form) {
  switch (value.type()) {
    case json::value_t::string:
      out += value.get_ref<const std::string&>();
      return;
    case json::value_t::number_integer:
      if (form == NumberForm::kTypedIntegers) {
        out += std::to_string(value.get<int64_t>());
      } else {
        core::AppendV(out, value.get<double>());
      }
      return;
    case json::value_t::number_unsigned:
      if (form == NumberForm::kTypedIntegers) {
        out += std::to_string(value.get<uint64_t>());
      } else {
        core::AppendV(out, value.get<double>());
      }
      return;
    case json::value_t::number_float:
      core::AppendV(out, value.get<double>());
      return;
    case json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ' ';
        first = false;
        AppendValue(out, element, form);
      }
      out += ']';
      return;
    }
    case json::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        AppendValue(out, member, form);
      }
      out += ']';
      return;
    }
    default:  // null, and the binary and discarded kinds no parse produces
      out += "<nil>";
      return;
  }
}

std::string FormatValue(const json& value, NumberForm form) {
  std::string out;
  AppendValue(out, value, form);
  return out;
}

void ReleaseDocument(json& document) {
  if (document.is_object()) {
    auto& members = document.get_ref<json::object_t&>();
    for (auto& member : members) {
      if (member.second.is_structured()) ReleaseDocument(member.second);
    }
    members.clear();
  } else if (document.is_array()) {
    auto& elements = document.get_ref<json::array_t&>();
    for (json& element : elements) {
      if (element.is_structured()) ReleaseDocument(element);
    }
    elements.clear();
  }
  document = nullptr;
}

bool HasUCIBreakingChar(std::string_view text) {
  // A plain loop: find_first_of runs a search of the three bytes per byte.
  for (const char c : text) {
    if (c == '\0' || c == '\r' || c == '\n') return true;
  }
  return false;
}

std::optional<std::string> CheckUCIValues(const json& document) {
  std::string path;
  if (document.is_object()) {
    for (const auto& [key, member] : document.items()) {
      if (key == "files") continue;
      path = key;
      if (CheckValues(member, path)) return path;
    }
    return std::nullopt;
  }
  if (CheckValues(document, path)) return path;
  return std::nullopt;
}

}  // namespace qelvar::netjson
