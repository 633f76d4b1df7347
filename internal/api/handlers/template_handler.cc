/*
 * Turns HTTP requests about configuration templates into calls on service_ and the outcomes into
 * JSON replies. A handler that takes a body parses and checks it first and answers 400 before the
 * service is reached. The service hands back a result that holds either a value or an error, so
 * the error is tested, logged and answered before the value is read. Exports and changes end in an
 * audit entry, while lists, previews and conversions do not. Handlers share only service_ and
 * log_, both set by the constructor, and keep nothing from one request to the next.
 */
#include "internal/api/handlers/template_handler.h"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/handlers/utils.h"
#include "internal/utils/response.h"
#include "platform/core/json_parse.h"
#include "platform/http/codec.h"
#include "platform/orm/orm.h"

namespace qelvar::handlers {

using json = nlohmann::json;

namespace {

constexpr std::string_view kSystemUser = "system";

// Feeds the default through the same parser as a real value, so absent and unreadable parameters
// both end at def. The int32 test must come before the cast: 3000000000 parses as 64 bits but
// exceeds 2147483647, so it gives def instead of a changed number. Zero and negative values pass
// through to the caller.
int IntQuery(http::Context& c, std::string_view name, int def) {
  auto v = ParseDecimalInt(c.DefaultQuery(name, std::to_string(def)));
  if (!v || *v < INT32_MIN || *v > INT32_MAX) return def;
  return static_cast<int>(*v);
}

// The body as a JSON document; empty or not JSON is an error.
core::Result<json> ParseBody(http::Context& c) {
  json out = core::ParseJsonOrDiscarded(c.Body());
  // Tested before is_discarded so that a missing body gets its own message, whatever the parser
  // made of the empty text.
  if (c.Body().empty()) return core::Fail("EOF");
  if (out.is_discarded()) return core::Fail("invalid character in JSON body");
  return out;
}

}  // namespace

std::string ExportDisposition(std::string_view pattern) {
  const std::string stamp = core::FormatTime(core::Now(), "20060102_150405");
  std::string name(pattern);
  // The pattern must contain "%s": without it find returns npos and replace throws
  // std::out_of_range. The two characters give way to the stamp, so "a_%s.json" becomes
  // "a_20240131_090500.json" at five past nine on 31 January 2024. Only the first "%s" is
  // replaced.
  name.replace(name.find("%s"), 2, stamp);
  return http::AttachmentDisposition(name);
}

TemplateHandler::TemplateHandler(std::shared_ptr<services::TemplateService> service, const logger::Logger& log)
    : service_(std::move(service)), log_(log.WithModule("template_handler")) {}

std::unique_ptr<TemplateHandler> NewTemplateHandler(std::shared_ptr<services::TemplateService> service,
                                                    const logger::Logger& log) {
  return std::make_unique<TemplateHandler>(std::move(service), log);
}

// Gathers the filters as raw query text and leaves their meaning to the service. Page numbers are
// not bounded here either, so page=0 or page_size=-1 reaches the service as it stands. The call is
// timed so that a slow but successful query still leaves a trace in the log.
void TemplateHandler::ListTemplates(http::Context& c) {
  models::TemplateListParams params;
  params.Page = IntQuery(c, "page", 1);
  params.PageSize = IntQuery(c, "page_size", 20);
  params.Search = SearchParam(c);
  params.Ordering = c.Query("ordering");
  params.Tags = c.Query("tags");
  params.ValidationStatus = c.Query("validation_status");
  params.Default = c.Query("default");
  params.Required = c.Query("required");
  // The steady clock keeps the duration right when the system time is adjusted during the query.
  const auto start = std::chrono::steady_clock::now();
  auto page = service_->ListTemplates(params);
  const int64_t ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  if (!page) {
    // The parameters are turned into text only on failure, so a normal request does not pay for
    // it.
    const std::string described = orm::ToJson(params);
    log_.Error("獲取模板列表失敗", {{"error", page.error()}, {"params", described}, {"duration_ms", ms}});
    return Error(c, 500, utils::ReplyText(page.error()));
  }
  // Strictly greater: a query of exactly 500 ms gives no warning. The reply is the same either
  // way.
  if (ms > 500) {
    log_.Warn("模板列表查詢異常緩慢",
              {{"duration_ms", ms}, {"threshold_ms", 500}, {"count", page->Page.Count}, {"page", params.Page}});
  }
  c.JSONText(200, page->ToJson());
}

void TemplateHandler::GetTemplateTags(http::Context& c) {
  auto tags = service_->GetAllTags();
  if (!tags) {
    log_.Error("獲取模板標籤失敗", {{"error", tags.error()}});
    return Error(c, 500, utils::ReplyText(tags.error()));
  }
  // The inner pair starts with a string, so the library builds an object with the key "tags" and
  // not a nested array.
  c.JSON(200, json{{"tags", *tags}});
}

void TemplateHandler::ExportTemplates(http::Context& c) {
  log_.Info("開始導出模板", {{"operation", "export_templates"}});
  auto data = service_->ExportTemplates();
  if (!data) {
    log_.Error("模板導出失敗", {{"error", data.error()}});
    // The client gets a fixed text here; the service's own error goes only to the log entry above.
    return Error(c, 500, "Failed to export templates");
  }
  log_.Audit("模板導出成功", {{"template_count", static_cast<int64_t>(data->Templates.size())}, {"version", "1.0"}});
  c.SetHeader("Content-Disposition", ExportDisposition("qelvar_templates_%s.json"));
  c.Data(200, "application/json", data->ToJson());
}

void TemplateHandler::ImportTemplates(http::Context& c) {
  json body = core::ParseJsonOrDiscarded(c.Body());
  std::string mode;
  std::vector<services::ExportedTemplate> templates;
  // Both kinds of failure end in one status: a body that did not parse never reaches the decoder,
  // and a decoder error takes the same path. Mode and templates are filled through references, so
  // they may be read only after st has been tested.
  core::Status st = body.is_discarded() ? core::Fail("request body is not JSON")
                                        : services::DecodeImportTemplatesRequest(body, mode, templates);
  if (!st) {
    log_.Warn("模板導入請求格式錯誤", {{"error", st.error()}});
    return Error(c, 400, "Invalid request format");
  }
  log_.Info("開始導入模板", {{"mode", mode},
                             {"template_count", static_cast<int64_t>(templates.size())},
                             {"user_id", kSystemUser},
                             {"operation", "import_templates"}});
  // Success does not mean that every entry was imported: the result carries separate imported,
  // skipped and errors values, which go to the audit entry.
  auto result = service_->ImportTemplates(mode, templates, kSystemUser);
  if (!result) {
    log_.Error("模板導入失敗", {{"error", result.error()}, {"mode", mode}});
    return Error(c, 400, utils::ReplyText(result.error()));
  }
  log_.Audit("模板導入成功", {{"mode", mode},
                              {"imported", result->Imported},
                              {"skipped", result->Skipped},
                              {"errors", result->Errors},
                              {"user_id", kSystemUser}});
  c.JSONText(200, result->ToJson());
}

void TemplateHandler::CreateTemplate(http::Context& c) {
  auto body = ParseBody(c);
  // Carries a parse error over into req, so the single test below answers both a bad body and a
  // refused field with 400.
  core::Result<services::CreateTemplateRequest> req =
      body ? services::DecodeCreateTemplateRequest(*body) : core::Unexpected(body.error());
  if (!req) {
    log_.Warn("模板建立請求格式錯誤", {{"error", req.error()}, {"operation", "create_template"}});
    return Error(c, 400, utils::ReplyText(req.error()));
  }
  // Set after decoding, so the user id passed to the service is this one whatever the decoder left
  // in the field.
  req->UserID = kSystemUser;
  log_.Info("開始建立模板", {{"name", req->Name},
                             {"type", req->Type},
                             {"user_id", req->UserID},
                             {"config_size", static_cast<int64_t>(req->Config.size())},
                             {"required", req->Required},
                             {"operation", "create_template"},
                             {"request_id", c.GetHeader("X-Request-ID")},
                             {"timestamp", std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch())
                                               .count()}});
  auto created = service_->CreateTemplate(*req);
  if (!created) {
    log_.Error("模板建立失敗", {{"name", req->Name}, {"error", created.error()}});
    return Error(c, 400, utils::ReplyText(created.error()));
  }
  // Name, type and required come from the stored result and not from the request, so the audit
  // entry shows what the service returned.
  log_.Audit("模板建立成功", {{"template_uuid", created->UUID},
                              {"name", created->Name},
                              {"type", created->Type},
                              {"user_id", req->UserID},
                              {"required", created->Required}});
  c.JSONText(201, orm::ToJson(*created));
}

