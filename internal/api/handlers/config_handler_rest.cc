// ConfigHandler: the operator's configuration routes of one device.
#include <charconv>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/api/handlers/config_handler.h"
#include "internal/api/handlers/config_request.h"
#include "internal/api/handlers/utils.h"
#include "internal/services/configuration/configuration.h"
#include "internal/utils/response.h"
#include "platform/core/json_parse.h"
#include "platform/core/json_writer.h"
#include "platform/http/binding.h"

namespace qelvar::handlers {
namespace {

using logger::F;
using nlohmann::json;

constexpr std::string_view kSystemUser = "system";

// Holds only the version to go back to; the device comes from the path.
struct RollbackBody {
  int64_t Version = 0;
};
struct OrderEntry {
  std::string TemplateUUID;
  // Stays 0 when the entry leaves it out; the binder refuses a negative one.
  int64_t Order = 0;
};
struct OrderBody {
  std::vector<OrderEntry> TemplateOrders;
};
struct ApplyTemplateBody {
  std::string TemplateUUID;
};

// The binder is built on the first request and then shared. It is handed out as const, and the
// language makes the initialisation of a local static thread-safe.
const http::Binder<RollbackBody>& RollbackBinder() {
  static const auto b = http::Binder<RollbackBody>().Field("version", &RollbackBody::Version, "required");
  return b;
}
// The inner binder describes one entry of the list, so a missing template UUID or a negative order
// in an entry is a binding error; the outer "required" is about the list itself.
const http::Binder<OrderBody>& OrderBinder() {
  static const auto b =
      http::Binder<OrderBody>().Field("template_orders", &OrderBody::TemplateOrders,
                                      http::Binder<OrderEntry>()
                                          .Field("template_uuid", &OrderEntry::TemplateUUID, "required")
                                          .Field("order", &OrderEntry::Order, "min=0"),
                                      "required");
  return b;
}
const http::Binder<ApplyTemplateBody>& ApplyTemplateBinder() {
  static const auto b =
      http::Binder<ApplyTemplateBody>().Field("template_uuid", &ApplyTemplateBody::TemplateUUID, "required");
  return b;
}

// The key is present and not null.
bool Has(const json& body, std::string_view key) {
  // On a value that is not an object, find returns end(), so the answer is false and nothing is
  // thrown.
  auto it = body.find(std::string(key));
  return it != body.end() && !it->is_null();
}

// A required list key of a batch stub or a history delete: present, not
// null and a list.
bool HasList(const json& body, std::string_view key) { return Has(body, key) && body.at(std::string(key)).is_array(); }

}  // namespace

void ConfigHandler::GetDeviceConfig(http::Context& c) {
  const std::string uuid = c.Param("uuid");
  logger_.Debug("獲取設備配置", {F("device_uuid", uuid), F("operation", "get_config")});
  // Every failure of the read is answered as 404; the cause goes to the log only.
  auto record = service_->getDeviceConfiguration(uuid, /*read_only=*/true);
  if (!record) {
    logger_.Warn("設備配置未找到", {F("device_uuid", uuid), F("error", record.error())});
    Error(c, 404, "Configuration not found");
    return;
  }
  logger_.Info("成功獲取設備配置",
               {F("device_uuid", uuid), F("config_version", record->Version), F("checksum", record->Checksum)});
  c.JSONText(200, configreq::ConfigJSON(*record));
}

// Reads the edit, then takes one of two ways. Without a validating service it saves through
// service_ and gets a record or an error. With one it hands over the parts of the request and gets
// back an error, a validation result and a record, which are sorted out below.
void ConfigHandler::UpdateDeviceConfig(http::Context& c) {
  const std::string uuid = c.Param("uuid");
  auto body = configreq::BodyObject(c);
  // An error from reading the body is carried over into the type of the request, so that the one
  // check below covers a bad body and a bad field alike.
  auto req =
      body ? configreq::UpdateRequest(*body) : core::Result<services::UpdateConfigRequest>(core::Fail(body.error()));
  if (!req) {
    logger_.Warn("配置更新請求格式錯誤", {F("device_uuid", uuid), F("error", req.error())});
    Error(c, 400, utils::ReplyText(req.error()));
    return;
  }
  // Set after parsing, so it replaces any user the parsed request may hold.
  req->UserID = std::string(kSystemUser);
  logger_.Info("開始更新設備配置",
               {F("device_uuid", uuid), F("user_id", req->UserID),
                F("config_size", static_cast<int64_t>(req->Config ? req->Config->size() : 0)),
                F("template_count", static_cast<int64_t>(req->TemplateUUIDs ? req->TemplateUUIDs->size() : 0)),
                F("operation", "update_config")});
  // The service is optional; this branch gives a complete answer, and the code below can rely on
  // the pointer.
  if (!service_with_validation_) {
    auto saved = service_->UpdateDeviceConfiguration(uuid, *req);
    if (!saved) {
      logger_.Error("設備配置更新失敗", {F("device_uuid", uuid), F("user_id", req->UserID), F("error", saved.error())});
      Error(c, 400, utils::ReplyText(saved.error()));
      return;
    }
    logger_.Audit("設備配置更新成功", {F("device_uuid", uuid), F("user_id", req->UserID),
                                       F("config_version", saved->Version), F("checksum", saved->Checksum)});
    c.JSONText(200, configreq::ConfigJSON(*saved));
    return;
  }
  orm::JSON context;
  // The context arrives as text and is parsed here for the validating service. Text that does not
  // parse is logged and dropped, and the update goes on without it.
  if (req->Context) {
    auto parsed = orm::JSON::Parse(*req->Context);
    if (parsed) {
      context = std::move(*parsed);
    } else {
      logger_.Warn("解析 context 失敗", {F("device_uuid", uuid), F("error", parsed.error())});
    }
  }
  // Covers both an absent context and one that failed to parse: the service then gets an empty
  // object.
  if (!context.has_value()) context = orm::JSON(json::object());
  services::ValidatedUpdate out = service_with_validation_->UpdateDeviceConfigurationWithValidation(
      uuid, req->TemplateUUIDs, req->Variables, context, req->Config);
  // Two kinds of failure arrive here. A negative validation result is answered with its details,
  // so that the operator can see what to change; for any other error the text alone is sent.
  if (out.Error) {
    if (out.Result && !out.Result->IsValid) {
      // The lists may be absent, which counts as 0.
      const auto count = [](const auto& v) { return static_cast<int64_t>(v ? v->size() : 0); };
      logger_.Warn("配置驗證失敗", {F("device_uuid", uuid), F("error_count", count(out.Result->Errors)),
                                    F("warning_count", count(out.Result->Warnings))});
      std::string text;
      core::JsonWriter w(text);
      w.BeginObject();
      w.Key("error").String("配置驗證失敗，設備不支持該配置");
      // ToJson already gives finished JSON. Raw puts it in as an object, where String would send
      // it as one quoted text.
      w.Key("validation").Raw(orm::ToJson(*out.Result));
      w.EndObject();
      c.JSONText(400, std::move(text));
      return;
    }
    logger_.Error("設備配置更新失敗", {F("device_uuid", uuid), F("user_id", req->UserID), F("error", *out.Error)});
    Error(c, 400, out.Error->What());
    return;
  }
  // No error is set from here on, so the record is read without a test. The validation result may
  // still be absent, and the save is then logged as not passed.
  const bool passed = out.Result && out.Result->IsValid;
  logger_.Audit("設備配置更新成功（已驗證）",
                {F("device_uuid", uuid), F("user_id", req->UserID), F("config_version", out.Config->Version),
                 F("checksum", out.Config->Checksum), F("validation_passed", passed)});
  // Warnings do not stop the save. They are counted in the log, while the answer is built from the
  // saved record.
  if (out.Result && out.Result->Warnings && !out.Result->Warnings->empty()) {
    logger_.Warn("配置驗證包含警告",
                 {F("device_uuid", uuid), F("warning_count", static_cast<int64_t>(out.Result->Warnings->size()))});
  }
  c.JSONText(200, configreq::ConfigJSON(*out.Config));
}

// Reads the body in two passes: the binder checks the template UUID, then the raw object supplies
// the optional keys. st keeps the first failure of either pass, so there is a single place that
// answers 400.
void ConfigHandler::ApplyTemplate(http::Context& c) {
  const std::string uuid = c.Param("uuid");
  ApplyTemplateBody bound;
  core::Status st = c.ShouldBindJSON(bound, ApplyTemplateBinder());
  json body;
  services::ApplyTemplateRequest req;
  if (st) {
    body = *configreq::BodyObject(c);
    req.TemplateUUID = bound.TemplateUUID;
    auto context = configreq::Object(body, "context");
    // A bad context is passed on as the error of variables, so the test below covers both keys and
    // reports the context first.
    auto variables =
        context ? configreq::Object(body, "variables") : core::Result<orm::JSON>(core::Fail(context.error()));
    if (!variables) {
      st = core::Fail(variables.error());
    } else {
      req.Context = *context;
      req.Variables = *variables;
    }
    // Skipped once context or variables have failed, which keeps their error as the one reported.
    if (st && Has(body, "options")) {
      const json& o = body["options"];
      services::ApplyTemplateOptions options;
      // Pairs each key of the request with the flag it sets, so one loop body reads all three; the
      // first bad flag ends the loop with its error.
      for (auto [key, field] : {std::pair<std::string_view, bool*>{"merge_with_existing", &options.MergeWithExisting},
                                {"backup_current", &options.BackupCurrent},
                                {"preserve_custom", &options.PreserveCustom}}) {
        // The type is tested before a flag is read, so "options": [] fails at the first key with
        // the message given here.
        auto flag = o.is_object() ? configreq::Flag(o, key)
                                  : core::Result<bool>(core::Fail("json: field \"options\" must be an object"));
        if (!flag) {
          st = core::Fail(flag.error());
          break;
        }
        *field = *flag;
      }
      // Also reached after a bad flag, but the check of st below ends the request before req is
      // used.
      req.Options = options;
    }
  }
  if (!st) {
    logger_.Warn("模板應用請求格式錯誤", {F("device_uuid", uuid), F("error", st.error())});
    Error(c, 400, utils::ReplyText(st.error()));
    return;
  }
  logger_.Info("開始應用模板",
               {F("device_uuid", uuid), F("template_uuid", req.TemplateUUID), F("operation", "apply_template")});
  // The presence of the keys picks the call, not their content: "options": {} takes the call with
  // options, while absent or null keys take the plain one, which gets just the template and the
  // context.
  auto applied = Has(body, "variables") || Has(body, "options")
                     ? service_->ApplyTemplateWithOptions(uuid, req)
                     : service_->ApplyTemplate(uuid, req.TemplateUUID, req.Context);
  if (!applied) {
    logger_.Error("模板應用失敗",
                  {F("device_uuid", uuid), F("template_uuid", req.TemplateUUID), F("error", applied.error())});
    Error(c, 400, utils::ReplyText(applied.error()));
    return;
  }
  logger_.Info("模板應用成功",
               {F("device_uuid", uuid), F("template_uuid", req.TemplateUUID), F("config_version", applied->Version)});
  c.JSONText(200, configreq::ConfigJSON(*applied));
}

// Reads no body: the path alone says which device is meant. Any refusal by the service is answered
// with 400.
void ConfigHandler::ApplyConfig(http::Context& c) {
  if (auto st = service_->ApplyConfiguration(c.Param("uuid"), kSystemUser); !st) {
    Error(c, 400, utils::ReplyText(st.error()));
    return;
  }
  c.JSON(200, json{{"status", "Configuration applied"}});
}

// Lists the history with readable UCI text filled in for each row where it can be had: from the
// stored archive if there is one, else by converting the stored JSON. A row is listed even when
// neither source yields text.
void ConfigHandler::GetConfigHistory(http::Context& c) {
  const std::string uuid = c.Param("uuid");
  const int64_t limit = getIntParam(c, "limit", 20);
  // The clamp keeps the cast to int within range: a limit of -5 becomes 0, and one above the
  // largest int becomes that largest int.
  auto rows = service_->ConfigRepo()->GetConfigHistory(
      uuid, static_cast<int>(std::clamp<int64_t>(limit, 0, std::numeric_limits<int>::max())));
  if (!rows) {
    Error(c, 500, utils::ReplyText(rows.error()));
    return;
  }
  // The hand-written store answers an empty history as null, the mapper as [].
  if (rows->empty() && service_->ConfigRepo()->Packaged()) {
    c.JSONText(200, "null");
    return;
  }
  std::string out = "[";
  // Taken by non-const reference because UCIConfig is filled in on the loaded row. This changes
  // the answer only; nothing is written back.
  for (models::ConfigHistory& row : *rows) {
    if (!row.TarGzData.empty()) {
      const std::string archive(row.TarGzData.begin(), row.TarGzData.end());
      if (auto uci = services::ConfigService::ExtractUCIFromTarGz(archive)) {
        row.UCIConfig = std::move(*uci);
      } else {
        // One unreadable archive does not fail the list: the row goes out with the UCI text it was
        // loaded with.
        logger_.Warn("無法從 tar.gz 提取 UCI 配置", {F("history_id", row.ID), F("error", uci.error())});
      }
    } else if (!row.Config.empty()) {
      // Text that is not valid JSON gives a discarded value, which is not an object, so the row
      // keeps its UCI text and no exception is thrown.
      const json doc = core::ParseJsonOrDiscarded(row.Config.text());
      if (doc.is_object()) row.UCIConfig = services::ConfigService::ConvertToUCI(doc);
    }
    // While only the opening bracket is there the length is 1 and no comma is due, so two rows a
    // and b come out as [a,b].
    if (out.size() > 1) out += ',';
    out += orm::ToJson(row);
  }
  out += ']';
  c.JSONText(200, std::move(out));
}

void ConfigHandler::DeleteConfigHistory(http::Context& c) {
  const std::string uuid = c.Param("uuid");
  const std::string text = c.Param("id");
  uint32_t id = 0;
  // Strict by design of from_chars: for an unsigned type it takes no sign and no leading space. It
  // stops at the first character that is not a digit, so "12a" reads 12 and leaves end short of
  // the text's end. "4294967296" is one above the range of uint32_t and sets ec.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    logger_.Warn("無效的歷史記錄ID",
                 {F("device_uuid", uuid), F("history_id", text),
                  F("error", ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax")});
    Error(c, 400, "Invalid history ID");
    return;
  }
  logger_.Info("開始刪除配置歷史記錄",
               {F("device_uuid", uuid), F("history_id", id), F("operation", "delete_config_history")});
  if (auto st = service_->DeleteConfigHistory(id); !st) {
    // An unknown id is the caller's matter and answers 404; any other failure of the delete
    // answers 500.
    if (core::Is(st.error(), core::kRecordNotFound)) {
      logger_.Warn("配置歷史記錄未找到", {F("device_uuid", uuid), F("history_id", id)});
      Error(c, 404, "Configuration history not found");
      return;
    }
    logger_.Error("刪除配置歷史記錄失敗", {F("device_uuid", uuid), F("history_id", id), F("error", st.error())});
    Error(c, 500, utils::ReplyText(st.error()));
    return;
  }
  logger_.Audit("配置歷史記錄刪除成功", {F("device_uuid", uuid), F("history_id", id)});
  c.JSON(200, json{{"message", "Configuration history deleted successfully"}});
}

// The whole list is checked before the service is called, so one bad entry refuses the request and
// nothing is deleted. An empty list passes the checks and is handed on as it is.
void ConfigHandler::BatchDeleteConfigHistory(http::Context& c) {
  const std::string uuid = c.Param("uuid");
  auto body = configreq::BodyObject(c);
  std::vector<uint64_t> ids;
  // body must be tested first, since HasList reads through it.
  bool ok = body && HasList(*body, "history_ids");
  if (ok) {
    for (const json& e : (*body)["history_ids"]) {
      // The parser stores non-negative integers as unsigned; the second test admits a signed value
      // that is not negative. So 7 passes, while -1, 7.0 and "7" do not.
      if (!e.is_number_unsigned() && !(e.is_number_integer() && e.get<int64_t>() >= 0)) {
        ok = false;
        break;
      }
      ids.push_back(e.get<uint64_t>());
    }
  }
  if (!ok) {
    logger_.Warn("無效的批量刪除請求",
                 {F("device_uuid", uuid),
                  F("error", body ? std::string("history_ids must be a list of ids") : body.error().What())});
    Error(c, 400, "Invalid request");
    return;
  }
  const json list = ids;
  logger_.Info("開始批量刪除配置歷史記錄",
               {F("device_uuid", uuid), F("history_ids", list), F("count", static_cast<int64_t>(ids.size())),
                F("operation", "batch_delete_config_history")});
  if (auto st = service_->BatchDeleteConfigHistory(ids); !st) {
    logger_.Error("批量刪除配置歷史記錄失敗", {F("device_uuid", uuid), F("history_ids", list), F("error", st.error())});
    Error(c, 500, utils::ReplyText(st.error()));
    return;
  }
  logger_.Audit("配置歷史記錄批量刪除成功", {F("device_uuid", uuid), F("count", static_cast<int64_t>(ids.size()))});
  // The count is the length of the list that was sent, repeats included; it is not taken from the
  // service.
  c.JSON(200, json{{"message", "Configuration history records deleted successfully"}, {"count", ids.size()}});
}

void ConfigHandler::PreviewConfig(http::Context& c) {
  auto body = configreq::BodyObject(c);
  // Failures are chained: a bad body becomes the error of uuids, and that in turn the error of
  // context. One test of context then catches all three and reports the earliest.
  core::Result<std::optional<std::vector<std::string>>> uuids =
      body ? configreq::Texts(*body, "template_uuids")
           : core::Result<std::optional<std::vector<std::string>>>(core::Fail(body.error()));
  core::Result<orm::JSON> context =
      uuids ? configreq::Object(*body, "context") : core::Result<orm::JSON>(core::Fail(uuids.error()));
  if (!context) {
    Error(c, 400, utils::ReplyText(context.error()));
    return;
  }
  // There are two levels here: the Result says whether the key could be read, the optional inside
  // it whether there was a list. The absent list is refused only now, after the errors of reading.
  if (!*uuids) {
    Error(c, 400, "the key \"template_uuids\" is required");
    return;
  }
  auto preview = service_->PreviewConfiguration(c.Param("uuid"), **uuids, *context);
  if (!preview) {
    Error(c, 400, utils::ReplyText(preview.error()));
    return;
  }
  // The preview is put in without quotes, so it must already be JSON text for the answer to be
  // valid JSON.
  c.JSONText(200, "{\"config\":" + *preview + "}");
}

// A configuration that fails validation is still a completed check and answers 200 with "valid"
// false. 400 is kept for a body that cannot be read or has no configuration in it.
void ConfigHandler::ValidateConfig(http::Context& c) {
  auto body = configreq::BodyObject(c);
  if (!body || !Has(*body, "config")) {
    const std::string error = body ? "the key \"config\" is required" : body.error().What();
    logger_.Warn("配置驗證請求格式錯誤", {F("error", error), F("operation", "validate_config")});
    Error(c, 400, error);
    return;
  }
  // Has above made sure that the key is there and not null, which this dereference relies on.
  const std::string text = *configreq::Raw(*body, "config");
  const auto size = static_cast<int64_t>(text.size());
  logger_.Debug("開始配置驗證", {F("config_size", size), F("operation", "validate_config")});
  if (auto st = service_->ValidateConfiguration(text); !st) {
    logger_.Warn("配置驗證失敗", {F("config_size", size), F("validation_error", st.error())});
    // "errors" is a list in both answers, with one text here and none on success, so a client
    // reads it the same way each time.
    c.JSON(200, json{{"valid", false}, {"errors", json::array({utils::ReplyText(st.error())})}});
    return;
  }
  logger_.Info("配置驗證成功", {F("config_size", size)});
  c.JSON(200, json{{"valid", true}, {"errors", json::array()}});
}

void ConfigHandler::RollbackConfig(http::Context& c) {
  RollbackBody body;
  if (auto st = c.ShouldBindJSON(body, RollbackBinder()); !st) {
    Error(c, 400, utils::ReplyText(st.error()));
    return;
  }
  // A device without a stored record has no history to go back to: refused
  // without generating one, so a refused rollback writes nothing.
  auto config_id = service_->StoredConfigID(c.Param("uuid"));
  if (!config_id) {
    Error(c, 404, "Configuration not found");
    return;
  }
  // The service wants the id of the stored record and not the device's UUID, hence the lookup
  // before this call.
  auto restored = service_->RollbackConfiguration(*config_id, static_cast<int>(body.Version), kSystemUser);
  if (!restored) {
    Error(c, 400, utils::ReplyText(restored.error()));
    return;
  }
  c.JSONText(200, configreq::ConfigJSON(*restored));
}

void ConfigHandler::UpdateTemplateOrder(http::Context& c) {
  OrderBody body;
  if (auto st = c.ShouldBindJSON(body, OrderBinder()); !st) {
    Error(c, 400, utils::ReplyText(st.error()));
    return;
  }
  std::map<std::string, int> orders;
  // A template listed twice keeps its last order: "a" with 1 and later "a" with 3 leaves 3.
  for (const OrderEntry& e : body.TemplateOrders) orders[e.TemplateUUID] = static_cast<int>(e.Order);
  if (auto st = service_->UpdateTemplateOrder(c.Param("uuid"), orders); !st) {
    // A missing device or record is told apart from a failed write, so 404 means that there was
    // nothing to reorder.
    if (core::Is(st.error(), core::kRecordNotFound)) {
      Error(c, 404, "Device or config not found");
      return;
    }
    Error(c, 500, utils::ReplyText(st.error()));
    return;
  }
  c.JSON(200, json{{"status", "OK"}, {"message", "Template order updated successfully"}});
}

void ConfigHandler::GetTemplateConflicts(http::Context& c) {
  auto result = service_->GetTemplateConflicts(c.Param("uuid"));
  if (!result) {
    // The same split as for the template order: 404 when the record is missing, 500 for any other
    // failure.
    if (core::Is(result.error(), core::kRecordNotFound)) {
      Error(c, 404, "Device or config not found");
      return;
    }
    Error(c, 500, utils::ReplyText(result.error()));
    return;
  }
  c.JSONText(200, result->MarshalJSON());
}

void ConfigHandler::PreviewConfigDetailed(http::Context& c) {
  auto body = configreq::BodyObject(c);
  auto req = body ? configreq::PreviewDetailedRequest(*body)
                  : core::Result<services::PreviewConfigDetailedRequest>(core::Fail(body.error()));
  if (!req) {
    Error(c, 400, utils::ReplyText(req.error()));
    return;
  }
  // Set after parsing, so the device in the path counts, whatever the body may have named.
  req->DeviceUUID = c.Param("uuid");
  auto preview = service_->PreviewConfigurationDetailed(*req);
  if (!preview) {
    Error(c, 400, utils::ReplyText(preview.error()));
    return;
  }
  c.JSONText(200, preview->MarshalJSON());
}

void ConfigHandler::BatchApplyConfig(http::Context& c) {
  auto body = configreq::BodyObject(c);
  // The body is tested first because HasList reads through it. A missing key, a null and a value
  // that is not a list all get the same text.
  if (!body || !HasList(*body, "device_uuids")) {
    Error(c, 400, body ? "the key \"device_uuids\" is required" : utils::ReplyText(body.error()));
    return;
  }
  Error(c, 501, "Not implemented");
}

void ConfigHandler::BatchValidateConfig(http::Context& c) {
  auto body = configreq::BodyObject(c);
  if (!body || !HasList(*body, "configs")) {
    Error(c, 400, body ? "the key \"configs\" is required" : utils::ReplyText(body.error()));
    return;
  }
  Error(c, 501, "Not implemented");
}

}  // namespace qelvar::handlers
