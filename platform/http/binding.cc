/*
 * Turns a JSON body or a set of named text values into a record, in two stages that share a vector
 * of Decoded, one entry per field of the binder. BindJSONText parses and passes on to
 * BindJSONValue, which decodes through BinderAccess::Decode; BindValues decodes texts itself. Both
 * paths end in Finish, which runs the setters and checks the rules. A wrong type stops the
 * decoding at once, while rule failures are gathered into one error. Nested objects are bound
 * inside Finish, as their setters call BindJSONValue again, directly or through BindEach, with a
 * longer path.
 */
#include "platform/http/binding.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/core/json_parse.h"
#include "platform/core/json_writer.h"
#include "platform/http/binding_testing.h"
#include "platform/http/headers.h"

namespace qelvar::http {

using core::Error;
using core::Fail;
using core::Ok;
using core::Status;
using nlohmann::json;

// ---- small validators -------------------------------------------------------

size_t CountRunes(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4.
    // Anything else, such as a stray continuation byte, gives 0 and is not ok.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    // A broken sequence moves on by one byte only, so what follows is looked at afresh: the bytes
    // E2 82, cut short of a third, count as 2.
    i += ok ? len : 1;
    ++n;
  }
  return n;
}

bool IsValidUTF8(std::string_view s) { return core::ValidUtf8Prefix(s) == s.size(); }

namespace {

bool IsAtext(unsigned char c) {
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool IsLabelChar(unsigned char c) {
  return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

bool IsEmail(std::string_view s) {
  // The last '@' splits the address, since a quoted local part may hold one itself: in "a@b"@x.org
  // the domain is x.org.
  size_t at = s.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 >= s.size()) return false;
  std::string_view local = s.substr(0, at);
  std::string_view domain = s.substr(at + 1);
  if (local.size() >= 2 && local.front() == '"' && local.back() == '"') {
    for (size_t i = 1; i + 1 < local.size(); ++i) {
      auto c = static_cast<unsigned char>(local[i]);
      if (c < 0x20 || c == 0x7F) return false;
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        return false;
      }
    }
  } else {
    size_t start = 0;
    while (true) {
      size_t dot = local.find('.', start);
      std::string_view atom = local.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      if (atom.empty()) return false;
      for (char c : atom) {
        if (!IsAtext(static_cast<unsigned char>(c))) return false;
      }
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  }
  // One closing dot, as in "x.org.", is dropped so that it does not leave an empty last label; a
  // domain of just "." becomes empty and fails in the loop.
  if (domain.back() == '.') domain.remove_suffix(1);
  int labels = 0;
  size_t start = 0;
  while (true) {
    size_t dot = domain.find('.', start);
    std::string_view label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!IsLabelChar(static_cast<unsigned char>(c))) return false;
    }
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

bool IsIPv4(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  std::string text(s);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return true;
  in6_addr v6{};
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6);
}

FieldRules ParseFieldRules(std::string_view rules) {
  FieldRules r;
  size_t start = 0;
  while (start <= rules.size()) {
    size_t comma = rules.find(',', start);
    std::string_view item =
        rules.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // Set before the continue below, or an empty item would loop forever. size() itself still
    // allows one pass, for the empty item after a trailing comma, so the end is marked by size() +
    // 1.
    start = comma == std::string_view::npos ? rules.size() + 1 : comma + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string_view name = item.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    auto number = [&](std::optional<double>& out) {
      std::string v(value);
      char* end = nullptr;
      double d = std::strtod(v.c_str(), &end);
      // strtod must use up the whole value: "len=6" gives 6, while "len=" and "len=6x" end up in
      // unknown like a misspelt name.
      if (v.empty() || end != v.c_str() + v.size()) {
        r.unknown = std::string(item);
      } else {
        out = d;
      }
    };
    if (name == "required") {
      r.required = true;
    } else if (name == "omitempty") {
      r.omitempty = true;
    } else if (name == "email") {
      r.email = true;
    } else if (name == "ipv4") {
      r.ipv4 = true;
    } else if (name == "len") {
      number(r.len);
    } else if (name == "min") {
      number(r.min);
    } else if (name == "max") {
      number(r.max);
    } else if (name == "oneof") {
      size_t p = 0;
      while (p < value.size()) {
        size_t sp = value.find(' ', p);
        std::string_view word = value.substr(p, sp == std::string_view::npos ? std::string_view::npos : sp - p);
        if (!word.empty()) r.oneof.emplace_back(word);
        p = sp == std::string_view::npos ? value.size() : sp + 1;
      }
    } else if (name == "eqfield") {
      r.eqfield = std::string(value);
    } else {
      r.unknown = std::string(item);
    }
  }
  return r;
}

// ---- ValueMap ---------------------------------------------------------------

namespace {
// Name comparisons of the calling thread's ValueMaps, for the tests that hold
// parsing linear; one increment per comparison, no lock.
thread_local size_t key_comparisons = 0;
}  // namespace

bool ValueMap::KeyEqual::operator()(std::string_view a, std::string_view b) const noexcept {
  ++key_comparisons;
  return a == b;
}

size_t ValueMapKeyComparisons() { return key_comparisons; }

void ValueMap::Add(std::string key, std::string value) {
  ++values_;
  if (auto it = index_.find(std::string_view(key)); it != index_.end()) {
    entries_[it->second].second.push_back(std::move(value));
    return;
  }
  // The key is copied here before the next line moves it away, and entries_.size() is read while
  // it is still the place the new entry will get.
  index_.emplace(key, entries_.size());
  entries_.emplace_back(std::move(key), std::vector<std::string>{std::move(value)});
}

// The pointer leads into entries_, so it holds only until the next Add of a new name, which may
// move the entries.
const std::vector<std::string>* ValueMap::Find(std::string_view key) const {
  auto it = index_.find(key);
  return it == index_.end() ? nullptr : &entries_[it->second].second;
}

// ---- binding ----------------------------------------------------------------

namespace {

using Kind = BinderBase::Kind;

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kString:
      return "string";
    case Kind::kInt:
    case Kind::kUint:
      return "integer";
    case Kind::kDouble:
      return "number";
    case Kind::kBool:
      return "boolean";
    case Kind::kStringList:
      return "list of strings";
    case Kind::kIntList:
      return "list of integers";
    case Kind::kJson:
      return "any";
    case Kind::kObject:
      return "object";
    case Kind::kObjectList:
      return "list of objects";
  }
  return "value";
}

