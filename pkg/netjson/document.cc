#include "pkg/netjson/document.h"

#include <exception>
#include <optional>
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

template <typename Json>
core::Result<Json> Parse(std::string_view text) {
  Json root;
  DocumentBuilder<Json> builder(root);
  try {
    bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    if (builder.Error()) return core::Fail(*builder.Error());
    if (!ok) return core::Fail("failed to parse JSON");
  } catch (const std::exception& e) {
    return core::Fail(e.what());
  }
  return root;
}

}  // namespace

core::Result<json> ParseDocument(std::string_view text) { return Parse<json>(text); }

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

bool HasUCIBreakingChar(std::string_view text) {
  return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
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
