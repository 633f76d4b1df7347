/*
 * Answers the validation routes by reading a JSON body (all but the rules route), asking the
 * shared validating service or a capability validator, and writing one JSON reply. Body errors
 * answer 400 before any service call; most service failures take their status from
 * utils::FailureStatus. An invalid configuration is an ordinary 200 result on the validate routes,
 * but on the update route it is a 400 that carries the validation result. Larger replies are
 * assembled as text with JsonWriter, so results already serialized can be embedded as they are.
 */
#include "internal/api/handlers/config_validation_handler.h"

#include <exception>
#include <set>

#include <nlohmann/json.hpp>

#include "internal/api/handlers/config_request.h"
#include "internal/api/handlers/device_common.h"
#include "internal/api/middleware/recovery.h"
#include "internal/services/configuration/configuration.h"
#include "internal/utils/response.h"
#include "platform/core/exception_text.h"
#include "platform/core/json_writer.h"
#include "platform/crypto/crypto.h"
#include "platform/orm/orm.h"

namespace qelvar::handlers {
namespace {

using logger::F;
using nlohmann::json;

void Fixed(http::Context& c, int status, std::string_view error) { c.JSON(status, json{{"error", error}}); }
void WithDetails(http::Context& c, int status, std::string_view error, const core::Error& cause) {
  c.JSON(status, json{{"error", error}, {"details", utils::ReplyText(cause)}});
}
void BadBody(http::Context& c, const core::Error& cause) { WithDetails(c, 400, "無效的請求格式", cause); }

// {"updated_devices", "updated_count", "skipped_devices", "skipped_count"};
// empty lists as null.
std::string TemplateResult(const std::vector<std::string>& updated, const std::string& skipped_json, size_t skipped) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  w.Key("updated_devices");
  if (updated.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const std::string& u : updated) w.String(u);
    w.EndArray();
  }
  w.Key("updated_count").Int(static_cast<int64_t>(updated.size()));
  w.Key("skipped_devices");
  // The list arrives as finished text, so its length has to come separately; with no entries the
  // text is ignored and null is written.
  if (skipped == 0) {
    w.Null();
  } else {
    w.Raw(skipped_json);
  }
  w.Key("skipped_count").Int(static_cast<int64_t>(skipped));
  w.EndObject();
  return out;
}

// The template part of a body, read in order: "template_uuids", "variables",
// "context", then the flag `flag`; the first bad member fails the read.
struct TemplateRequest {
  // Kept whole so that callers can still read the keys of their own route, such as "config" or
  // "user_config", after the shared members are taken out.
  json body;
  std::optional<std::vector<std::string>> uuids;
  orm::JSON variables;
  orm::JSON context;
  bool flag = false;
};

// The name in `flag` differs by route: "use_current_config" for validation, "force_update" for
// updates. The parameter is the key to look up, while r.flag is the value found there, false when
// the key is missing.
core::Result<TemplateRequest> ReadTemplateRequest(const http::Context& c, std::string_view flag) {
  auto body = configreq::BodyObject(c);
  if (!body) return core::Fail(body.error());
  TemplateRequest r;
  r.body = std::move(*body);
  auto uuids = configreq::Texts(r.body, "template_uuids");
  if (!uuids) return core::Fail(uuids.error());
  r.uuids = std::move(*uuids);
  auto variables = configreq::Object(r.body, "variables");
  if (!variables) return core::Fail(variables.error());
  r.variables = std::move(*variables);
  auto context = configreq::Object(r.body, "context");
  if (!context) return core::Fail(context.error());
  r.context = std::move(*context);
  auto set = configreq::Flag(r.body, flag);
  if (!set) return core::Fail(set.error());
  r.flag = *set;
  return r;
}

}  // namespace

ConfigValidationHandler::ConfigValidationHandler(std::shared_ptr<services::ConfigServiceWithValidation> service,
                                                 const logger::Logger& logger)
    : service_(std::move(service)), logger_(logger.WithModule("config_validation_handler")) {}

std::unique_ptr<ConfigValidationHandler> NewConfigValidationHandler(
    std::shared_ptr<services::ConfigServiceWithValidation> service, const logger::Logger& logger) {
  return std::make_unique<ConfigValidationHandler>(std::move(service), logger);
}