// One field's decoded value, kept at the same index as its FieldSpec. in.json only borrows: it
// points into the caller's JSON or at this entry's own parsed, so an entry must stay where it is
// once that is set.
struct Decoded {
  bool present = false;
  FieldInput in;
  std::optional<json> parsed;  // form values of JSON fields
};

Error TypeError(const json& v, const std::string& name, Kind kind) {
  return core::Errorf("json: cannot unmarshal {} into field \"{}\" of type {}", v.type_name(), name, KindName(kind));
}

// Reads a JSON integer into [min, max]; false when it is not one or out of range.
bool JsonInt(const json& v, int64_t min, uint64_t max, int64_t& i, uint64_t& u) {
  // Tested first because is_number_integer also holds for unsigned numbers, and values above the
  // int64_t range must be read as uint64_t. A float such as 3.0 matches neither test and is
  // refused.
  if (v.is_number_unsigned()) {
    u = v.get<uint64_t>();
    if (u > max) return false;
    i = static_cast<int64_t>(u);
    return true;
  }
  if (v.is_number_integer()) {
    i = v.get<int64_t>();
    // The sign is tested before the cast, as -1 cast to uint64_t would be a huge number. For an
    // int8_t field the bounds are -128 and 127; for unsigned fields min is 0, so negatives fail.
    if (i < min || (i >= 0 && static_cast<uint64_t>(i) > max)) return false;
    u = i < 0 ? 0 : static_cast<uint64_t>(i);
    return true;
  }
  return false;
}

bool ParseInt(std::string_view text, int64_t min, uint64_t max, int64_t& i, uint64_t& u) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  if (text.front() == '-') {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || v < min) return false;
    i = v;
    u = 0;
    return true;
  }
  // Without a minus the text is read as uint64_t, so the upper half of that range is reachable.
  // The end pointer must meet the end of the text, which refuses "12x".
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v > max) return false;
  u = v;
  i = static_cast<int64_t>(v);
  return true;
}

bool ParseBool(std::string_view t, bool& b) {
  if (t == "1" || t == "t" || t == "T" || t == "true" || t == "TRUE" || t == "True") {
    b = true;
    return true;
  }
  if (t == "0" || t == "f" || t == "F" || t == "false" || t == "FALSE" || t == "False") {
    b = false;
    return true;
  }
  return false;
}

bool ParseDouble(std::string_view t, double& d) {
  std::string s(t);
  if (s.empty()) return false;
  char* end = nullptr;
  // strtod reports overflow through errno and never clears it, so an old value would fail a good
  // number. "1e999" is refused by errno, "inf" and "nan" by isfinite.
  errno = 0;
  d = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size() && errno == 0 && std::isfinite(d);
}

}  // namespace

