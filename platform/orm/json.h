// Column types that keep JSON in one column: an object (JSON and its
// variants for firmware upgrades) or any JSON text kept as written (RawJSON).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/core/json_writer.h"
#include "platform/core/result.h"
#include "platform/sql/value.h"

namespace qelvar::orm {

using core::Result;
using core::Status;

// A JSON object (map from text keys to any value), or no map. Stored as a BLOB
// of its encoding with keys in sorted order; NULL when absent. A TEXT value
// reads as no map without an error; a BLOB that is not an object fails the read.
class JSON {
 public:
  JSON();
  JSON(const JSON& other);
  JSON(JSON&& other) noexcept;
  JSON& operator=(const JSON& other);
  JSON& operator=(JSON&& other) noexcept;
  ~JSON();
  // A map from a parsed object (anything else gives no map).
  explicit JSON(const nlohmann::json& object);
  // Parses object text; an error for text that is not a JSON object.
  static Result<JSON> Parse(std::string_view text);

  bool has_value() const { return v_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  // The map; precondition has_value().
  const nlohmann::json& get() const { return *v_; }
  // The map, made empty first when absent.
  nlohmann::json& mutable_get();
  void reset();
  // Compact JSON text with sorted keys; "null" when there is no map.
  std::string Encode() const;

  sql::Value Value() const;
  Status Scan(const sql::ValueRef& v);

  friend bool operator==(const JSON& a, const JSON& b);

 protected:
  std::unique_ptr<nlohmann::json> v_;
};

// Same storage rules as JSON.
class UpgradeOptions : public JSON {
 public:
  using JSON::JSON;
  UpgradeOptions() = default;
  UpgradeOptions(const JSON& j) : JSON(j) {}
};

// Like JSON, but a TEXT value is decoded too, and a value of any other kind fails
// the read with "cannot scan type %T into UpgradeDetails".
class UpgradeDetails : public JSON {
 public:
  using JSON::JSON;
  UpgradeDetails() = default;
  UpgradeDetails(const JSON& j) : JSON(j) {}
  Status Scan(const sql::ValueRef& v);
};

// Any JSON value kept as its raw text, unchecked. Empty is stored as NULL; NULL
// reads as "null"; TEXT and BLOB are copied unchanged; numbers fail the read.
class RawJSON {
 public:
  RawJSON() = default;
  RawJSON(std::string text) : text_(std::move(text)) {}
  RawJSON(const char* text) : text_(text) {}
  const std::string& text() const { return text_; }
  std::string& text() { return text_; }
  bool empty() const { return text_.empty(); }
  sql::Value Value() const;
  Status Scan(const sql::ValueRef& v);
  friend bool operator==(const RawJSON&, const RawJSON&) = default;

 private:
  std::string text_;
};

// The JSON form of an object column, for its ColumnTraits.
namespace detail {
void WriteJsonObject(core::JsonWriter& w, const JSON& v);
bool IsEmptyObject(const JSON& v);
}  // namespace detail

}  // namespace qelvar::orm
