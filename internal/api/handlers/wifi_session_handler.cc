/*
 * Answers HTTP requests about Wi-Fi sessions and clients by turning path and query text into typed
 * arguments, calling the session service and writing the result as JSON. The helpers at the top
 * parse numbers, times and durations, replacing unusable values with defaults, and build the
 * paging object that both list routes share. A failed service call is logged with its cause and
 * answered with an error status; the handler then returns before the success body is written. The
 * service pointer, logger and sampler are set in the constructor and shared by the handlers, while
 * filters and output buffers are local to each call.
 */
#include "internal/api/handlers/wifi_session_handler.h"

#include <charconv>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "internal/api/handlers/utils.h"
#include "internal/services/wifi/wifi.h"
#include "internal/utils/client_ip.h"
#include "internal/utils/log_masking.h"
#include "internal/utils/response.h"
#include "platform/core/json_writer.h"
#include "platform/core/time.h"
#include "platform/orm/orm.h"

namespace qelvar::handlers {
namespace {

using logger::Err;
using nlohmann::json;

// A decimal integer with an optional sign; nullopt otherwise.
std::optional<int64_t> ParseInt(std::string_view text) {
  // from_chars takes a minus sign but not a plus, so a leading plus is dropped first; "+7" gives
  // 7.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  // Three failures meet here: nothing left to read (as with a lone "+"), a value beyond 64 bits,
  // and trailing characters. "12a" parses as 12 but stops before the end, so it is rejected.
  if (text.empty() || ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// Falls back to page 1 when the value is absent, malformed, zero, negative or above a billion. The
// upper limit keeps the cast to int exact and leaves room for the page + 1 in PagingBody.
int PageParam(const http::Context& c) {
  auto v = ParseInt(c.Query("page"));
  return v && *v > 0 && *v <= 1'000'000'000 ? static_cast<int>(*v) : 1;
}

// A size outside 1 to 100 is replaced, not clamped: 500 gives 20, not 100. The result is never
// zero, which PagingBody needs because it divides by it.
int PageSizeParam(const http::Context& c) {
  auto v = ParseInt(c.Query("page_size"));
  return v && *v >= 1 && *v <= 100 ? static_cast<int>(*v) : 20;
}

// The paging object; `write_item(w, i)` writes item i of `n`.
template <typename WriteItem>
std::string PagingBody(int64_t count, size_t n, int page, int page_size, bool null_when_empty, WriteItem write_item) {
  // Division rounded up: 41 items at 20 per page give (41 + 19) / 20 = 3 pages, and 40 give 2.
  const int64_t total_pages = count == 0 ? 0 : (count + page_size - 1) / page_size;
  std::string out;
  core::JsonWriter w(out);
  // Keys in byte order, as every map-shaped answer.
  w.BeginObject();
  w.Key("count").Int(count);
  // The neighbour links are left out where there is no such page. Page 1 of 3 has only "next": 2.
  // A page past the end, such as 5 of 3, has no "next" but still gets "previous": 4.
  if (page < total_pages) w.Key("next").Int(page + 1);
  w.Key("page").Int(page);
  w.Key("page_size").Int(page_size);
  if (page > 1) w.Key("previous").Int(page - 1);
  w.Key("results");
  // Clients can tell the two list routes apart here: an empty session list is written as null, an
  // empty client list as [].
  if (n == 0 && null_when_empty) {
    w.Null();
  } else {
    w.BeginArray();
    for (size_t i = 0; i < n; ++i) write_item(w, i);
    w.EndArray();
  }
  w.Key("total_pages").Int(total_pages);
  w.EndObject();
  return out;
}

// Empty and unparsable text both give nullopt, so a caller can keep whatever value it already had.
std::optional<core::TimePoint> RFC3339(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto t = core::ParseTime(core::kRFC3339, text);
  if (!t) return std::nullopt;
  return *t;
}

// A duration text with units ("90m", "1h30m", "0.5h"); a bare number other
// than 0 has no unit and does not count.
std::optional<std::chrono::nanoseconds> DurationText(const std::string& text) {
  if (text.empty()) return std::nullopt;
  bool has_unit = false;
  // This only looks for something that could be a unit; ParseDuration makes the real check. Bytes
  // from 0x80 up are let through because the micro sign in "µs" is not ASCII.
  for (char ch : text) has_unit = has_unit || (ch >= 'a' && ch <= 'z') || static_cast<unsigned char>(ch) >= 0x80;
  // "90" stops here and the caller's default applies, while the three spellings of zero go on to
  // the parser.
  if (!has_unit && text != "0" && text != "+0" && text != "-0") return std::nullopt;
  auto d = core::ParseDuration(text);
  if (!d) return std::nullopt;
  return *d;
}

}  // namespace

WifiSessionHandler::WifiSessionHandler(services::WifiSessionV3Service* service, const logger::Logger& log)
    : wifiSessionService_(service), logger_(log.WithModule("wifi_session")), sampler_(logger::NewLogSampler()) {
  // The rate is stored under the same key that GetWifiSessions passes to ShouldLog; the two must
  // stay equal for the rate to apply to those lines.
  sampler_->SetSampleRate("wifi_session", 0.1);
  logger_.Info("WiFi Session處理器初始化",
               {{"service_version", "V3"}, {"service_type", "tsdb"}, {"module", "wifi_session"}});
}

std::unique_ptr<WifiSessionHandler> NewWifiSessionHandler(services::WifiSessionV3Service* service,
                                                          const logger::Logger& log) {
  return std::make_unique<WifiSessionHandler>(service, log);
}

// On a null service this writes the 500 answer itself, so a caller must return at once on false
// and must not touch the service or the response again.
bool WifiSessionHandler::Guarded(http::Context& c) const {
  if (wifiSessionService_ != nullptr) return true;
  c.JSON(500, {{"error", "WiFi session service not initialized"}});
  return false;
}

void WifiSessionHandler::GetWifiSessions(http::Context& c) {
  const bool debug = logger_.IsLevelEnabled(logger::Level::kDebug);
  // The level is tested first, so with debug off neither the sampler is asked nor the query
  // masked.
  if (debug && sampler_->ShouldLog("wifi_session", "DEBUG")) {
    logger_.Debug("WiFi會話查詢請求", {{"query_params", utils::MaskedQuery(c, logger_)},
                                       {"client_ip", utils::ClientIP(c)},
                                       {"module", "wifi_session"}});
  }
  models::WifiSessionFilter filter;
  filter.Page = 1;
  filter.PageSize = 20;
  // The later name wins when both are given: device=a&device_uuid=b filters on b. An empty
  // device_uuid leaves the value from device in place.
  for (const char* key : {"device", "device_uuid"}) {
    if (std::string v = c.Query(key); !v.empty()) filter.DeviceUUID = v;
  }
  filter.MacAddress = c.Query("mac_address");
  filter.SSID = c.Query("ssid");
  // start_time overrides start_time__gte, but only if it parses; a malformed one does not erase a
  // good earlier value. The end bound below follows the same rule.
  for (const char* key : {"start_time__gte", "start_time"}) {
    if (auto t = RFC3339(c.Query(key))) filter.StartTime = *t;
  }
  for (const char* key : {"stop_time__lte", "end_time"}) {
    if (auto t = RFC3339(c.Query(key))) filter.EndTime = *t;
  }
  // Without the parameter the filter keeps its default for this field. Once given, only the exact
  // text "true" means true; "1" or "TRUE" selects false.
  if (std::string v = c.Query("is_active"); !v.empty()) filter.IsActive = v == "true";
  filter.Page = PageParam(c);
  filter.PageSize = PageSizeParam(c);
  if (std::string v = c.Query("order_by"); !v.empty()) {
    filter.OrderBy = v;
    if (debug) logger_.Debug("排序參數", {{"order_by", v}, {"module", "wifi_session"}});
  }
  if (debug && sampler_->ShouldLog("wifi_session", "DEBUG")) {
    logger_.Debug("WiFi會話查詢過濾器", {{"device_uuid", filter.DeviceUUID},
                                         {"mac_address", filter.MacAddress},
                                         {"ssid", filter.SSID},
                                         {"page", filter.Page},
                                         {"page_size", filter.PageSize},
                                         {"module", "wifi_session"}});
  }
  if (!Guarded(c)) return;
  auto page = wifiSessionService_->GetSessionHistory(filter);
  if (!page) {
    const std::string text = page.error().What();
    logger_.Error(
        "WiFi會話查詢失敗",
        {Err(page.error()), {"service_version", "V3"}, {"filter", orm::ToJson(filter)}, {"module", "wifi_session"}});
    c.JSON(500, {{"error", "Failed to get WiFi sessions: " + text}, {"details", text}});
    return;
  }
  // A reference into page, which stays alive in this scope while PagingBody calls the lambda for
  // each row.
  const auto& sessions = page->sessions;
  c.JSONText(200, PagingBody(page->total, sessions.size(), filter.Page, filter.PageSize, true,
                             [&](core::JsonWriter& w, size_t i) { orm::WriteJson(w, sessions[i]); }));
}

void WifiSessionHandler::GetSessionTrends(http::Context& c) {
  const std::string id_text = c.Param("id");
  logger_.Info("收到獲取會話趨勢請求",
               {{"session_id_str", id_text}, {"url", utils::MaskedRequestURI(c, logger_)}, {"module", "wifi_session"}});
  if (id_text.empty()) {
    c.JSON(400, {{"error", "Session ID is required"}});
    return;
  }
  // Unsigned, up to 2^53 - 1, so temporary IDs can be asked for and browsers read them exactly.
  uint64_t id = 0;
  // Parsing into an unsigned type rejects a minus sign, and from_chars also refuses a plus or
  // leading blanks.
  auto [p, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id, 10);
  // The end pointer catches trailing text such as "12x", and the last test catches numbers that
  // fit 64 bits but not the limit: 9007199254740991 is accepted, 9007199254740992 gets a 400.
  if (ec != std::errc() || p != id_text.data() + id_text.size() || id > (uint64_t{1} << 53) - 1) {
    const core::Error cause("strconv.ParseUint: parsing \"" + id_text + "\": invalid syntax");
    logger_.Error("無效的會話ID", {{"session_id_str", id_text}, Err(cause), {"module", "wifi_session"}});
    c.JSON(400, {{"error", "Invalid session ID"}});
    return;
  }
  logger_.Info("開始獲取會話趨勢數據", {{"session_id", id}, {"module", "wifi_session"}});
  auto trend = wifiSessionService_->GetSessionTrendData(id);
  if (!trend) {
    logger_.Error(
        "獲取會話趨勢數據失敗",
        {{"session_id", id}, Err(trend.error()), {"error_detail", trend.error().What()}, {"module", "wifi_session"}});
    // The status follows from the kind of error. The log entry above has the full error text,
    // while the reply carries what ReplyText makes of it.
    c.JSON(utils::FailureStatus(trend.error()),
           {{"error", "Failed to get session trend data"}, {"detail", utils::ReplyText(trend.error())}});
    return;
  }
  logger_.Info("成功返回會話趨勢數據", {{"session_id", id}, {"module", "wifi_session"}});
  // The service hands back finished JSON text, so it is moved into the response without being
  // parsed or rebuilt.
  c.JSONText(200, std::move(*trend));
}

void WifiSessionHandler::GetDeviceWifiSessions(http::Context& c) {
  if (!Guarded(c)) return;
  const std::string uuid = c.Param("uuid");
  // This call reports no error, so a device without active sessions is answered with count 0 and
  // an empty array, status 200.
  const std::vector<models::WifiSession> sessions = wifiSessionService_->GetActiveSessions(uuid);
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  w.Key("count").Int(static_cast<int64_t>(sessions.size()));
  w.Key("device_uuid").String(uuid);
  w.Key("sessions").BeginArray();
  for (const auto& s : sessions) orm::WriteJson(w, s);
  w.EndArray();
  w.EndObject();
  c.JSONText(200, std::move(out));
}

void WifiSessionHandler::GetDeviceWifiSessionStats(http::Context& c) {
  const std::optional<std::string> given = c.GetQuery("time_range");
  // The default applies only when the parameter is absent. The text is kept beside the parsed
  // range because the reply and the error log echo it: "90" has no unit, so the query covers 24
  // hours while "time_range" still reads "90".
  const std::string text = given.value_or("24h");
  const std::chrono::nanoseconds range = DurationText(text).value_or(std::chrono::hours(24));
  if (!Guarded(c)) return;
  const std::string uuid = c.Param("uuid");
  auto st = wifiSessionService_->GetSessionStats(uuid, range);
  if (!st) {
    logger_.Error("WiFi會話統計查詢失敗", {Err(st.error()),
                                           {"device_uuid", uuid},
                                           {"time_range", text},
                                           {"service_version", "V3"},
                                           {"module", "wifi_session"}});
    c.JSON(500, {{"error", "Failed to get WiFi session stats"}});
    return;
  }
  c.JSON(200, {{"device_uuid", uuid},
               {"time_range", text},
               {"total_sessions", st->TotalSessions},
               {"active_sessions", st->ActiveSessions},
               {"total_download_bytes", st->TotalDownloadBytes},
               {"total_upload_bytes", st->TotalUploadBytes},
               {"unique_clients", st->UniqueClients},
               {"avg_duration_seconds", st->AvgDurationSeconds}});
}

void WifiSessionHandler::DeleteWifiSession(http::Context& c) {
  const std::string id = c.Param("id");
  if (id.empty()) {
    c.JSON(400, {{"success", false}, {"error", "Session ID is required"}});
    return;
  }
  if (!Guarded(c)) return;
  // The result lives only inside the if, where an empty one means failure. Its error picks the
  // status, so a failed deletion is not always a 500.
  if (auto st = wifiSessionService_->DeleteSession(id); !st) {
    logger_.Error("WiFi會話刪除失敗",
                  {{"session_id", id}, Err(st.error()), {"service_version", "V3"}, {"module", "wifi_session"}});
    c.JSON(utils::FailureStatus(st.error()),
           {{"success", false}, {"error", "Failed to delete session: " + utils::ReplyText(st.error())}});
    return;
  }
  logger_.Info("WiFi會話刪除成功", {{"session_id", id}, {"module", "wifi_session"}});
  c.JSON(200, {{"success", true}, {"message", "WiFi session deleted successfully"}});
}

void WifiSessionHandler::GetWifiClients(http::Context& c) {
  models::WifiClientFilter filter;
  filter.MacAddress = c.Query("mac_address");
  filter.Vendor = c.Query("vendor");
  // A search text replaces both fields, so mac_address and vendor are ignored whenever it is
  // present.
  if (std::string search = SearchParam(c); !search.empty()) {
    filter.MacAddress = search;
    filter.Vendor = search;
  }
  filter.Page = PageParam(c);
  filter.PageSize = PageSizeParam(c);
  if (!Guarded(c)) return;
  const auto page = wifiSessionService_->GetWifiClients(filter);
  // The false asks for [] instead of null on an empty page, unlike the session list.
  c.JSONText(200, PagingBody(page.total, page.clients.size(), filter.Page, filter.PageSize, false,
                             [&](core::JsonWriter& w, size_t i) { orm::WriteJson(w, page.clients[i]); }));
}

void WifiSessionHandler::GetWifiClient(http::Context& c) {
  const std::string mac = c.Param("mac");
  if (mac.empty()) {
    c.JSON(400, {{"error", "MAC address is required"}});
    return;
  }
  logger_.Debug("獲取WiFi客戶端詳情", {{"mac_address", mac}, {"module", "wifi_session"}});
  if (!Guarded(c)) return;
  auto st = wifiSessionService_->GetClientStats(mac);
  if (!st) {
    logger_.Error("獲取WiFi客戶端統計數據失敗", {Err(st.error()), {"mac_address", mac}, {"module", "wifi_session"}});
    c.JSON(500, {{"error", "Failed to get client stats: " + utils::ReplyText(st.error())}});
    return;
  }
  logger_.Debug("WiFi客戶端詳情查詢成功", {{"mac_address", mac},
                                           {"total_sessions", st->TotalSessions},
                                           {"active_sessions", st->ActiveSessions},
                                           {"module", "wifi_session"}});
  // A time equal to the clock's epoch is treated as no time and written as the year 1 text, so the
  // reply does not show a sighting in 1970.
  auto time_text = [](core::TimePoint t) {
    return t.time_since_epoch().count() == 0 ? std::string("0001-01-01T00:00:00Z")
                                             : core::FormatTime(t, core::kRFC3339Nano);
  };
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  w.Key("first_seen").String(time_text(st->FirstSeen));
  w.Key("last_seen").String(time_text(st->LastSeen));
  w.Key("mac_address").String(st->MacAddress);
  // The key is written before the choice because either branch must supply exactly one value for
  // it.
  w.Key("recent_sessions");
  if (st->RecentSessions.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& s : st->RecentSessions) orm::WriteJson(w, s);
    w.EndArray();
  }
  // Keys follow byte order inside this object as well as around it; a new field belongs at its
  // sorted place.
  w.Key("stats").BeginObject();
  w.Key("active_sessions").Int(st->ActiveSessions);
  w.Key("avg_quality").Number(st->AvgQuality);
  w.Key("avg_rssi").Number(st->AvgRSSI);
  w.Key("avg_signal_strength").Number(st->AvgSignalStrength);
  w.Key("avg_snr").Number(st->AvgSNR);
  w.Key("total_download_bytes").Int(st->TotalDownloadBytes);
  w.Key("total_sessions").Int(st->TotalSessions);
  w.Key("total_upload_bytes").Int(st->TotalUploadBytes);
  w.EndObject();
  w.Key("vendor").String(st->Vendor);
  w.EndObject();
  c.JSONText(200, std::move(out));
}

void WifiSessionHandler::GetClientHistoryTrends(http::Context& c) {
  const std::string mac = c.Param("mac");
  if (mac.empty()) {
    c.JSON(400, {{"error", "MAC address is required"}});
    return;
  }
  auto parsed = ParseInt(c.DefaultQuery("hours", "24"));
  int hours = 24;
  // Zero, negative or unreadable hours keep 24, but a value that is too large is lowered to
  // kMaxTrendHours instead of being discarded. The comparison is made in 64 bits, before the cast
  // could cut the number short.
  if (parsed && *parsed > 0)
    hours = *parsed > services::kMaxTrendHours ? services::kMaxTrendHours : static_cast<int>(*parsed);
  if (!Guarded(c)) return;
  auto trend = wifiSessionService_->GetClientTrendData(mac, hours);
  if (!trend) {
    logger_.Error("獲取客戶端趨勢數據失敗", {Err(trend.error()), {"mac_address", mac}, {"hours", hours}});
    c.JSON(500, {{"error", "Failed to get client trend data"}});
    return;
  }
  c.JSONText(200, trend->ToJson());
}

void WifiSessionHandler::DeleteWifiClient(http::Context& c) {
  const std::string mac = c.Param("mac");
  if (mac.empty()) {
    c.JSON(400, {{"success", false}, {"error", "MAC address is required"}});
    return;
  }
  if (!Guarded(c)) return;
  if (auto st = wifiSessionService_->DeleteClient(mac); !st) {
    logger_.Error("WiFi客戶端刪除失敗",
                  {{"mac_address", mac}, Err(st.error()), {"service_version", "V3"}, {"module", "wifi_session"}});
    // Every failure here is a 500, whereas DeleteWifiSession derives its status from the error.
    c.JSON(500, {{"success", false}, {"error", "Failed to delete client: " + utils::ReplyText(st.error())}});
    return;
  }
  logger_.Info("WiFi客戶端及相關會話刪除成功", {{"mac_address", mac}, {"module", "wifi_session"}});
  c.JSON(200, {{"success", true}, {"message", "WiFi client and all related sessions deleted successfully"}});
}

}  // namespace qelvar::handlers