// Kept outside the anonymous namespace: it reads the private field list.
class BinderAccess {
 public:
  static Status Decode(const std::vector<BinderBase::FieldSpec>& fields, const json& obj, const std::string& path,
                       std::vector<Decoded>& out);
};

namespace {

// An exact key wins even when its value is null. Otherwise the first key in the object's own order
// that matches without letter case is taken. The result points into obj.
const json* FindKey(const json& obj, const std::string& key) {
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (EqualFold(i.key(), key)) return &*i;
  }
  return nullptr;
}

Status DecodeJson(const BinderBase::Kind kind, int64_t int_min, uint64_t int_max, const json& v,
                  const std::string& name, FieldInput& in) {
  // Set for every kind, as the setters of JSON and nested fields read the value through it later;
  // the JSON must therefore outlive Finish.
  in.json = &v;
  switch (kind) {
    case Kind::kString:
      if (!v.is_string()) return Fail(TypeError(v, name, kind));
      in.text = v.get<std::string>();
      return Ok();
    case Kind::kInt:
    case Kind::kUint:
      if (!JsonInt(v, int_min, int_max, in.int_value, in.uint_value)) return Fail(TypeError(v, name, kind));
      return Ok();
    case Kind::kDouble:
      if (!v.is_number()) return Fail(TypeError(v, name, kind));
      in.double_value = v.get<double>();
      return Ok();
    case Kind::kBool:
      if (!v.is_boolean()) return Fail(TypeError(v, name, kind));
      in.bool_value = v.get<bool>();
      return Ok();
    case Kind::kStringList:
      if (!v.is_array()) return Fail(TypeError(v, name, kind));
      for (const auto& e : v) {
        if (!e.is_string()) return Fail(TypeError(e, name, kind));
        in.texts.push_back(e.get<std::string>());
      }
      return Ok();
    case Kind::kIntList:
      if (!v.is_array()) return Fail(TypeError(v, name, kind));
      for (const auto& e : v) {
        int64_t i = 0;
        uint64_t u = 0;
        if (!JsonInt(e, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), i, u)) {
          return Fail(TypeError(e, name, kind));
        }
        in.ints.push_back(i);
      }
      return Ok();
    case Kind::kJson:
      return Ok();
    case Kind::kObject:
      if (!v.is_object()) return Fail(TypeError(v, name, kind));
      return Ok();
    case Kind::kObjectList:
      if (!v.is_array()) return Fail(TypeError(v, name, kind));
      return Ok();
  }
  return Ok();
}

bool HasValue(const BinderBase::Kind kind, bool optional, const Decoded& d) {
  if (!d.present) return false;
  // A present optional counts even when empty or zero, so "required" accepts an explicit 0 there
  // but not in a plain integer.
  if (optional) return true;
  switch (kind) {
    case Kind::kString:
      return !d.in.text.empty();
    case Kind::kInt:
      return d.in.int_value != 0;
    case Kind::kUint:
      return d.in.uint_value != 0;
    case Kind::kDouble:
      return d.in.double_value != 0;
    default:
      // For the other kinds being present is enough: false and an empty list satisfy "required".
      return true;
  }
}

// The measure that len, min and max compare; none for kinds they do not apply to.
std::optional<double> Measure(const BinderBase::Kind kind, const Decoded& d) {
  switch (kind) {
    case Kind::kString:
      return static_cast<double>(CountRunes(d.in.text));
    case Kind::kInt:
      return static_cast<double>(d.in.int_value);
    case Kind::kUint:
      return static_cast<double>(d.in.uint_value);
    case Kind::kDouble:
      return d.in.double_value;
    case Kind::kStringList:
      return static_cast<double>(d.in.texts.size());
    case Kind::kIntList:
      return static_cast<double>(d.in.ints.size());
    case Kind::kObjectList:
      // An absent list measures 0, as absent texts and numbers do through their defaults, so min=1
      // fails on it unless omitempty skips the rule.
      return d.present && d.in.json != nullptr ? static_cast<double>(d.in.json->size()) : 0.0;
    default:
      return std::nullopt;
  }
}

std::string TextOf(const BinderBase::Kind kind, const FieldInput& in) {
  switch (kind) {
    case Kind::kInt:
      return std::to_string(in.int_value);
    case Kind::kUint:
      return std::to_string(in.uint_value);
    case Kind::kDouble:
      return fmt::format("{}", in.double_value);
    case Kind::kBool:
      return in.bool_value ? "true" : "false";
    default:
      return in.text;
  }
}

}  // namespace