// Picks one of three sources for the configuration to check: the device's existing one when the
// flag is set, else the "config" of the body, else one generated from templates, variables and
// context.
void ConfigValidationHandler::ValidateDeviceConfig(http::Context& c) {
  const std::string uuid = c.Param("uuid");
  auto req = ReadTemplateRequest(c, "use_current_config");
  if (!req) {
    BadBody(c, req.error());
    return;
  }
  const std::optional<std::string> config = configreq::Raw(req->body, "config");
  // The flag wins over "config": with both present the body's text is not used. config is
  // dereferenced only when the flag is false, and then this condition has already shown that it
  // holds a value.
  if (req->flag || config) {
    auto result = req->flag ? service_->ValidateExistingConfiguration(uuid)
                            : service_->ValidateDeviceConfiguration(uuid, *config);
    if (!result) {
      logger_.Error("配置驗證失敗", {F("device_uuid", uuid), F("error", result.error())});
      WithDetails(c, utils::FailureStatus(result.error()), "驗證執行失敗", result.error());
      return;
    }
    c.JSONText(200, orm::ToJson(*result));
    return;
  }
  services::ValidatedConfiguration generated;
  // An empty list is handled like a missing one, so [] falls through to the generation that takes
  // no template list.
  if (req->uuids && !req->uuids->empty()) {
    logger_.Info("使用提供的模板列表進行驗證", {F("device_uuid", uuid), F("template_uuids", json(*req->uuids)),
                                                F("template_count", static_cast<int64_t>(req->uuids->size()))});
    generated = service_->GenerateFinalConfigurationWithUserConfigAndTemplates(uuid, req->uuids, req->variables,
                                                                               req->context, std::nullopt);
  } else {
    generated = service_->GenerateFinalConfigurationWithValidation(uuid, req->variables, req->context);
  }
  // A generation failure ends the request here, before the result is looked at, so an error is not
  // reported as a valid configuration.
  if (generated.Error) {
    WithDetails(c, utils::FailureStatus(*generated.Error), "生成配置失敗", *generated.Error);
    return;
  }
  models::ValidationResult result;
  // Generation can succeed without a validation result. The reply then is a plain valid result for
  // this device, with the MD5 of the generated text filled in as its checksum (of empty text if
  // there is no Config).
  if (generated.Result) {
    result = std::move(*generated.Result);
  } else {
    // The checksum of the generated document itself, not the download's.
    result = services::PlainValidResult(uuid);
    result.ConfigChecksum = crypto::Md5Hex(generated.Config.value_or(""));
  }
  c.JSONText(200, orm::ToJson(result));
}

void ConfigValidationHandler::BatchValidateConfigs(http::Context& c) {
  auto body = configreq::BodyObject(c);
  // Carries a body error over into the type of the list, so that a bad body, a list of the wrong
  // type and a missing key all leave through the one 400 below.
  auto uuids = body ? configreq::Texts(*body, "device_uuids")
                    : core::Result<std::optional<std::vector<std::string>>>(core::Fail(body.error()));
  // The inner optional tells a missing key from an empty list: {} is refused here, while
  // {"device_uuids":[]} goes on to the service with nothing to check.
  if (uuids && !*uuids) uuids = core::Fail("the key \"device_uuids\" is required");
  if (!uuids) {
    BadBody(c, uuids.error());
    return;
  }
  std::map<std::string, models::ValidationResult> results;
  try {
    // The first star opens the Result, the second the optional; the checks above have shown that
    // both hold a value.
    results = service_->BatchValidateConfigurations(**uuids);
  } catch (...) {
    // This call reports failure by throwing, so the exception is turned into a core::Error to get
    // the same log entry and JSON reply as other failures.
    const core::Error cause(core::ExceptionText(std::current_exception()));
    logger_.Error("批量驗證失敗", {F("device_count", static_cast<int64_t>((*uuids)->size())), F("error", cause)});
    WithDetails(c, utils::FailureStatus(cause), "批量驗證執行失敗", cause);
    return;
  }
  int64_t valid = 0;
  int64_t warning = 0;
  int64_t error = 0;
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  w.Key("results").BeginObject();
  // Each result lands in exactly one counter. Warnings count only for a valid configuration: an
  // invalid one with warnings adds to error alone. The map gives the results in the order of their
  // uuids, not in that of the request.
  for (const auto& [uuid, r] : results) {
    if (!r.IsValid) {
      ++error;
    } else if (r.Warnings && !r.Warnings->empty()) {
      ++warning;
    } else {
      ++valid;
    }
    w.Key(uuid).Raw(orm::ToJson(r));
  }
  w.EndObject();
  w.Key("summary").BeginObject();
  // Taken from the request list, not from the map. A uuid sent twice counts twice here but can
  // have only one entry in results, so the three counters may add up to less than total.
  w.Key("total").Int(static_cast<int64_t>((*uuids)->size()));
  w.Key("valid").Int(valid);
  w.Key("warning").Int(warning);
  w.Key("error").Int(error);
  w.EndObject();
  w.EndObject();
  c.JSONText(200, std::move(out));
}