// Works in two service steps: ApplyVariables fills the config from a context built out of the
// variables' defaults, then ConvertToUCI renders the filled config as text. Nothing in this
// handler refers to a stored template; config and variables both come from the body.
void TemplateHandler::ConvertToUCI(http::Context& c) {
  auto body = ParseBody(c);
  core::Status bound = body ? core::Ok() : core::Unexpected(body.error());
  // Each check runs only while bound is still good, which also guards the access to body after a
  // failed parse. The order inside matters too: operator[] throws on a value that is not an
  // object, and on a missing key it would insert a null.
  if (bound && (!body->is_object() || !body->contains("config") || !(*body)["config"].is_object())) {
    bound = core::Fail("Key: 'Config' Error:Field validation for 'Config' failed on the 'required' tag");
  }
  // A null "variables" counts as absent and is let through; a string, number or object is refused.
  if (bound && body->contains("variables") && !(*body)["variables"].is_null() && !(*body)["variables"].is_array()) {
    bound = core::Fail("json: cannot unmarshal variables into a list of objects");
  }
  if (!bound) {
    log_.Warn("\tUCI轉換請求格式錯誤", {{"error", bound.error()}, {"operation", "convert_uci"}});
    return Error(c, 400, utils::ReplyText(bound.error()));
  }
  // A reference into body, so body must stay alive and unchanged until the conversion is done.
  const json& config = (*body)["config"];
  json context = json::object();
  int64_t variable_count = 0;
  if (auto it = body->find("variables"); it != body->end() && it->is_array()) {
    variable_count = static_cast<int64_t>(it->size());
    for (const auto& v : *it) {
      // Entries that are not objects, lack a default or have no string key are skipped without an
      // error. They still count in variable_count, which is the length of the list, while the
      // failure entry further down logs the size of context.
      if (!v.is_object()) continue;
      auto key = v.find("key");
      auto def = v.find("default");
      if (key == v.end() || !key->is_string() || def == v.end()) continue;
      // An empty string default counts as no default, so the name stays out of the context. Other
      // values such as 0, false or null are kept.
      if (def->is_string() && def->get<std::string>().empty()) continue;
      std::string name = key->get<std::string>();
      // Strips the braces from a key written as a placeholder: "{{ssid}}" has 8 characters, so
      // substr(2, 4) leaves "ssid". The size test keeps a bare "{{}}" as it is, since nothing
      // would remain of it.
      if (name.size() > 4 && name.starts_with("{{") && name.ends_with("}}")) name = name.substr(2, name.size() - 4);
      // Keeps the default's JSON type. When two entries name the same variable, the later one
      // wins, also when one is written "{{ssid}}" and the other "ssid".
      context[name] = *def;
    }
  }
  const auto config_keys = static_cast<int64_t>(config.size());
  log_.Debug("開始 NetJSON 到 UCI 轉換",
             {{"config_keys", config_keys}, {"variable_count", variable_count}, {"operation", "convert_uci"}});
  auto rendered = service_->ApplyVariables(config, context);
  if (!rendered) {
    log_.Error("變數應用失敗", {{"error", rendered.error()}, {"variable_count", static_cast<int64_t>(context.size())}});
    return Error(c, 400, utils::ReplyText(rendered.error()));
  }
  auto uci = service_->ConvertToUCI(*rendered);
  if (!uci) {
    log_.Error("UCI 轉換失敗", {{"error", uci.error()}, {"config_keys", config_keys}});
    return Error(c, 400, utils::ReplyText(uci.error()));
  }
  log_.Info("UCI 轉換成功", {{"uci_size", static_cast<int64_t>(uci->size())}, {"config_keys", config_keys}});
  c.JSON(200, json{{"uci", *uci}});
}