Status BinderAccess::Decode(const std::vector<BinderBase::FieldSpec>& fields, const json& obj, const std::string& path,
                            std::vector<Decoded>& out) {
  out.assign(fields.size(), Decoded{});
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& f = fields[i];
    const json* v = FindKey(obj, f.key);
    // A null is treated like a missing key: the member keeps its value and "required" fails.
    if (v == nullptr || v->is_null()) continue;
    out[i].present = true;
    // The first wrong type ends the decoding, before any setter of this binder has touched the
    // record.
    if (auto st = DecodeJson(f.kind, f.int_min, f.int_max, *v, path + f.key, out[i].in); !st) return st;
  }
  return Ok();
}

namespace {

// Applies setters and rules once every field is decoded; gathers every rule failure.
template <class Fields>
Status Finish(const Fields& fields, std::vector<Decoded>& dec, void* out, const std::string& path) {
  // Fields is a template parameter because FieldSpec is protected in BinderBase and cannot be
  // named here.
  std::vector<std::string> errors;
  // Setters run before the rules, so the record is already written when a rule fails. Nested
  // binders report through here as well: the field "a" passes the path "a.", and its member "b"
  // shows up as "a.b".
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& f = fields[i];
    const Decoded& d = dec[i];
    if (d.present) {
      if (auto st = f.set(out, d.in, path + f.key + "."); !st) errors.push_back(st.error().What());
    }
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    const auto& f = fields[i];
    const Decoded& d = dec[i];
    const FieldRules& r = f.rules;
    std::string name = path + f.key;
    auto fail = [&](std::string_view tag) {
      errors.push_back(
          fmt::format("Key: '{}' Error:Field validation for '{}' failed on the '{}' tag", name, f.key, tag));
    };
    if (!r.unknown.empty()) {
      fail(r.unknown);
      continue;
    }
    bool has = HasValue(f.kind, f.optional, d);
    if (r.required && !has) {
      fail("required");
      // Stops here so that an empty text under "required,min=6" reports "required" alone and not
      // "min" too.
      continue;
    }
    if (r.omitempty && !has) continue;
    // An absent optional skips its rules even without omitempty, while an absent plain text goes
    // on and is measured as 0 characters.
    if (f.optional && !d.present) continue;
    if (auto m = Measure(f.kind, d)) {
      if (r.len && *m != *r.len) fail("len");
      if (r.min && *m < *r.min) fail("min");
      if (r.max && *m > *r.max) fail("max");
    }
    // Both checks read the text, which is empty for kinds other than kString, so such a field
    // fails them whenever it gets this far.
    if (r.email && !IsEmail(d.in.text)) fail("email");
    if (r.ipv4 && !IsIPv4(d.in.text)) fail("ipv4");
    if (!r.oneof.empty()) {
      std::string text = TextOf(f.kind, d.in);
      bool found = false;
      for (const auto& o : r.oneof) found = found || o == text;
      if (!found) fail("oneof");
    }
    if (!r.eqfield.empty()) {
      // Stays empty when the other key is absent, so an absent or empty text still equals it. The
      // key is looked up among this binder's fields only, without the path.
      std::string other;
      for (size_t k = 0; k < fields.size(); ++k) {
        if (fields[k].key == r.eqfield && dec[k].present) other = TextOf(fields[k].kind, dec[k].in);
      }
      if (TextOf(f.kind, d.in) != other) fail("eqfield");
    }
  }
  if (errors.empty()) return Ok();
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += '\n';
    text += errors[i];
  }
  return Fail(Error(core::kInvalidArgument, std::move(text)));
}

}  // namespace

Status ParseJSONBody(std::string_view body, json& out) {
  size_t first = body.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return Fail(Error(core::kInvalidArgument, "request body is empty"));
  if (!IsValidUTF8(body)) return Fail(Error(core::kInvalidArgument, "request body is not valid UTF-8"));
  auto parsed = core::ParseJson(body);
  if (!parsed) return Fail(Error(core::kInvalidArgument, parsed.error().What()));
  out = std::move(*parsed);
  return Ok();
}

Status BinderBase::BindJSONText(std::string_view body, void* out) const {
  json value;
  if (auto st = ParseJSONBody(body, value); !st) return st;
  if (!value.is_object()) {
    return Fail(
        Error(core::kInvalidArgument, fmt::format("json: cannot unmarshal {} into an object", value.type_name())));
  }
  return BindJSONValue(value, out);
}

