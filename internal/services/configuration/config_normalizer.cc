/*
 * Turns a JSON document into one canonical text and, on request, also builds the value that
 * parsing this text would give. The two public NetJSON entries, one taking text and one a parsed
 * document, meet in a private overload that checks the root, orders the interfaces, removes the
 * volatile keys and then writes. Sorting and removal have to precede the write, because the text
 * is produced in a single recursive walk. The general form uses the same walk without those two
 * steps.
 */
#include "internal/services/configuration/config_normalizer.h"

#include <chrono>
#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "internal/services/configuration/config_text.h"
#include "pkg/logger/module_logger.h"
#include "pkg/netjson/document.h"
#include "platform/core/json_writer.h"
#include "platform/core/time.h"

namespace qelvar::services {
namespace {

using logger::F;
using nlohmann::json;

// A list is judged by its item count alone, an object by its members' contents. So {"x":""} is
// empty and disappears, but ["", " "] is not: its items go when it is written, and its key stays
// with [].
bool IsEmptyValue(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return true;
    case json::value_t::string:
      return text::TrimSpace(v.get_ref<const std::string&>()).empty();
    case json::value_t::array:
      return v.empty();
    case json::value_t::object:
      for (const auto& [key, member] : v.items()) {
        if (!IsEmptyValue(member)) return false;
      }
      return true;
    default:
      return false;  // booleans and numbers: false and 0 stay
  }
}

// Writes the normalised form of `v`: the value rules applied while writing,
// so the document is walked once. Object keys come in byte order (the parsed
// object is ordered so). With `read_back`, builds there the value that
// netjson::ParseDocument gives for the text written: texts trimmed, empty
// members and items gone, every number a double (an integer written from an
// integral one reads back as the same double, -0 as 0).
void WriteNormalized(core::JsonWriter& w, const json& v, json* read_back = nullptr) {
  switch (v.type()) {
    // Reached only for a null root, since objects and lists skip null members and items before
    // recursing.
    case json::value_t::null:
      w.Null();
      if (read_back) *read_back = nullptr;
      return;
    case json::value_t::boolean:
      w.Bool(v.get<bool>());
      if (read_back) *read_back = v.get<bool>();
      return;
    case json::value_t::string: {
      const std::string_view trimmed = text::TrimSpace(v.get_ref<const std::string&>());
      w.String(trimmed);
      if (read_back) *read_back = std::string(trimmed);
      return;
    }
    case json::value_t::object: {
      w.BeginObject();
      json::object_t* members = nullptr;
      if (read_back) members = &(*read_back = json::object()).get_ref<json::object_t&>();
      for (const auto& [key, member] : v.items()) {
        // Tested before the key is written, as a key already in the output could not be taken
        // back.
        if (IsEmptyValue(member)) continue;
        w.Key(key);
        // Keys arrive in ascending order, so the end is the right hint and no search is needed.
        // The new member starts as null and the recursion fills it in place; map nodes do not
        // move, so the pointer stays good.
        WriteNormalized(w, member, members ? &members->emplace_hint(members->end(), key, nullptr)->second : nullptr);
      }
      w.EndObject();
      return;
    }
    case json::value_t::array: {
      // Empty items go; the others keep their order.
      w.BeginArray();
      json::array_t* items = nullptr;
      if (read_back) items = &(*read_back = json::array()).get_ref<json::array_t&>();
      for (const json& item : v) {
        if (IsEmptyValue(item)) continue;
        // The pointer into the vector is used only during this call. The next emplace_back may
        // reallocate, so it must not be kept beyond that.
        WriteNormalized(w, item, items ? &items->emplace_back() : nullptr);
      }
      w.EndArray();
      return;
    }
    default: {
      // Integers held as such pass through double too, so 9007199254740993 is written as
      // 9007199254740992, the nearest double. In the test below the upper bound is exclusive
      // because 2^63 does not fit int64 and casting it would be undefined. Thus 1.0 is written as
      // 1, while 2.5 and 1e19 go to the other branch.
      const double d = v.get<double>();
      // Integral and inside [-2^63, 2^63): an integer (-0 becomes 0).
      if (std::isfinite(d) && std::floor(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        w.Int(static_cast<int64_t>(d));
        if (read_back) *read_back = static_cast<double>(static_cast<int64_t>(d));
      } else {
        w.Number(d);
        // The writer has no form for NaN and the infinities but null.
        if (read_back) *read_back = std::isfinite(d) ? json(d) : json(nullptr);
      }
      return;
    }
  }
}

// Whether interface `a` sorts before `b`: by the raw "name" text (a missing
// or non-text name counts as ""); an item that is no object sorts with
// nothing, so the order is not a strict weak one and only a stable
// element-by-element sort gives one answer per input.
bool InterfaceBefore(const json& a, const json& b) {
  if (!a.is_object() || !b.is_object()) return false;
  // Gives the lambda something lasting to refer to when an item has no usable name; a temporary
  // would dangle.
  static const std::string kNone;
  const auto name = [](const json& item) -> const std::string& {
    auto it = item.find("name");
    return it != item.end() && it->is_string() ? it->get_ref<const std::string&>() : kNone;
  };
  return name(a) < name(b);
}

// Insertion sort by neighbour swaps. An item moves left only past a strictly greater neighbour, so
// equal names keep their order, and an item that is no object stops whatever comes towards it: [c,
// 7, b] stays as it is. The cost is quadratic at worst.
void SortInterfaces(json& list) {
  for (size_t i = 1; i < list.size(); ++i) {
    for (size_t j = i; j > 0 && InterfaceBefore(list[j], list[j - 1]); --j) std::swap(list[j], list[j - 1]);
  }
}

using core::MillisSince;

}  // namespace

const logger::Logger& NormalizerLogger() {
  static const logger::Logger log = logger::NewModuleLogger({.module = "config_normalizer",
                                                             .rate_interval = std::chrono::seconds(1),
                                                             .rate_burst = 15,
                                                             .sensitive = {"config", "data", "content"}});
  return log;
}

// The clock starts before the parse, so the logged duration includes it. A parse error is not
// handled here but passed on inside the result.
core::Result<std::string> ConfigNormalizer::NormalizeNetJSONConfig(std::string_view raw, json* value) const {
  const auto start = std::chrono::steady_clock::now();
  logger_.Debug("開始正規化NetJSON配置", {F("config_size", static_cast<int64_t>(raw.size()))});
  core::Result<json> parsed = netjson::ParseDocument(raw);
  return NormalizeNetJSONConfig(&parsed, raw.size(), start, value);
}

// Wraps the document as a successful parse so that both entries share the same steps. The duration
// leaves out the caller's own parse.
core::Result<std::string> ConfigNormalizer::NormalizeNetJSONConfig(json* doc, size_t raw_size, json* value) const {
  const auto start = std::chrono::steady_clock::now();
  logger_.Debug("開始正規化NetJSON配置", {F("config_size", static_cast<int64_t>(raw_size))});
  core::Result<json> parsed = std::move(*doc);
  return NormalizeNetJSONConfig(&parsed, raw_size, start, value);
}

// Takes over the document inside `*result`. On failure it returns before `value` is touched.
core::Result<std::string> ConfigNormalizer::NormalizeNetJSONConfig(core::Result<json>* result, size_t raw_size,
                                                                   std::chrono::steady_clock::time_point start,
                                                                   json* value) const {
  core::Result<json>& parsed = *result;
  if (parsed && !parsed->is_object() && !parsed->is_null()) {
    // A root of the wrong kind is turned into a failed result, so it takes the same log and return
    // path as a parse error. The type name is read before the assignment discards the document.
    parsed = core::Fail(
        core::Error(core::kInvalidArgument,
                    fmt::format("json: cannot unmarshal {} into a configuration object", parsed->type_name())));
  }
  if (!parsed) {
    logger_.Error("NetJSON配置解析失敗",
                  {F("error", parsed.error()), F("config_size", static_cast<int64_t>(raw_size))});
    return core::Fail(parsed.error());
  }
  json doc = parsed->is_null() ? json::object() : std::move(*parsed);
  // Counted before the volatile keys are removed, so those are included.
  const int64_t sections = static_cast<int64_t>(doc.size());
  int64_t interface_count = 0;
  // Runs on the names as read, before the writer trims them: " wan2" sorts ahead of "lan" because
  // of its leading space. The count includes items that the writer later drops as empty.
  if (auto it = doc.find("interfaces"); it != doc.end() && it->is_array()) {
    SortInterfaces(*it);
    interface_count = static_cast<int64_t>(it->size());
  }
  json removed = json::array();
  // Only the top level is searched; a "last_updated" inside "general" stays.
  for (const char* key : {"last_updated", "generated_at", "_timestamp"}) {
    if (doc.erase(key) > 0) removed.push_back(key);
  }
  if (!removed.empty()) logger_.Debug("移除揮發性欄位", {F("removed_fields", removed)});

  std::string out;
  out.reserve(raw_size);
  core::JsonWriter w(out);
  WriteNormalized(w, doc, value);
  const int64_t ms = MillisSince(start);
  logger_.Info(
      "NetJSON配置正規化完成",
      {F("original_size", static_cast<int64_t>(raw_size)), F("normalized_size", static_cast<int64_t>(out.size())),
       F("original_sections", sections), F("interface_count", interface_count),
       F("removed_fields_count", static_cast<int64_t>(removed.size())), F("duration_ms", ms)});
  if (ms > 1000) {
    logger_.Warn("NetJSON配置正規化耗時過長",
                 {F("duration_ms", ms), F("threshold_ms", 1000), F("config_size", static_cast<int64_t>(raw_size)),
                  F("interface_count", interface_count)});
  }
  return out;
}

// Accepts any root, so a list stays a list: [{"b":" x ","a":[]},""] gives [{"b":"x"}].
core::Result<std::string> ConfigNormalizer::NormalizeConfig(std::string_view raw) const {
  const auto start = std::chrono::steady_clock::now();
  auto parsed = netjson::ParseDocument(raw);
  if (!parsed) {
    logger_.Error("配置解析失敗", {F("error", parsed.error()), F("config_size", static_cast<int64_t>(raw.size()))});
    return core::Fail(parsed.error());
  }
  std::string out;
  core::JsonWriter w(out);
  WriteNormalized(w, *parsed);
  const int64_t ms = MillisSince(start);
  // Both sizes are made signed before the subtraction, because the text usually shrinks and an
  // unsigned difference would wrap.
  logger_.Info(
      "配置正規化完成",
      {F("original_size", static_cast<int64_t>(raw.size())), F("normalized_size", static_cast<int64_t>(out.size())),
       F("size_change", static_cast<int64_t>(out.size()) - static_cast<int64_t>(raw.size())), F("duration_ms", ms)});
  if (ms > 500) {
    logger_.Warn("配置正規化耗時過長",
                 {F("duration_ms", ms), F("threshold_ms", 500), F("config_size", static_cast<int64_t>(raw.size()))});
  }
  return out;
}

}  // namespace qelvar::services