void TemplateHandler::GetTemplate(http::Context& c) {
  auto detail = service_->GetTemplate(c.Param("id"));
  if (!detail) return Error(c, 404, "Template not found");
  c.JSONText(200, detail->ToJson());
}

void TemplateHandler::UpdateTemplate(http::Context& c) {
  const std::string id = c.Param("id");
  json body = core::ParseJsonOrDiscarded(c.Body());
  // The decoder below is given only a JSON object; an array or a bare number is refused here
  // together with text that does not parse.
  if (c.Body().empty() || body.is_discarded() || !body.is_object()) {
    std::string err = c.Body().empty() ? "unexpected end of JSON input" : "invalid JSON object";
    log_.Warn("模板更新請求格式錯誤", {{"template_id", id}, {"error", err}});
    return Error(c, 400, err);
  }
  auto req = services::DecodeUpdateTemplateRequest(body);
  if (!req) {
    log_.Warn("模板更新請求綁定失敗", {{"template_id", id}, {"error", req.error()}});
    return Error(c, 400, utils::ReplyText(req.error()));
  }
  req->UserID = kSystemUser;
  // Name and Config are optional in an update, so an absent one is logged as an empty name or size
  // 0 instead of being dereferenced.
  log_.Info("開始更新模板", {{"template_id", id},
                             {"name", req->Name.value_or("")},
                             {"user_id", req->UserID},
                             {"config_size", static_cast<int64_t>(req->Config ? req->Config->size() : 0)},
                             {"operation", "update_template"}});
  auto updated = service_->UpdateTemplate(id, *req);
  if (!updated) {
    log_.Error("模板更新失敗", {{"template_id", id}, {"error", updated.error()}});
    return Error(c, 400, utils::ReplyText(updated.error()));
  }
  log_.Audit("模板更新成功", {{"template_uuid", updated->UUID},
                              {"name", updated->Name},
                              {"user_id", req->UserID},
                              {"version", updated->Version}});
  c.JSONText(200, orm::ToJson(*updated));
}

