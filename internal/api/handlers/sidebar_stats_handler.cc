/*
 * Answers the sidebar's counters as JSON, going through StatsCache so that most work is shared
 * between requests. On a miss, collectSidebarStats reads the database counts and takes the active
 * WiFi sessions from the service, or from the database when the service is absent, failed its
 * probe or throws. The handler then compares the result with lastStats_ under mu_, logs what
 * changed and writes the reply. Counters supplies names and order to both the log and the reply,
 * so they stay in step.
 */
#include "internal/api/handlers/sidebar_stats_handler.h"

#include <exception>

#include "internal/api/handlers/device_common.h"
#include "internal/services/common/common.h"
#include "internal/services/wifi/wifi.h"
#include "internal/utils/response.h"
#include "platform/core/json_writer.h"

namespace qelvar::handlers {
namespace {

using logger::F;
using namespace std::chrono_literals;

constexpr std::string_view kServerError = "服務器內部錯誤";

std::string RequestIDOf(const http::Context& c) { return c.GetString("request_id"); }

void WriteTime(core::JsonWriter& w, core::TimePoint t) { orm::ColumnTraits<core::TimePoint>::WriteJson(w, t); }

// Answers 500 in each case; `error` and `code` tell the failures apart while the message stays
// general. It is separate from core::Fail, which builds an error result and sends nothing.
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
  // GetSidebarStats compares two of these lists by index, so the order and length must not depend
  // on the values.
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
  // Works on a copy, so the fields do not stick to the handler's own logger. They are added one at
  // a time because each call takes a braced list.
  logger::Logger out = log;
  for (const auto& f : fields) out = out.WithFields({f});
  return out;
}

}  // namespace

// The timestamp here is the time of collection. On a cached answer it is older than the reply's
// own timestamp.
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

// wifiSessionV3_ stays null until both probe calls have returned without throwing; an empty result
// is good enough. The probe is not repeated, so a service that fails here stays unused for the
// handler's lifetime. Both services are kept as raw pointers and must outlive the handler.
SidebarStatsHandler::SidebarStatsHandler(orm::DB db, services::WifiSessionV3Service* wifi, services::StatsCache* cache,
                                         logger::Logger log)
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
    // The loader wraps a SidebarStats in std::any, and the cast below must name exactly that type.
    // A failed collection is returned as an error instead of a value with zero counters.
    auto value = statsCache_->GetOrLoad(kSidebarStatsKey, 60s, [this]() -> core::Result<std::any> {
      auto s = collectSidebarStats();
      if (!s) return core::Fail(s.error());
      return std::any(*s);
    });
    if (!value) {
      logger_.Error("收集側邊欄統計數據失敗", {logger::Err(value.error()), F("operation", "collect_sidebar_stats")});
      return Fail(c, utils::ReplyText(value.error()), "SIDEBAR_STATS_ERROR");
    }
    // The pointer refers to the object inside `value`, which therefore has to live until the reply
    // is written.
    const SidebarStats* stats = std::any_cast<SidebarStats>(&*value);
    if (stats == nullptr) {
      // A waiter on another request's failed load gets no record.
      logger_.Error("側邊欄統計數據類型轉換失敗");
      return Fail(c, "invalid cache data type", "SIDEBAR_STATS_TYPE_ERROR");
    }
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
    {
      // Requests run concurrently, so comparing, logging and replacing lastStats_ happen under one
      // lock; otherwise two first requests could both log the initialization. The lock is released
      // before the reply is built.
      std::lock_guard lk(mu_);
      if (!lastStats_) {
        std::vector<logger::Field> fields = {F("collection_duration_ms", ms)};
        for (const auto& [key, v] : Counters(*stats)) fields.push_back(F(key, v));
        LogWith(logger_, fields).Info("側邊欄統計數據初始化");
      } else {
        std::vector<logger::Field> fields = {F("collection_duration_ms", ms)};
        const auto before = Counters(*lastStats_), now = Counters(*stats);
        // Only differing counters are logged, as before and after: devices_online going from 5 to
        // 6 gives "5->6".
        for (size_t i = 0; i < now.size(); ++i) {
          if (before[i].second != now[i].second) {
            fields.push_back(F(now[i].first, fmt::format("{}->{}", before[i].second, now[i].second)));
          }
        }
        // The duration is always the first field, so more than one field means that some counter
        // changed. Unchanged polls log nothing.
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

// A failed database count fails the whole collection, whereas trouble with the WiFi service only
// switches the source of that one counter.
core::Result<SidebarStats> SidebarStatsHandler::collectSidebarStats() {
  SidebarStats s;
  s.Timestamp = core::Now();
  if (auto st = readSidebarCounts(db_, logger_, s); !st) return core::Fail(st.error());
  if (wifiSessionV3_ != nullptr) {
    try {
      s.WifiActiveSessions = static_cast<int64_t>(wifiSessionV3_->GetAllActiveSessions().size());
    } catch (const std::exception& e) {
      // The fallback holds for this collection only; the pointer is kept, so the next one tries
      // the service again.
      logger_.Debug("GetAllActiveSessions not available, will use database", {F("reason", e.what())});
      logger_.Debug("Using database fallback for active sessions");
      s.WifiActiveSessions = countActiveWifiSessions(db_, logger_);
    }
  } else {
    logger_.Warn("WiFi Session V3 服務不可用，使用數據庫查詢作為後備");
    s.WifiActiveSessions = countActiveWifiSessions(db_, logger_);
  }
  return s;
}

}  // namespace qelvar::handlers