void ConfigValidationHandler::GetValidationRules(http::Context& c) {
  const auto& validator = service_->Validator();
  // The service may run without a validator; that is answered with 503 before the pointer is used.
  if (!validator) {
    Fixed(c, 503, "驗證服務未啟用");
    return;
  }
  // Loads the rules on each call; the reply only confirms that this worked and does not list them.
  if (auto st = validator->LoadValidationRules(); !st) {
    logger_.Error("載入驗證規則失敗", {F("error", st.error())});
    WithDetails(c, utils::FailureStatus(st.error()), "載入驗證規則失敗", st.error());
    return;
  }
  c.JSON(200, json{{"message", "驗證規則已載入"}, {"enabled", true}});
}

void ConfigValidationHandler::PreviewConfigWithValidation(http::Context& c) {
  const std::string uuid = c.Param("uuid");
  auto body = configreq::BodyObject(c);
  auto req = body ? configreq::PreviewDetailedRequest(*body)
                  : core::Result<services::PreviewConfigDetailedRequest>(core::Fail(body.error()));
  if (!req) {
    BadBody(c, req.error());
    return;
  }
  // The device comes from the route. PreviewDetailedRequest reads no such key from the body, so it
  // must be set before the service call.
  req->DeviceUUID = uuid;
  auto preview = service_->PreviewConfigurationDetailedWithValidation(*req);
  if (!preview) {
    logger_.Error("配置預覽失敗", {F("device_uuid", uuid), F("error", preview.error())});
    WithDetails(c, utils::FailureStatus(preview.error()), "配置預覽失敗", preview.error());
    return;
  }
  c.JSONText(200, preview->MarshalJSON());
}

// Sorts a failed update into three replies: a failed validation with its full result, an unsafe
// value with its own text, and anything else with a logged cause. A success returns the stored
// record, plus the validation if one was made.
void ConfigValidationHandler::UpdateConfigWithValidation(http::Context& c) {
  const std::string uuid = c.Param("uuid");
  auto req = ReadTemplateRequest(c, "force_update");
  if (!req) {
    BadBody(c, req.error());
    return;
  }
  services::ValidatedUpdate out = service_->UpdateDeviceConfigurationWithValidation(
      uuid, req->uuids, req->variables, req->context, configreq::Raw(req->body, "user_config"),
      /*skip_validation=*/req->flag);
  if (out.Error) {
    std::string text;
    core::JsonWriter w(text);
    // Tested before the error kinds, because the error alone would not show the client which
    // checks failed. An error with a valid or absent result goes on to the cases below.
    if (out.Result && !out.Result->IsValid) {
      w.BeginObject();
      w.Key("error").String("配置驗證失敗");
      w.Key("validation").Raw(orm::ToJson(*out.Result));
      w.Key("action").String("blocked");
      w.EndObject();
      c.JSONText(400, std::move(text));
      return;
    }
    if (core::Is(*out.Error, services::kUnsafeConfigValue)) {
      Fixed(c, 400, out.Error->What());
      return;
    }
    logger_.Error("配置更新失敗", {F("device_uuid", uuid), F("error", *out.Error)});
    WithDetails(c, utils::FailureStatus(*out.Error), "配置更新失敗", *out.Error);
    return;
  }
  std::string text;
  core::JsonWriter w(text);
  w.BeginObject();
  w.Key("success").Bool(true);
  // Relies on the service filling in Config whenever it sets no Error.
  w.Key("config").Raw(configreq::ConfigJSON(*out.Config));
  w.Key("action").String("saved");
  if (out.Result) w.Key("validation").Raw(orm::ToJson(*out.Result));
  w.EndObject();
  c.JSONText(200, std::move(text));
}