void TemplateHandler::DeleteTemplate(http::Context& c) {
  const std::string id = c.Param("id");
  if (id.empty()) {
    log_.Warn("模板ID為空");
    return Error(c, 400, "Template ID is required");
  }
  // Only the exact text "true" forces the deletion; "1", "TRUE" or an absent parameter leave it
  // unforced.
  const bool force = c.Query("force") == "true";
  log_.Info("開始刪除模板",
            {{"template_id", id}, {"user_id", kSystemUser}, {"force_delete", force}, {"operation", "delete_template"}});
  // Filled by the service with the details of a refusal. It is read only when the error is
  // kTemplateInUse; other failures skip it and are answered with 400 below.
  services::TemplateInUseError in_use;
  auto st = service_->DeleteTemplate(id, kSystemUser, force, &in_use);
  if (!st && core::Is(st.error(), services::kTemplateInUse)) {
    // Converted once, for both the log entry and the reply.
    const json devices = in_use.DeviceNames;
    log_.Warn("模板正在使用中，無法刪除", {{"template_id", id},
                                           {"template_name", in_use.TemplateName},
                                           {"device_count", static_cast<int64_t>(in_use.DeviceNames.size())},
                                           {"is_required", in_use.IsRequired},
                                           {"devices", devices}});
    c.JSON(409, json{{"error", in_use.Text()},
                     {"type", "template_in_use"},
                     {"details",
                      {{"template_id", in_use.TemplateID},
                       {"template_name", in_use.TemplateName},
                       {"devices", devices},
                       {"device_count", in_use.DeviceNames.size()},
                       {"is_required", in_use.IsRequired}}}});
    return;
  }
  if (!st) {
    log_.Error("模板刪除失敗", {{"template_id", id}, {"user_id", kSystemUser}, {"error", st.error()}});
    return Error(c, 400, utils::ReplyText(st.error()));
  }
  log_.Audit("模板刪除成功", {{"template_id", id}, {"user_id", kSystemUser}, {"force_delete", force}});
  c.SetStatus(204);
}

