#include "pkg/netjson/document.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "platform/core/json_writer.h"

namespace qelvar::netjson {
namespace {

using json = nlohmann::json;

struct TooDeep : std::exception {
  const char* what() const noexcept override { return "nesting deeper than 128 levels"; }
};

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

template <typename Json>
core::Result<Json> Parse(std::string_view text) {
  try {
    typename Json::parser_callback_t cb = [](int depth, typename Json::parse_event_t event, Json& parsed) {
      if (event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) {
        if (depth >= kMaxDocumentDepth) throw TooDeep();
      } else if (event == Json::parse_event_t::value && (parsed.is_number_integer() || parsed.is_number_unsigned())) {
        parsed = parsed.template get<double>();
      }
      return true;
    };
    return Json::parse(text.begin(), text.end(), cb);
  } catch (const std::exception& e) {
    return core::Fail(e.what());
  }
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
