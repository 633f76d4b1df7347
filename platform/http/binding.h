// Request binding: decodes a JSON body, a form or a query string into a
// record and checks its field rules before any service sees it.
//
// A Binder<T> lists the record's fields once, each with its key and its rules
// written as in a struct tag:
//   auto binder = http::Binder<ResetPasswordRequest>()
//       .Field("email", &ResetPasswordRequest::email, "required,email")
//       .Field("reset_code", &ResetPasswordRequest::reset_code, "required,len=6")
//       .Field("new_password", &ResetPasswordRequest::new_password, "required,min=6");
//   ResetPasswordRequest req;
//   if (auto st = c.ShouldBindJSON(req, binder); !st) { c.JSON(400, {{"error", st.error().What()}}); return; }
//
// Rules: required, omitempty, email, ipv4, len=N, min=N, max=N (characters of a
// text, the value of a number, the entries of a list), oneof=a b c, eqfield=key.
// "required" means present and not null; a text must also be non-empty and a
// number non-zero. JSON keys match exactly, else ignoring letter case; unknown
// keys are ignored; a key of the wrong JSON type fails the binding. A binder is
// immutable once built and may be shared between threads.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/core/result.h"

namespace qelvar::http {

struct FieldRules {
  bool required = false;
  bool omitempty = false;
  bool email = false;
  bool ipv4 = false;
  std::optional<double> len;
  std::optional<double> min;
  std::optional<double> max;
  std::vector<std::string> oneof;
  std::string eqfield;
  // A rule this binder does not know; binding then always fails, so a typo
  // shows at the first request instead of silently accepting everything.
  std::string unknown;
};

FieldRules ParseFieldRules(std::string_view rules);

// The e-mail form the binding accepts: dot-separated atoms, "@", a domain of at
// least two labels.
bool IsEmail(std::string_view s);
// A dotted-quad IPv4 address, or an IPv4-mapped IPv6 form ("::ffff:10.0.0.1").
bool IsIPv4(std::string_view s);
// Unicode code points of UTF-8 text; each invalid byte counts as one.
size_t CountRunes(std::string_view s);
bool IsValidUTF8(std::string_view s);

// Parses a JSON request body: an empty body, invalid UTF-8 and invalid JSON
// are errors (of kind kInvalidArgument) with a clear text.
core::Status ParseJSONBody(std::string_view body, nlohmann::json& out);

// Text values by name, in first-seen order of the names (query strings, forms).
// Add and Find cost the same whatever the number of names (a hash index), so
// parsing outside input stays linear in its length.
class ValueMap {
 public:
  void Add(std::string key, std::string value);
  // All values of `key`; nullptr when the key is absent.
  const std::vector<std::string>* Find(std::string_view key) const;
  const std::vector<std::pair<std::string, std::vector<std::string>>>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }
  // Values added, over all names.
  size_t Size() const { return values_; }

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  struct KeyEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept;
  };

  std::vector<std::pair<std::string, std::vector<std::string>>> entries_;
  std::unordered_map<std::string, size_t, KeyHash, KeyEqual> index_;  // name -> its place in entries_
  size_t values_ = 0;
};

// What the binder decoded for one field, handed to the member setter.
struct FieldInput {
  std::string text;
  int64_t int_value = 0;
  uint64_t uint_value = 0;
  double double_value = 0;
  bool bool_value = false;
  std::vector<std::string> texts;
  std::vector<int64_t> ints;
  const nlohmann::json* json = nullptr;
};

class BinderBase {
 public:
  enum class Kind { kString, kInt, kUint, kDouble, kBool, kStringList, kIntList, kJson, kObject, kObjectList };

  // Checks UTF-8, parses and binds. An empty body is an error.
  core::Status BindJSONText(std::string_view body, void* out) const;
  // `value` must be a JSON object; `path` prefixes the keys in error texts.
  core::Status BindJSONValue(const nlohmann::json& value, void* out, const std::string& path = {}) const;
  core::Status BindValues(const ValueMap& values, void* out) const;

 protected:
  friend class BinderAccess;
  using Setter = std::function<core::Status(void* obj, const FieldInput& in, const std::string& path)>;
  struct FieldSpec {
    std::string key;
    Kind kind;
    bool optional = false;  // a std::optional member: set only when present
    FieldRules rules;
    int64_t int_min = 0;
    uint64_t int_max = 0;
    Setter set;
    std::shared_ptr<const BinderBase> nested;
  };

  void AddField(FieldSpec spec) { fields_.push_back(std::move(spec)); }
  // Binds each element of the JSON array `array` into the object `emplace` adds.
  static core::Status BindEach(const BinderBase& nested, const nlohmann::json& array,
                               const std::function<void*()>& emplace, const std::string& path);

 private:
  std::vector<FieldSpec> fields_;
};

