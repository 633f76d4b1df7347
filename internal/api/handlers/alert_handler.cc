/*
 * Each route takes its input from the path, query or body, makes one call to the shared alert
 * service and turns the result into a reply. Routes that name one alert run the ID through PathID
 * first; when that returns nothing the 400 has already been sent, so the handler must simply
 * return. Acknowledge and clear share one method steered by a flag. A service failure is logged
 * before its error reply, and a successful change or delete leaves an audit line before its
 * success reply.
 */
#include "internal/api/handlers/alert_handler.h"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/middleware/auth.h"
#include "internal/services/alerts/alerts.h"
#include "internal/utils/response.h"
#include "platform/core/json_writer.h"

namespace qelvar::handlers {
namespace {

using logger::Err;

// Writes the rows straight into one string that is already JSON, so the envelope takes it as
// EncodedJSON instead of building a tree. An empty list comes out as "[]", not null.
template <typename List>
utils::EncodedJSON EncodeList(const List& list) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginArray();
  for (const auto& r : list) orm::WriteJson(w, r);
  w.EndArray();
  return {std::move(out)};
}

// The route's alert ID, or a 400 reply.
std::optional<uint32_t> PathID(http::Context& c) {
  auto id = ParseAlertID(c.Param("id"));
  if (id) return *id;
  utils::ErrorResponse(c, 400, "Invalid alert ID", id.error());
  return std::nullopt;
}

}  // namespace

core::Result<uint32_t> ParseAlertID(std::string_view text) {
  // Built before the checks because both failures start with it: "abc" ends as strconv.ParseUint:
  // parsing "abc": invalid syntax.
  const std::string quoted = fmt::format("strconv.ParseUint: parsing \"{}\"", text);
  uint64_t v = 0;
  // This check decides which error the caller sees. Without it "12x" would stop parsing at the x
  // and be reported as out of range.
  const bool digits = !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
  if (!digits) return core::Fail(quoted + ": invalid syntax");
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Reading into 64 bits lets 4294967296 parse whole and then fail the UINT32_MAX test, while a
  // number too long for 64 bits fails through ec. After this the cast loses nothing.
  if (ec != std::errc() || end != text.data() + text.size() || v > UINT32_MAX) {
    return core::Fail(quoted + ": value out of range");
  }
  return static_cast<uint32_t>(v);
}

AlertHandler::AlertHandler(std::shared_ptr<services::AlertService> service, const logger::Logger& parent)
    : service_(std::move(service)), log_(parent.WithModule("alert_handler")) {}

std::unique_ptr<AlertHandler> NewAlertHandler(std::shared_ptr<services::AlertService> service,
                                              const logger::Logger& parent) {
  return std::make_unique<AlertHandler>(std::move(service), parent);
}

void AlertHandler::GetAlerts(http::Context& c) {
  repository::AlertFilters filters;
  for (const char* key : {"device_uuid", "type", "status", "condition"}) {
    const std::string v = c.Query(key);
    // A parameter that is absent or empty sets no filter, so "?status=active&device_uuid=" filters
    // on status alone.
    if (!v.empty()) filters[key] = v;
  }
  auto alerts = service_->GetAlerts(filters);
  if (!alerts) {
    log_.Error("獲取告警列表失敗", {{"filters", services::AlertListCacheKey(filters)}, Err(alerts.error())});
    return utils::ErrorResponse(c, 500, "Failed to get alerts", alerts.error());
  }
  utils::SuccessResponse(c, "alerts", EncodeList(*alerts));
}

void AlertHandler::GetAlertStats(http::Context& c) {
  const bool quiet = logger::IsPackaged();
  if (!quiet) log_.Debug("獲取告警統計請求");
  auto stats = service_->GetAlertStats();
  if (!stats) {
    log_.Error("獲取告警統計失敗", {Err(stats.error())});
    return utils::ErrorResponse(c, 500, "Failed to get alert stats", stats.error());
  }
  // Starting from an object keeps empty stats as {}; a default json value would be sent as null.
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : *stats) out[k] = v;
  if (!quiet) log_.Debug("告警統計查詢成功", {{"stats", logger::Value(out)}});
  utils::SuccessResponse(c, "stats", out);
}

