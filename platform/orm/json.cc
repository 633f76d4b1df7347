/*
 * Moves JSON between memory, text and one database column. JSON and UpgradeDetails own a parsed
 * object through a pointer, where null means no map, which is not the same as an empty one. Text
 * and column bytes both pass through ParseObject, which accepts objects only and turns their
 * integers into doubles, so a parsed map equals the one read back. RawJSON takes the other way and
 * carries its text along without parsing it.
 */
#include "platform/orm/json.h"

#include <nlohmann/json.hpp>

#include "platform/core/json_parse.h"

namespace qelvar::orm {

using SqlType = sql::Type;
using sql::ValueRef;

namespace {

// Numbers of a decoded object are kept as doubles, as a JSON decoder into a
// generic map does.
void NumbersToDouble(nlohmann::json& j) {
  // The signed and unsigned cases are read apart, since 18446744073709551615 would come out as -1
  // through int64_t. Integers beyond 2^53 lose digits: 9007199254740993 becomes 9007199254740992.
  if (j.is_number_integer()) {
    j = static_cast<double>(j.is_number_unsigned() ? static_cast<double>(j.get<uint64_t>())
                                                   : static_cast<double>(j.get<int64_t>()));
  } else if (j.is_object() || j.is_array()) {
    for (auto& e : j) NumbersToDouble(e);
  }
}

Result<nlohmann::json> ParseObject(std::string_view text) {
  nlohmann::json j = core::ParseJsonOrDiscarded(text);
  // Up to 64 bytes of the text are quoted in the error; anything longer is left out.
  if (j.is_discarded())
    return core::Failf("invalid JSON object: {}", text.size() > 64 ? "(text too long to show)" : text);
  if (!j.is_object()) return core::Failf("JSON value is not an object: {}", j.type_name());
  NumbersToDouble(j);
  return j;
}

std::string GoTypeName(SqlType t) {
  switch (t) {
    case SqlType::kInteger:
      return "int64";
    case SqlType::kReal:
      return "float64";
    case SqlType::kText:
      return "string";
    case SqlType::kBlob:
      return "[]uint8";
    case SqlType::kNull:
      break;
  }
  return "<nil>";
}

}  // namespace

JSON::JSON() = default;
// A deep copy: changing one map through mutable_get leaves the other alone.
JSON::JSON(const JSON& o) : v_(o.v_ ? std::make_unique<nlohmann::json>(*o.v_) : nullptr) {}
JSON::JSON(JSON&& o) noexcept = default;
JSON& JSON::operator=(const JSON& o) {
  if (this != &o) v_ = o.v_ ? std::make_unique<nlohmann::json>(*o.v_) : nullptr;
  return *this;
}
JSON& JSON::operator=(JSON&& o) noexcept = default;
JSON::~JSON() = default;

JSON::JSON(const nlohmann::json& object) {
  // Unlike Parse, this keeps integers as they are.
  if (object.is_object()) v_ = std::make_unique<nlohmann::json>(object);
}

Result<JSON> JSON::Parse(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return core::Fail(j.error());
  JSON out;
  out.v_ = std::make_unique<nlohmann::json>(std::move(*j));
  return out;
}

nlohmann::json& JSON::mutable_get() {
  if (!v_) v_ = std::make_unique<nlohmann::json>(nlohmann::json::object());
  return *v_;
}

void JSON::reset() { v_.reset(); }

std::string JSON::Encode() const { return v_ ? core::ToJson(*v_) : std::string("null"); }

sql::Value JSON::Value() const {
  if (!v_) return sql::Value();
  return sql::Value(sql::Blob{core::ToJson(*v_)});
}

Status JSON::Scan(const ValueRef& v) {
  if (v.is_null()) {
    v_.reset();
    return {};
  }
  // Only a byte string is decoded; text written by hand-written SQL reads as no map.
  if (v.type != SqlType::kBlob) return {};
  auto j = ParseObject(v.bytes);
  if (!j) return core::Fail(j.error());
  // Replaced only after a successful parse, so a failed read leaves the old map in place.
  v_ = std::make_unique<nlohmann::json>(std::move(*j));
  return {};
}

bool operator==(const JSON& a, const JSON& b) {
  // Two absent maps are equal, but an absent and an empty one are not.
  if (!a.v_ || !b.v_) return !a.v_ && !b.v_;
  return *a.v_ == *b.v_;
}

// Hides JSON::Scan rather than overriding it, so the static type decides which one runs.
Status UpgradeDetails::Scan(const ValueRef& v) {
  if (v.is_null()) {
    v_.reset();
    return {};
  }
  if (v.type != SqlType::kText && v.type != SqlType::kBlob) {
    return core::Failf("cannot scan type {} into UpgradeDetails", GoTypeName(v.type));
  }
  auto j = ParseObject(v.bytes);
  if (!j) return core::Fail(j.error());
  v_ = std::make_unique<nlohmann::json>(std::move(*j));
  return {};
}

sql::Value RawJSON::Value() const {
  if (text_.empty()) return sql::Value();
  return sql::Value(text_);
}

Status RawJSON::Scan(const ValueRef& v) {
  switch (v.type) {
    case SqlType::kNull:
      // The text is no longer empty, so saving such a value again writes the text null instead of
      // NULL.
      text_ = "null";
      return {};
    case SqlType::kText:
    case SqlType::kBlob:
      text_ = std::string(v.bytes);
      return {};
    case SqlType::kInteger:
      return core::Failf("Failed to unmarshal JSONB value:{}", v.integer);
    case SqlType::kReal:
      return core::Failf("Failed to unmarshal JSONB value:{}", core::FormatV(v.real));
  }
  return {};
}

namespace detail {
void WriteJsonObject(core::JsonWriter& w, const JSON& v) {
  if (v.has_value()) {
    w.Value(v.get());
  } else {
    w.Null();
  }
}
// Absent and empty maps count alike here, although the column stores them differently.
bool IsEmptyObject(const JSON& v) { return !v.has_value() || v.get().empty(); }
}  // namespace detail

}  // namespace qelvar::orm