template <class T>
class Binder : public BinderBase {
 public:
  Binder& Field(std::string key, std::string T::*m, std::string_view rules = {}) {
    return Add(std::move(key), Kind::kString, false, rules, [m](void* o, const FieldInput& in, const std::string&) {
      static_cast<T*>(o)->*m = in.text;
      return core::Ok();
    });
  }
  Binder& Field(std::string key, std::optional<std::string> T::*m, std::string_view rules = {}) {
    return Add(std::move(key), Kind::kString, true, rules, [m](void* o, const FieldInput& in, const std::string&) {
      static_cast<T*>(o)->*m = in.text;
      return core::Ok();
    });
  }
  Binder& Field(std::string key, bool T::*m, std::string_view rules = {}) {
    return Add(std::move(key), Kind::kBool, false, rules, [m](void* o, const FieldInput& in, const std::string&) {
      static_cast<T*>(o)->*m = in.bool_value;
      return core::Ok();
    });
  }
  Binder& Field(std::string key, std::optional<bool> T::*m, std::string_view rules = {}) {
    return Add(std::move(key), Kind::kBool, true, rules, [m](void* o, const FieldInput& in, const std::string&) {
      static_cast<T*>(o)->*m = in.bool_value;
      return core::Ok();
    });
  }
  template <std::floating_point F>
  Binder& Field(std::string key, F T::*m, std::string_view rules = {}) {
    return Add(std::move(key), Kind::kDouble, false, rules, [m](void* o, const FieldInput& in, const std::string&) {
      static_cast<T*>(o)->*m = static_cast<F>(in.double_value);
      return core::Ok();
    });
  }
  template <std::floating_point F>
  Binder& Field(std::string key, std::optional<F> T::*m, std::string_view rules = {}) {
    return Add(std::move(key), Kind::kDouble, true, rules, [m](void* o, const FieldInput& in, const std::string&) {
      static_cast<T*>(o)->*m = static_cast<F>(in.double_value);
      return core::Ok();
    });
  }
  template <std::integral I>
  requires(!std::same_as<I, bool>) Binder& Field(std::string key, I T::*m, std::string_view rules = {}) {
    return AddInt<I>(std::move(key), false, rules, [m](void* o, const FieldInput& in, const std::string&) {
      static_cast<T*>(o)->*m = IntOf<I>(in);
      return core::Ok();
    });
  }
  template <std::integral I>
  requires(!std::same_as<I, bool>) Binder& Field(std::string key, std::optional<I> T::*m, std::string_view rules = {}) {
    return AddInt<I>(std::move(key), true, rules, [m](void* o, const FieldInput& in, const std::string&) {
      static_cast<T*>(o)->*m = IntOf<I>(in);
      return core::Ok();
    });
  }
  Binder& Field(std::string key, std::vector<std::string> T::*m, std::string_view rules = {}) {
    return Add(std::move(key), Kind::kStringList, false, rules, [m](void* o, const FieldInput& in, const std::string&) {
      static_cast<T*>(o)->*m = in.texts;
      return core::Ok();
    });
  }
  Binder& Field(std::string key, std::vector<int64_t> T::*m, std::string_view rules = {}) {
    return Add(std::move(key), Kind::kIntList, false, rules, [m](void* o, const FieldInput& in, const std::string&) {
      static_cast<T*>(o)->*m = in.ints;
      return core::Ok();
    });
  }
  // Any JSON value, kept as parsed (objects, raw documents). JSON binding only;
  // a form or query value is parsed as JSON text.
  Binder& Field(std::string key, nlohmann::json T::*m, std::string_view rules = {}) {
    return Add(std::move(key), Kind::kJson, false, rules, [m](void* o, const FieldInput& in, const std::string&) {
      static_cast<T*>(o)->*m = *in.json;
      return core::Ok();
    });
  }
  // A nested object, bound and checked by its own binder (JSON binding only).
  template <class U>
  Binder& Field(std::string key, U T::*m, const Binder<U>& nested, std::string_view rules = {}) {
    auto nb = std::make_shared<const Binder<U>>(nested);
    FieldSpec spec = Spec(std::move(key), Kind::kObject, false, rules,
                          [m, nb](void* o, const FieldInput& in, const std::string& path) {
                            return nb->BindJSONValue(*in.json, &(static_cast<T*>(o)->*m), path);
                          });
    spec.nested = nb;
    AddField(std::move(spec));
    return *this;
  }
  // A list of nested objects, each bound and checked by `nested`.
  template <class U>
  Binder& Field(std::string key, std::vector<U> T::*m, const Binder<U>& nested, std::string_view rules = {}) {
    auto nb = std::make_shared<const Binder<U>>(nested);
    FieldSpec spec = Spec(std::move(key), Kind::kObjectList, false, rules,
                          [m, nb](void* o, const FieldInput& in, const std::string& path) {
                            auto& vec = static_cast<T*>(o)->*m;
                            vec.clear();
                            return BindEach(
                                *nb, *in.json, [&vec]() -> void* { return &vec.emplace_back(); }, path);
                          });
    spec.nested = nb;
    AddField(std::move(spec));
    return *this;
  }

 private:
  template <class I>
  static I IntOf(const FieldInput& in) {
    if constexpr (std::is_signed_v<I>) return static_cast<I>(in.int_value);
    return static_cast<I>(in.uint_value);
  }
  static FieldSpec Spec(std::string key, Kind kind, bool optional, std::string_view rules, Setter set) {
    FieldSpec spec;
    spec.key = std::move(key);
    spec.kind = kind;
    spec.optional = optional;
    spec.rules = ParseFieldRules(rules);
    spec.set = std::move(set);
    return spec;
  }
  Binder& Add(std::string key, Kind kind, bool optional, std::string_view rules, Setter set) {
    AddField(Spec(std::move(key), kind, optional, rules, std::move(set)));
    return *this;
  }
  template <class I>
  Binder& AddInt(std::string key, bool optional, std::string_view rules, Setter set) {
    FieldSpec spec =
        Spec(std::move(key), std::is_signed_v<I> ? Kind::kInt : Kind::kUint, optional, rules, std::move(set));
    spec.int_min = static_cast<int64_t>(std::numeric_limits<I>::min());
    spec.int_max = static_cast<uint64_t>(std::numeric_limits<I>::max());
    AddField(std::move(spec));
    return *this;
  }
};

}  // namespace qelvar::http