// Checks one template text against each device that uses the template, either by direct reference
// or by a shared tag. The same text goes to the validator for each device; nothing is generated
// per device and nothing is stored.
void ConfigValidationHandler::ValidateTemplateConfig(http::Context& c) {
  const std::string id = c.Param("id");
  auto body = configreq::BodyObject(c);
  // Puts the missing key into body as an error, so it shares the 400 below; the unchecked
  // dereference of Raw after it depends on this.
  if (body && !configreq::Raw(*body, "config")) body = core::Fail("the key \"config\" is required");
  if (!body) {
    BadBody(c, body.error());
    return;
  }
  const std::string config = *configreq::Raw(*body, "config");
  logger_.Info("開始驗證模板配置", {F("template_id", id), F("config_size", static_cast<int64_t>(config.size()))});
  // Any lookup failure answers 404; its cause goes only to the log.
  auto tmpl = service_->Config().TemplateRepo()->GetByID(id);
  if (!tmpl) {
    logger_.Error("無法找到模板", {F("template_id", id), F("error", tmpl.error())});
    Fixed(c, 404, "模板未找到");
    return;
  }
  const auto& devices_repo = service_->Config().DeviceRepo();
  auto devices = devices_repo->GetByTemplateID(id);
  if (!devices) {
    logger_.Error("獲取模板關聯設備失敗", {F("template_id", id), F("error", devices.error())});
    c.JSON(200, json{{"is_valid", true},
                     {"template_name", tmpl->Name},
                     {"device_count", 0},
                     {"message", "設備查詢暫時不可用，模板已成功創建"},
                     {"validation_result",
                      {{"updated_devices", json::array()},
                       {"updated_count", 0},
                       {"skipped_devices", json::array()},
                       {"skipped_count", 0}}}});
    return;
  }
  std::vector<models::Device> list = std::move(*devices);
  const std::vector<std::string> tags = repository::TagsOf(tmpl->Tags.text());
  if (!tags.empty()) {
    auto matched = devices_repo->GetDevicesByTags(tags);
    // Tag matches are an addition: if their lookup fails, the check goes on with the directly
    // linked devices.
    if (!matched) {
      logger_.Warn("查找 tag-matched 設備失敗", {F("template_id", id), F("error", matched.error())});
    } else if (!matched->empty()) {
      logger_.Info("找到 tag-matched 設備", {F("template_id", id), F("count", static_cast<int64_t>(matched->size()))});
      // Merges without repeats, direct devices first. With direct [a, b] and matched [b, c], seen
      // starts as {a, b}; inserting b reports false and it is dropped, c is new and is appended,
      // giving [a, b, c].
      std::set<std::string> seen;
      for (const auto& d : list) seen.insert(d.UUID);
      for (auto& d : *matched) {
        if (seen.insert(d.UUID).second) list.push_back(std::move(d));
      }
      logger_.Info("合併後的設備列表", {F("total_devices", static_cast<int64_t>(list.size()))});
    }
  }
  if (list.empty()) {
    logger_.Info("模板未被任何設備使用（包括直接引用和 tag 匹配），跳過驗證", {F("template_id", id)});
    c.JSON(200, json{{"is_valid", true}, {"message", "模板未被任何設備使用"}, {"device_count", 0}});
    return;
  }
  try {
    auto validator = createCapabilityValidator();
    // Holds the devices that passed the check; this loop does not change any device.
    std::vector<std::string> updated;
    std::string skipped_json = "[";
    size_t skipped = 0;
    const auto skip = [&](const models::Device& d, const std::vector<std::string>& errors) {
      // Compares the count from before the increment, so the first entry gets no comma and each
      // later one does.
      if (skipped++ > 0) skipped_json += ',';
      skipped_json += core::ToJson(json{{"device_uuid", d.UUID}, {"device_name", d.Name}, {"errors", errors}});
    };
    for (const models::Device& d : list) {
      // The inner try keeps one device's exception from ending the loop: that device is listed as
      // skipped with a fixed text, the exception's own text goes to the log, and the next device
      // is still checked.
      try {
        auto r = validator->ValidateConfiguration(d.UUID, config);
        if (!r) {
          logger_.Warn("設備驗證失敗", {F("device_uuid", d.UUID), F("device_name", d.Name), F("error", r.error())});
          skip(d, {r.error().What()});
        } else if (r->IsValid) {
          updated.push_back(d.UUID);
        } else {
          std::vector<std::string> messages;
          if (r->Errors) {
            for (const auto& e : *r->Errors) messages.push_back(e.Message);
          }
          skip(d, messages);
        }
      } catch (...) {
        logger_.Warn("單個設備驗證崩潰",
                     {F("device_uuid", d.UUID), F("panic", core::ExceptionText(std::current_exception()))});
        skip(d, {"驗證過程中發生錯誤"});
      }
    }
    skipped_json += ']';
    if (skipped > 0) {
      logger_.Warn("模板配置與部分設備不兼容", {F("template_id", id), F("template_name", tmpl->Name),
                                                F("incompatible_count", static_cast<int64_t>(skipped))});
    }
    std::string out;
    core::JsonWriter w(out);
    w.BeginObject();
    // One skipped device makes the whole answer invalid. With three devices of which one fails,
    // is_valid is false, device_count 3, updated_count 2 and skipped_count 1.
    w.Key("is_valid").Bool(skipped == 0);
    w.Key("template_name").String(tmpl->Name);
    w.Key("device_count").Int(static_cast<int64_t>(list.size()));
    w.Key("validation_result").Raw(TemplateResult(updated, skipped_json, skipped));
    w.EndObject();
    c.JSONText(200, std::move(out));
  } catch (...) {
    logger_.Error("驗證過程發生錯誤",
                  {F("template_id", id), F("panic", core::ExceptionText(std::current_exception()))});
    // Adds the template to the log, then lets the caller of the handler deal with the exception;
    // no reply has been written for it here.
    throw;
  }
}

}  // namespace qelvar::handlers