void AlertHandler::GetAlert(http::Context& c) {
  auto id = PathID(c);
  if (!id) return;
  auto alert = service_->GetAlert(*id);
  if (!alert) {
    log_.Error("獲取告警詳情失敗", {{"alert_id", *id}, Err(alert.error())});
    return utils::ErrorResponse(c, utils::FailureStatus(alert.error()), "Failed to get alert", alert.error());
  }
  utils::SuccessResponse(c, "alert", utils::EncodedJSON{orm::ToJson(*alert)});
}

void AlertHandler::GetAlertHistory(http::Context& c) {
  auto id = PathID(c);
  if (!id) return;
  auto history = service_->GetAlertHistory(*id);
  if (!history) {
    log_.Error("獲取告警歷史記錄失敗", {{"alert_id", *id}, Err(history.error())});
    return utils::ErrorResponse(c, 500, "Failed to get alert history", history.error());
  }
  // The result has two levels: the call may fail, and a successful call may still hold no list. No
  // list is sent as null, an empty one as "[]".
  utils::SuccessResponse(c, "history", *history ? EncodeList(**history) : utils::EncodedJSON{"null"});
}

// Checks run in a fixed order: ID, then body, then the service call. A bad ID is therefore
// answered before the body is read, and nothing changes until both are good.
void AlertHandler::ChangeAlert(http::Context& c, bool acknowledge) {
  auto id = PathID(c);
  if (!id) return;
  const std::string_view field = acknowledge ? "acknowledged_by" : "cleared_by";
  nlohmann::json body;
  core::Status bound = c.ShouldBindJSONValue(body);
  if (bound && !body.is_object())
    bound = core::Fail("json: cannot unmarshal " + std::string(body.type_name()) + " into Go value of type request");
  std::string named;
  // A missing key and an explicit null both leave the name empty and pass. Another type, such as
  // {"cleared_by": 5}, turns the bind status into a failure and ends in the 400 below.
  if (bound && body.contains(field)) {
    if (body[field].is_string()) {
      named = body[field].get<std::string>();
    } else if (!body[field].is_null()) {
      bound = core::Fail(fmt::format("json: cannot unmarshal {} into Go struct field .{} of type string",
                                     body[field].type_name(), field));
    }
  }
  if (!bound) return utils::ErrorResponse(c, 400, "Invalid request body", bound.error());
  // The performer is who is logged in; a name in the body never stands in for them.
  std::string by = c.GetString(middleware::kContextUsername);
  if (by.empty()) by = named.empty() ? "admin" : named;

  const core::Status st = acknowledge ? service_->AcknowledgeAlert(*id, by) : service_->ClearAlert(*id, by);
  if (!st) {
    log_.Error(acknowledge ? "告警確認失敗" : "告警清除失敗", {{"alert_id", *id}, {field, by}, Err(st.error())});
    // The service's reason goes out as the message too, unlike the read routes, which send a fixed
    // message and put the reason in the error alone.
    return utils::ErrorResponse(c, utils::FailureStatus(st.error()), utils::ReplyText(st.error()), st.error());
  }
  log_.Audit(acknowledge ? "告警已被確認" : "告警已被手動清除", {{"alert_id", *id}, {field, by}});
  utils::SuccessResponse(c, "message", acknowledge ? "Alert acknowledged successfully" : "Alert cleared successfully");
}

void AlertHandler::AcknowledgeAlert(http::Context& c) { ChangeAlert(c, true); }
void AlertHandler::ClearAlert(http::Context& c) { ChangeAlert(c, false); }

void AlertHandler::DeleteAlert(http::Context& c) {
  auto id = PathID(c);
  if (!id) return;
  if (auto st = service_->DeleteAlert(*id); !st) {
    log_.Error("刪除告警記錄失敗", {{"alert_id", *id}, Err(st.error())});
    return utils::ErrorResponse(c, utils::FailureStatus(st.error()), utils::ReplyText(st.error()), st.error());
  }
  log_.Audit("告警記錄已被刪除", {{"alert_id", *id}});
  utils::SuccessResponse(c, "message", "Alert deleted successfully");
}

}  // namespace qelvar::handlers
