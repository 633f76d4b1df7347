#include "internal/api/handlers/sidebar_stats_handler.h"

#include <exception>

#include "internal/services/stats_cache.h"
#include "internal/services/wifi_session_service.h"
#include "internal/utils/response.h"
#include "platform/core/json_writer.h"
#include "platform/sql/sql.h"

namespace qelvar::handlers {
namespace {

using logger::F;
using namespace std::chrono_literals;

constexpr std::string_view kServerError = "服務器內部錯誤";

std::string RequestIDOf(const http::Context& c) { return c.GetString("request_id"); }

void WriteTime(core::JsonWriter& w, core::TimePoint t) { orm::ColumnTraits<core::TimePoint>::WriteJson(w, t); }

void Fail(http::Context& c, std::string_view error, std::string_view code) {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  w.Key("error").String(error).Key("code").String(code).Key("message").String(kServerError);
  w.Key("request_id").String(RequestIDOf(c)).Key("timestamp");
  WriteTime(w, core::Now());
  w.EndObject();
  c.JSONText(500, out);
}

// The counters under their JSON keys, in answer order.
std::vector<std::pair<std::string_view, int64_t>> Counters(const SidebarStats& s) {
  return {{"devices_total", s.DevicesTotal},
          {"devices_online", s.DevicesOnline},
          {"templates_count", s.TemplatesCount},
          {"device_groups_count", s.DeviceGroupsCount},
          {"monitored_devices_count", s.MonitoredDevicesCount},
          {"wifi_clients_count", s.WifiClientsCount},
          {"wifi_active_sessions", s.WifiActiveSessions}};
}

// The logger's field lists are fixed at compile time; these vary.
logger::Logger LogWith(const logger::Logger& log, const std::vector<logger::Field>& fields) {
  logger::Logger out = log;
  for (const auto& f : fields) out = out.WithFields({f});
  return out;
}

}  // namespace

std::string SidebarStats::ToJSON() const {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  for (const auto& [key, value] : Counters(*this)) w.Key(key).Int(value);
  w.Key("timestamp");
  WriteTime(w, Timestamp);
  w.EndObject();
  return out;
}

SidebarStatsHandler::SidebarStatsHandler(orm::DB db, services::WifiSessionV3Service* wifi,
                                         services::StatsCache* cache, logger::Logger log)
    : db_(std::move(db)), wifiSessionV3_(nullptr), statsCache_(cache), logger_(std::move(log)) {
  if (wifi == nullptr) {
    logger_.Debug("WiFi Session service is nil, will use database fallback");
    return;
  }
  try {
    (void)wifi->GetActiveSessions("test-validation");
    (void)wifi->GetAllActiveSessions();
    logger_.Debug("WiFi Session service validated successfully");
    wifiSessionV3_ = wifi;
  } catch (const std::exception& e) {
    logger_.Warn("WiFi Session service validation failed", {F("error", e.what())});
    logger_.Warn("WiFi Session service validation failed, will use database fallback");
  }
}

std::unique_ptr<SidebarStatsHandler> NewSidebarStatsHandler(orm::DB db, services::WifiSessionV3Service* wifi,
                                                            services::StatsCache* cache, logger::Logger log) {
  return std::make_unique<SidebarStatsHandler>(std::move(db), wifi, cache, std::move(log));
}

void SidebarStatsHandler::GetSidebarStats(http::Context& c) {
  try {
    const auto began = std::chrono::steady_clock::now();
    if (statsCache_ == nullptr) return Fail(c, "sidebar stats handler cache is nil", "SIDEBAR_STATS_ERROR");
    auto value = statsCache_->GetOrLoad(kSidebarStatsKey, 60s, [this]() -> core::Result<std::any> {
      auto s = collectSidebarStats();
      if (!s) return core::Fail(s.error());
      return std::any(*s);
    });
    if (!value) {
      logger_.Error("收集側邊欄統計數據失敗", {logger::Err(value.error()), F("operation", "collect_sidebar_stats")});
      return Fail(c, utils::ReplyText(value.error()), "SIDEBAR_STATS_ERROR");
    }
    const SidebarStats* stats = std::any_cast<SidebarStats>(&*value);
    if (stats == nullptr) {
      // A waiter on another request's failed load gets no record.
      logger_.Error("側邊欄統計數據類型轉換失敗");
      return Fail(c, "invalid cache data type", "SIDEBAR_STATS_TYPE_ERROR");
    }
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    {
      std::lock_guard lk(mu_);
      if (!lastStats_) {
        std::vector<logger::Field> fields = {F("collection_duration_ms", ms)};
        for (const auto& [key, v] : Counters(*stats)) fields.push_back(F(key, v));
        LogWith(logger_, fields).Info("側邊欄統計數據初始化");
      } else {
        std::vector<logger::Field> fields = {F("collection_duration_ms", ms)};
        const auto before = Counters(*lastStats_), now = Counters(*stats);
        for (size_t i = 0; i < now.size(); ++i) {
          if (before[i].second != now[i].second) {
            fields.push_back(F(now[i].first, fmt::format("{}->{}", before[i].second, now[i].second)));
          }
        }
        if (fields.size() > 1) LogWith(logger_, fields).Info("側邊欄統計數據變化");
      }
      lastStats_ = *stats;
    }
    std::string out;
    core::JsonWriter w(out);
    w.BeginObject();
    w.Key("data").Raw(stats->ToJSON());
    w.Key("message").String("側邊欄統計數據獲取成功");
    w.Key("request_id").String(RequestIDOf(c)).Key("timestamp");
    WriteTime(w, core::Now());
    w.EndObject();
    c.JSONText(200, out);
  } catch (const std::exception& e) {
    logger_.Error("Panic in GetSidebarStats", {F("panic", e.what()), F("operation", "get_sidebar_stats")});
    Fail(c, fmt::format("internal error: {}", e.what()), "SIDEBAR_STATS_PANIC");
  }
}

int64_t SidebarStatsHandler::ActiveSessionsFromSQL() {
  auto r = db_.Pool().QueryRow("SELECT COUNT(*) FROM wifi_sessions WHERE stop_time IS NULL OR stop_time = ''");
  if (!r) {
    logger_.Error("統計 WiFi 活躍會話數量失敗", {logger::Err(r.error())});
    return 0;
  }
  return r->Int(0);
}

core::Result<SidebarStats> SidebarStatsHandler::collectSidebarStats() {
  SidebarStats s;
  s.Timestamp = core::Now();
  if (!db_.Valid()) {
    logger_.Error("數據庫連接為空");
    return core::Fail("database connection is nil");
  }
  sql::Pool& pool = db_.Pool();
  auto count = [&](std::string_view q, sql::Args args, std::string_view log_message,
                   int64_t& field) -> core::Status {
    auto r = pool.QueryRow(q, args);
    if (!r) {
      logger_.Error(log_message, {logger::Err(r.error())});
      return core::Fail(r.error());
    }
    field = r->Int(0);
    return core::Ok();
  };
  {
    auto r = pool.QueryRow("SELECT COUNT(*) FROM devices WHERE health_status = ? AND deleted_at IS NULL", {"ok"});
    if (!r) {
      logger_.Error("統計健康設備數量失敗",
                    {logger::Err(r.error()),
                     F("sql", "SELECT COUNT(*) FROM devices WHERE health_status = 'ok' AND deleted_at IS NULL")});
      return core::Fail(core::Wrap(r.error(), "failed to count healthy devices"));
    }
    s.DevicesOnline = s.DevicesTotal = r->Int(0);
  }
  if (auto st = count("SELECT COUNT(*) FROM templates WHERE deleted_at IS NULL", {}, "統計模板數量失敗",
                      s.TemplatesCount);
      !st) {
    return core::Fail(st.error());
  }
  if (auto st = count("SELECT COUNT(*) FROM groups WHERE deleted_at IS NULL", {}, "統計設備群組數量失敗",
                      s.DeviceGroupsCount);
      !st) {
    return core::Fail(st.error());
  }
  if (auto st = count("SELECT COUNT(*) FROM devices WHERE health_status != ? AND deleted_at IS NULL",
                      {"deactivated"}, "統計監控設備數量失敗", s.MonitoredDevicesCount);
      !st) {
    return core::Fail(st.error());
  }
  if (auto st = count("SELECT COUNT(DISTINCT wifi_client_mac) FROM wifi_sessions", {},
                      "統計有會話記錄的 WiFi clients 數量失敗", s.WifiClientsCount);
      !st) {
    return core::Fail(st.error());
  }
  if (wifiSessionV3_ != nullptr) {
    try {
      s.WifiActiveSessions = static_cast<int64_t>(wifiSessionV3_->GetAllActiveSessions().size());
    } catch (const std::exception& e) {
      logger_.Debug("GetAllActiveSessions not available, will use database", {F("reason", e.what())});
      logger_.Debug("Using database fallback for active sessions");
      s.WifiActiveSessions = ActiveSessionsFromSQL();
    }
  } else {
    logger_.Warn("WiFi Session V3 服務不可用，使用數據庫查詢作為後備");
    s.WifiActiveSessions = ActiveSessionsFromSQL();
  }
  return s;
}

}  // namespace qelvar::handlers
