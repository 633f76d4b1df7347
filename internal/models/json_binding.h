// Decoding of JSON request bodies into request records, with the binding rules
// of their fields. Internal to internal/models. The first broken rule is the
// error; later fields are not looked at.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/result.h"

namespace qelvar::models {

enum class Rule { kNone, kRequired };

class JsonReader {
 public:
  // `record` names the record in error texts ("CreateDeviceRequest").
  JsonReader(const nlohmann::json& body, std::string record) : body_(body), record_(std::move(record)) {
    if (!body_.is_object()) Refuse("invalid request body: expected a JSON object");
  }

  // A text key; null or absent leaves `out` as it is. kRequired: present,
  // not null and not empty.
  void Text(std::string_view key, std::string_view field, std::string& out, Rule rule = Rule::kNone) {
    const nlohmann::json* v = Find(key);
    if (v != nullptr && !v->is_null()) {
      if (!v->is_string()) return TypeError(key, *v, "string");
      out = v->get<std::string>();
    }
    if (rule == Rule::kRequired && out.empty()) RequiredError(field);
  }
  // A text key told apart from an absent one; null counts as absent.
  void OptionalText(std::string_view key, std::string_view, std::optional<std::string>& out) {
    const nlohmann::json* v = Find(key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_string()) return TypeError(key, *v, "string");
    out = v->get<std::string>();
  }
  void Bool(std::string_view key, std::string_view, bool& out) {
    const nlohmann::json* v = Find(key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_boolean()) return TypeError(key, *v, "bool");
    out = v->get<bool>();
  }
  void Int(std::string_view key, std::string_view, int64_t& out) {
    const nlohmann::json* v = Find(key);
    if (v == nullptr || v->is_null()) return;
    if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<uint64_t>() > INT64_MAX)) {
      out = v->get<int64_t>();
      return;
    }
    TypeError(key, *v, "int64");
  }
  void Int32(std::string_view key, std::string_view field, int& out) {
    int64_t wide = out;
    Int(key, field, wide);
    if (!ok()) return;
    if (wide < INT32_MIN || wide > INT32_MAX) return TypeError(key, *Find(key), "int");
    out = static_cast<int>(wide);
  }
  void TextList(std::string_view key, std::string_view, std::vector<std::string>& out) {
    const nlohmann::json* v = Find(key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_array()) return TypeError(key, *v, "[]string");
    std::vector<std::string> list;
    for (const auto& e : *v) {
      if (!e.is_string()) return TypeError(key, e, "string");
      list.push_back(e.get<std::string>());
    }
    out = std::move(list);
  }
  void NumberList(std::string_view key, std::string_view, std::vector<double>& out) {
    const nlohmann::json* v = Find(key);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_array()) return TypeError(key, *v, "[]float64");
    std::vector<double> list;
    for (const auto& e : *v) {
      if (!e.is_number()) return TypeError(key, e, "float64");
      list.push_back(e.get<double>());
    }
    out = std::move(list);
  }
  // An object key: the object, or null when absent or null (an error for
  // any other kind).
  const nlohmann::json* Object(std::string_view key, std::string_view) {
    const nlohmann::json* v = Find(key);
    if (v == nullptr || v->is_null()) return nullptr;
    if (!v->is_object()) {
      TypeError(key, *v, "object");
      return nullptr;
    }
    return v;
  }
  // Takes over the first error of a nested reader.
  void Merge(const JsonReader& nested) {
    if (ok() && !nested.ok()) error_ = nested.error_;
  }

  bool ok() const { return !error_.has_value(); }
  core::Status Done() const {
    if (error_) return core::Fail(*error_);
    return core::Ok();
  }

 private:
  const nlohmann::json* Find(std::string_view key) const {
    if (!ok() || !body_.is_object()) return nullptr;
    auto it = body_.find(key);
    return it == body_.end() ? nullptr : &*it;
  }
  static std::string_view KindName(const nlohmann::json& v) {
    if (v.is_string()) return "string";
    if (v.is_boolean()) return "bool";
    if (v.is_number()) return "number";
    if (v.is_array()) return "array";
    if (v.is_object()) return "object";
    return "null";
  }
  void TypeError(std::string_view key, const nlohmann::json& v, std::string_view type) {
    Refuse("json: cannot unmarshal " + std::string(KindName(v)) + " into field " + record_ + "." + std::string(key) +
           " of type " + std::string(type));
  }
  void RequiredError(std::string_view field) {
    Refuse("Key: '" + record_ + "." + std::string(field) + "' Error:Field validation for '" + std::string(field) +
           "' failed on the 'required' tag");
  }
  void Refuse(std::string text) {
    if (ok()) error_ = core::Error(std::move(text));
  }

  const nlohmann::json& body_;
  std::string record_;
  std::optional<core::Error> error_;
};

}  // namespace qelvar::models
