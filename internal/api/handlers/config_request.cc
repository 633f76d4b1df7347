/*
 * Turns a parsed JSON body into typed values, and those into the request structs of the
 * configuration service. Each reader finds its member through one lookup, so a missing key and an
 * explicit null count as the same, while most readers reject a value of the wrong kind. The two
 * request builders stop at the first bad member. ConfigJSON goes the other way and writes a record
 * with its linked group and templates.
 */
#include "internal/api/handlers/config_request.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/core/json_writer.h"

namespace qelvar::handlers::configreq {
namespace {

using nlohmann::json;

// The pointer leads into body itself, so it holds only while body lives and is not changed.
const json* Present(const json& body, std::string_view key) {
  auto it = body.find(std::string(key));
  if (it == body.end() || it->is_null()) return nullptr;
  return &*it;
}

core::Unexpected WrongType(std::string_view key, std::string_view want) {
  return core::Failf("json: field \"{}\" must be {}", key, want);
}

}  // namespace

core::Result<json> BodyObject(const http::Context& c) {
  json body;
  if (auto st = c.ShouldBindJSONValue(body); !st) return core::Fail(st.error());
  // find on a JSON array or number returns end(), so without this check a body such as [1] would
  // read as an object with every key missing.
  if (!body.is_object()) return core::Fail("json: the request body must be a JSON object");
  return body;
}

std::optional<std::string> Raw(const json& body, std::string_view key) {
  const json* v = Present(body, key);
  if (v == nullptr) return std::nullopt;
  // Any kind of value is accepted; a JSON string keeps its quotes.
  return core::ToJson(*v);
}

core::Result<orm::JSON> Object(const json& body, std::string_view key) {
  const json* v = Present(body, key);
  if (v == nullptr) return orm::JSON();
  if (!v->is_object()) return WrongType(key, "an object");
  return orm::JSON(*v);
}

core::Result<std::optional<std::vector<std::string>>> Texts(const json& body, std::string_view key) {
  const json* v = Present(body, key);
  if (v == nullptr) return std::optional<std::vector<std::string>>();
  if (!v->is_array()) return WrongType(key, "a list of texts");
  std::vector<std::string> out;
  for (const json& e : *v) {
    // One bad element fails the whole list: ["a", 1] yields the error and drops the "a" already
    // read.
    if (!e.is_string()) return WrongType(key, "a list of texts");
    out.push_back(e.get<std::string>());
  }
  return std::optional<std::vector<std::string>>(std::move(out));
}

core::Result<bool> Flag(const json& body, std::string_view key) {
  const json* v = Present(body, key);
  if (v == nullptr) return false;
  if (!v->is_boolean()) return WrongType(key, "true or false");
  return v->get<bool>();
}

core::Result<std::string> Text(const json& body, std::string_view key) {
  const json* v = Present(body, key);
  if (v == nullptr) return std::string();
  if (!v->is_string()) return WrongType(key, "a text");
  return v->get<std::string>();
}

core::Result<services::UpdateConfigRequest> UpdateRequest(const json& body) {
  services::UpdateConfigRequest req;
  // Raw cannot fail, so config and context may be any JSON value here; the other three members are
  // type checked.
  req.Config = Raw(body, "config");
  req.Context = Raw(body, "context");
  auto variables = Object(body, "variables");
  if (!variables) return core::Fail(variables.error());
  req.Variables = std::move(*variables);
  auto backend = Text(body, "backend");
  if (!backend) return core::Fail(backend.error());
  req.Backend = std::move(*backend);
  auto uuids = Texts(body, "template_uuids");
  if (!uuids) return core::Fail(uuids.error());
  req.TemplateUUIDs = std::move(*uuids);
  return req;
}

// DeviceUUID is left for the caller to fill in. Unlike in UpdateRequest, context must be an
// object.
core::Result<services::PreviewConfigDetailedRequest> PreviewDetailedRequest(const json& body) {
  services::PreviewConfigDetailedRequest req;
  auto uuids = Texts(body, "template_uuids");
  if (!uuids) return core::Fail(uuids.error());
  req.TemplateUUIDs = std::move(*uuids);
  req.DeviceConfig = Raw(body, "device_config").value_or("");
  auto context = Object(body, "context");
  if (!context) return core::Fail(context.error());
  req.Context = std::move(*context);
  auto variables = Object(body, "variables");
  if (!variables) return core::Fail(variables.error());
  req.Variables = std::move(*variables);
  // Pairs each key with the address of the bool it fills, so the flags share one read and one
  // error path.
  for (auto [key, field] : {std::pair<std::string_view, bool*>{"convert_to_uci", &req.ConvertToUCI},
                            {"include_current_config", &req.IncludeCurrentConfig},
                            {"use_device_context", &req.UseDeviceContext}}) {
    auto flag = Flag(body, key);
    if (!flag) return core::Fail(flag.error());
    *field = *flag;
  }
  return req;
}

// Adds members by reopening the record's text: the last brace is dropped, pieces that start with a
// comma are appended, and the brace is put back. {"id":"x"} with one template becomes
// {"id":"x","templates":[...]}. This relies on the record writing at least one key.
std::string ConfigJSON(const services::DeviceConfiguration& record) {
  std::string out = orm::ToJson(static_cast<const models::Config&>(record));
  // Text that does not end as an object is returned untouched, without group or templates.
  if (out.empty() || out.back() != '}') return out;
  out.pop_back();
  const auto list = [&out](std::string_view key, const std::vector<models::Template>& templates) {
    if (templates.empty()) return;
    out += fmt::format(",\"{}\":[", key);
    for (size_t i = 0; i < templates.size(); ++i) {
      if (i > 0) out += ',';
      out += orm::ToJson(templates[i]);
    }
    out += ']';
  };
  if (record.Group) out += ",\"group\":" + orm::ToJson(*record.Group);
  list("templates", record.Templates);
  list("tag_matched_templates", record.TagMatchedTemplates);
  out += '}';
  return out;
}

}  // namespace qelvar::handlers::configreq