Status BinderBase::BindJSONValue(const json& value, void* out, const std::string& path) const {
  if (!value.is_object()) {
    return Fail(Error(core::kInvalidArgument,
                      fmt::format("json: cannot unmarshal {} into field \"{}\" of type object", value.type_name(),
                                  path.empty() ? "" : path.substr(0, path.size() - 1))));
  }
  std::vector<Decoded> dec;
  if (auto st = BinderAccess::Decode(fields_, value, path, dec); !st) {
    return Fail(Error(core::kInvalidArgument, st.error().What()));
  }
  return Finish(fields_, dec, out, path);
}

Status BinderBase::BindEach(const BinderBase& nested, const json& array, const std::function<void*()>& emplace,
                            const std::string& path) {
  // "items." loses its dot here so that the element paths read "items[0].", "items[1]." and so on.
  std::string base = path.empty() ? path : path.substr(0, path.size() - 1);
  std::vector<std::string> errors;
  size_t i = 0;
  for (const auto& e : array) {
    std::string at = fmt::format("{}[{}].", base, i++);
    // The slot is used only in this pass: when emplace grows a vector, as the list setter's does,
    // the next call may move the earlier elements.
    void* slot = emplace();
    if (!e.is_object()) {
      // An element that is no object ends the list at once and drops the errors gathered so far,
      // unlike a failure inside an element.
      return Fail(
          Error(core::kInvalidArgument, fmt::format("json: cannot unmarshal {} into field \"{}\" of type object",
                                                    e.type_name(), at.substr(0, at.size() - 1))));
    }
    if (auto st = nested.BindJSONValue(e, slot, at); !st) errors.push_back(st.error().What());
  }
  if (errors.empty()) return Ok();
  std::string text;
  for (size_t k = 0; k < errors.size(); ++k) text += (k > 0 ? "\n" : "") + errors[k];
  return Fail(Error(core::kInvalidArgument, std::move(text)));
}

Status BinderBase::BindValues(const ValueMap& values, void* out) const {
  // Sized once and never grown, because in.json may point into an entry's own parsed.
  std::vector<Decoded> dec(fields_.size());
  for (size_t i = 0; i < fields_.size(); ++i) {
    const auto& f = fields_[i];
    const std::vector<std::string>* vs = values.Find(f.key);
    if (vs == nullptr || vs->empty()) continue;
    Decoded& d = dec[i];
    // Single values take the first of repeated names, so n=1&n=2 gives 1; the list kinds take them
    // all.
    const std::string& first = vs->front();
    auto bad = [&](std::string_view what) {
      return Fail(
          Error(core::kInvalidArgument, fmt::format("field \"{}\": \"{}\" is not a valid {}", f.key, first, what)));
    };
    switch (f.kind) {
      case Kind::kString:
        d.in.text = first;
        break;
      case Kind::kInt:
      case Kind::kUint:
        // An empty text counts as present with the value 0: a plain integer then fails "required",
        // but an optional one is set to 0.
        if (!first.empty() && !ParseInt(first, f.int_min, f.int_max, d.in.int_value, d.in.uint_value))
          return bad("integer");
        break;
      case Kind::kDouble:
        if (!first.empty() && !ParseDouble(first, d.in.double_value)) return bad("number");
        break;
      case Kind::kBool:
        if (!first.empty() && !ParseBool(first, d.in.bool_value)) return bad("boolean");
        break;
      case Kind::kStringList:
        d.in.texts = *vs;
        break;
      case Kind::kIntList:
        for (const auto& v : *vs) {
          int64_t n = 0;
          uint64_t u = 0;
          // Unlike a single integer, an empty text is refused in a list. The message quotes v,
          // since the bad value need not be the first.
          if (!ParseInt(v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), n, u)) {
            return Fail(
                Error(core::kInvalidArgument, fmt::format("field \"{}\": \"{}\" is not a valid integer", f.key, v)));
          }
          d.in.ints.push_back(n);
        }
        break;
      case Kind::kJson:
        if (auto parsed = core::ParseJson(first)) {
          d.parsed = std::move(*parsed);
        } else {
          return bad("JSON text");
        }
        d.in.json = &*d.parsed;
        break;
      case Kind::kObject:
      case Kind::kObjectList:
        // Skips the line below that sets present, so a nested field stays absent and "required" on
        // it fails.
        continue;  // nested records come only from JSON bodies
    }
    d.present = true;
  }
  return Finish(fields_, dec, out, "");
}

}  // namespace qelvar::http