// Answers at three levels: 400 for a malformed body or a blank name, 409 when the new name is
// taken, and 400 with the service's text for other failures. The name is tested in two stages,
// first its type and then its content.
void TemplateHandler::CloneTemplate(http::Context& c) {
  const std::string id = c.Param("id");
  const std::string raw(c.Body());
  log_.Debug("克隆請求原始數據", {{"template_id", id}, {"body", raw}, {"operation", "clone_template_raw"}});
  json body = core::ParseJsonOrDiscarded(raw);
  std::string err;
  // The order of the tests matters: the name is looked up only in a body known to be an object. An
  // absent or null name passes here and is caught by the blank test below.
  if (raw.empty()) {
    err = "EOF";
  } else if (body.is_discarded()) {
    err = "invalid character in JSON body";
  } else if (!body.is_object()) {
    err = "json: cannot unmarshal into CloneTemplateRequest";
  } else if (body.contains("name") && !body["name"].is_null() && !body["name"].is_string()) {
    err = "json: cannot unmarshal into field name of type string";
  }
  if (!err.empty()) {
    log_.Warn("模板克隆請求格式錯誤",
              {{"template_id", id}, {"error", err}, {"body", raw}, {"operation", "clone_template"}});
    c.JSON(400, json{{"error", "Invalid request format: " + err}, {"details", "Template name is required"}});
    return;
  }
  // value() gives a null for a missing name, so the type test covers absent and null alike and
  // both become an empty string.
  const std::string name = body.value("name", json()).is_string() ? body["name"].get<std::string>() : std::string();
  // Refuses a name that is empty or made only of ASCII white space. The name itself is not
  // trimmed: " lab " goes to the service with its spaces.
  if (name.find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
    log_.Warn("模板克隆名稱為空", {{"template_id", id}, {"operation", "clone_template"}});
    return Error(c, 400, "Template name cannot be empty");
  }
  log_.Info(
      "開始克隆模板",
      {{"source_template_id", id}, {"new_name", name}, {"user_id", kSystemUser}, {"operation", "clone_template"}});
  auto clone = service_->CloneTemplate(id, name, kSystemUser);
  if (!clone) {
    const std::string text = clone.error().What();
    log_.Error("模板克隆失敗", {{"source_template_id", id}, {"new_name", name}, {"error", clone.error()}});
    // The conflict is recognised by the wording of the error, so these three texts must stay in
    // step with what the service and the database report. With none of them present, the reply
    // falls back to 400.
    if (text.find("UNIQUE constraint failed") != std::string::npos ||
        text.find("already exists") != std::string::npos || text.find("名稱已存在") != std::string::npos) {
      // The suggestion is built from the requested name alone: "office" gives "office (2)".
      c.JSON(409, json{{"error", "Template name already exists"},
                       {"details", fmt::format("A template with the name '{}' already exists", name)},
                       {"suggested_name", name + " (2)"},
                       {"type", "name_conflict"}});
      return;
    }
    return Error(c, 400, text);
  }
  log_.Audit(
      "模板克隆成功",
      {{"source_template_id", id}, {"new_template_uuid", clone->UUID}, {"new_name", name}, {"user_id", kSystemUser}});
  c.JSONText(201, orm::ToJson(*clone));
}

// Renders a template with values from the request: the optional "context" object is handed to the
// service with the id, and the resulting config is returned.
void TemplateHandler::PreviewTemplate(http::Context& c) {
  const std::string id = c.Param("id");
  json body = core::ParseJsonOrDiscarded(c.Body());
  std::string err;
  if (c.Body().empty()) {
    err = "EOF";
  } else if (body.is_discarded() || !body.is_object()) {
    err = "invalid JSON object";
  } else if (body.contains("context") && !body["context"].is_null() && !body["context"].is_object()) {
    err = "json: cannot unmarshal into field context of type map[string]interface {}";
  }
  if (!err.empty()) {
    log_.Warn("模板預覽請求格式錯誤", {{"template_id", id}, {"error", err}});
    return Error(c, 400, err);
  }
  // A missing or null context becomes an empty object, so the service gets an object in every
  // case.
  json context = body.contains("context") && body["context"].is_object() ? body["context"] : json::object();
  log_.Debug(
      "產生模板預覽",
      {{"template_id", id}, {"context_keys", static_cast<int64_t>(context.size())}, {"operation", "preview_template"}});
  auto config = service_->PreviewTemplate(id, context);
  if (!config) {
    log_.Error("模板預覽失敗", {{"template_id", id}, {"error", config.error()}});
    return Error(c, 400, utils::ReplyText(config.error()));
  }
  log_.Info("模板預覽成功", {{"template_id", id}, {"config_size", static_cast<int64_t>(config->size())}});
  c.JSON(200, json{{"config", *config}});
}

}  // namespace qelvar::handlers
