/*
 * Maps the monitoring records to their tables and JSON, and fills keys and times on insert. Each
 * Schema() builds its descriptor on the first call and returns the same object afterwards; three
 * of them bind a BeforeCreate hook, which runs before the row is written and can stop the insert
 * by returning an error. The DashboardStats descriptors have no table name and describe JSON only,
 * the outer one being composed of the four inner ones.
 */
#include "internal/models/monitoring_records.h"

#include "internal/models/record_helpers.h"
#include "platform/core/uuid.h"

namespace qelvar::models {

using orm::Default;
using orm::Index;
using orm::Json;
using orm::NoJson;
using orm::NotNull;
using orm::PrimaryKey;

// ---------------------------------------------------------------------------
// Descriptors

const orm::Table<DeviceMetric>& DeviceMetric::Schema() {
  // The lambda lets the descriptor be filled step by step and still initialize a static const. C++
  // runs that initialization once even when threads arrive together, and the returned reference
  // stays valid while the process runs. The other descriptors here follow the same pattern.
  static const orm::Table<DeviceMetric> table = [] {
    orm::Table<DeviceMetric> t("device_metrics");
    // The key is text of 36 characters, 32 hex digits and 4 hyphens. It comes from the hook bound
    // at the end of the chain, so dropping that binding would leave a metric without an ID
    // unfilled.
    t.Column("id", &DeviceMetric::ID, orm::Type("varchar(36)"), PrimaryKey())
        .Column("device_uuid", &DeviceMetric::DeviceUUID, orm::Type("varchar(36)"), NotNull())
        .Column("metric_type", &DeviceMetric::MetricType, orm::Type("varchar(50)"), NotNull())
        .Column("value", &DeviceMetric::Value, NotNull())
        .Column("unit", &DeviceMetric::Unit, orm::Type("varchar(20)"))
        .Column("key", &DeviceMetric::Key, orm::Type("text"))
        .Column("extra", &DeviceMetric::Extra, orm::Type("text"))
        .Column("timestamp", &DeviceMetric::Timestamp, NotNull(), Index())
        .Column("created_at", &DeviceMetric::CreatedAt)
        .BeforeCreate(&DeviceMetric::BeforeCreate);
    return t;
  }();
  return table;
}

const orm::Table<MonitoringStatus>& MonitoringStatus::Schema() {
  static const orm::Table<MonitoringStatus> table = [] {
    orm::Table<MonitoringStatus> t("monitoring_statuses");
    // The unique index on device_uuid allows one status row for a device, so new readings have to
    // update that row. No hook is bound, so nothing in this file fills the key or the times.
    t.Column("id", &MonitoringStatus::ID, PrimaryKey())
        .Column("device_uuid", &MonitoringStatus::DeviceUUID, orm::Type("varchar(36)"), orm::UniqueIndex())
        .Column("status", &MonitoringStatus::Status)
        .Column("last_seen", &MonitoringStatus::LastSeen)
        .Column("uptime", &MonitoringStatus::Uptime)
        .Column("cpu_usage", &MonitoringStatus::CPUUsage)
        .Column("memory_usage", &MonitoringStatus::MemoryUsage)
        .Column("disk_usage", &MonitoringStatus::DiskUsage)
        .Column("load_average", &MonitoringStatus::LoadAverage)
        .Column("ping_status", &MonitoringStatus::PingStatus)
        .Column("ping_rtt", &MonitoringStatus::PingRTT)
        .Column("ping_loss", &MonitoringStatus::PingLoss)
        .Column("uptime_percentage", &MonitoringStatus::UptimePercentage)
        .Column("wifi_clients", &MonitoringStatus::WifiClients)
        .Column("signal_strength", &MonitoringStatus::SignalStrength)
        .Column("chip_temperature", &MonitoringStatus::ChipTemperature)
        .Column("last_ping_check", &MonitoringStatus::LastPingCheck)
        .Column("created_at", &MonitoringStatus::CreatedAt)
        .Column("updated_at", &MonitoringStatus::UpdatedAt);
    return t;
  }();
  return table;
}

const orm::Table<DeviceHealthStatus>& DeviceHealthStatus::Schema() {
  static const orm::Table<DeviceHealthStatus> table = [] {
    orm::Table<DeviceHealthStatus> t("device_health_status");
    // device_uuid is both unique and not null: each row names a device, and a second insert for
    // the same device fails. Only the create hook is bound, so it sets updated_at on insert and
    // not on later saves.
    t.Column("id", &DeviceHealthStatus::ID, orm::Type("varchar(36)"), PrimaryKey())
        .Column("device_uuid", &DeviceHealthStatus::DeviceUUID, orm::Type("varchar(36)"), orm::Unique(), NotNull())
        .Column("status", &DeviceHealthStatus::Status, orm::Type("varchar(20)"), NotNull())
        .Column("last_seen", &DeviceHealthStatus::LastSeen)
        .Column("uptime", &DeviceHealthStatus::Uptime)
        .Column("cpu_usage", &DeviceHealthStatus::CPUUsage)
        .Column("memory_usage", &DeviceHealthStatus::MemoryUsage)
        .Column("disk_usage", &DeviceHealthStatus::DiskUsage)
        .Column("temperature", &DeviceHealthStatus::Temperature)
        .Column("updated_at", &DeviceHealthStatus::UpdatedAt)
        .BeforeCreate(&DeviceHealthStatus::BeforeCreate);
    return t;
  }();
  return table;
}

const orm::Table<WirelessPerformanceMetric>& WirelessPerformanceMetric::Schema() {
  using W = WirelessPerformanceMetric;
  static const orm::Table<W> table = [] {
    orm::Table<W> t("wireless_performance_metrics");
    // Json() gives a key that differs from the column: current_bw_tx_count is stored under that
    // name but appears in JSON as current_bw_tx, so renaming one does not rename the other.
    // deleted_at is stored and indexed but kept out of JSON.
    t.Column("id", &W::ID, PrimaryKey())
        .Column("device_uuid", &W::DeviceUUID, orm::Type("varchar(36)"), Index())
        .Column("interface", &W::Interface)
        .Column("band", &W::Band)
        .Column("channel", &W::Channel)
        .Column("tx_per", &W::TxPER)
        .Column("rx_per", &W::RxPER)
        .Column("pbur", &W::PBUR)
        .Column("rx_resource_drop", &W::RxResourceDrop)
        .Column("tx_success", &W::TxSuccess)
        .Column("tx_fail", &W::TxFail)
        .Column("rx_success", &W::RxSuccess)
        .Column("rx_crc_error", &W::RxCRCError)
        .Column("current_bw_tx_count", &W::CurrentBWTxCount, Json("current_bw_tx"))
        .Column("other_bw_tx_count", &W::OtherBWTxCount, Json("other_bw_tx"))
        .Column("timestamp", &W::Timestamp, Index())
        .Column("created_at", &W::CreatedAt)
        .Column("updated_at", &W::UpdatedAt)
        .Column("deleted_at", &W::DeletedAt, Index(), NoJson());
    return t;
  }();
  return table;
}

const orm::Table<Alert>& Alert::Schema() {
  static const orm::Table<Alert> table = [] {
    orm::Table<Alert> t("alerts");
    // JsonCustom() adds the "device" entry from the Device member and declares no column; the
    // table itself holds just device_uuid. The inner quotes in the status default make it an SQL
    // string, as a bare active would be read as a name. Unlike in the wireless metrics, deleted_at
    // has no NoJson() here.
    t.Column("id", &Alert::ID, PrimaryKey())
        .Column("created_at", &Alert::CreatedAt)
        .Column("updated_at", &Alert::UpdatedAt)
        .Column("deleted_at", &Alert::DeletedAt, Index())
        .Column("device_uuid", &Alert::DeviceUUID, orm::Type("varchar(36)"), NotNull(), Index())
        .JsonCustom([](core::JsonWriter& w, const Alert& a) { WriteRecordIfPresent(w, "device", a.Device); })
        .Column("type", &Alert::Type, orm::Type("varchar(20)"), NotNull())
        .Column("condition", &Alert::Condition, orm::Type("varchar(50)"), NotNull(), Index())
        .Column("status", &Alert::Status, orm::Type("varchar(20)"), NotNull(), Default("'active'"), Index())
        .Column("message", &Alert::Message, orm::Type("text"))
        .Column("details", &Alert::Details, orm::Type("text"))
        .Column("value", &Alert::Value)
        .Column("threshold", &Alert::Threshold)
        .Column("cleared_at", &Alert::ClearedAt)
        .Column("clear_type", &Alert::ClearType, orm::Type("varchar(20)"))
        .Column("acknowledged_at", &Alert::AcknowledgedAt)
        .Column("acknowledged_by", &Alert::AcknowledgedBy, orm::Type("varchar(100)"))
        .BeforeCreate(&Alert::BeforeCreate);
    return t;
  }();
  return table;
}

const orm::Table<AlertHistory>& AlertHistory::Schema() {
  static const orm::Table<AlertHistory> table = [] {
    orm::Table<AlertHistory> t("alert_histories");
    // alert_id is indexed but not unique, so one alert can have many history rows. Both status
    // columns have the width of Alert's status, 20, so a status that fits there fits here.
    t.Column("id", &AlertHistory::ID, PrimaryKey())
        .Column("created_at", &AlertHistory::CreatedAt)
        .Column("updated_at", &AlertHistory::UpdatedAt)
        .Column("deleted_at", &AlertHistory::DeletedAt, Index())
        .Column("alert_id", &AlertHistory::AlertID, NotNull(), Index())
        .Column("action", &AlertHistory::Action, orm::Type("varchar(50)"), NotNull())
        .Column("performed_by", &AlertHistory::PerformedBy, orm::Type("varchar(100)"))
        .Column("details", &AlertHistory::Details, orm::Type("text"))
        .Column("previous_status", &AlertHistory::PreviousStatus, orm::Type("varchar(20)"))
        .Column("new_status", &AlertHistory::NewStatus, orm::Type("varchar(20)"));
    return t;
  }();
  return table;
}

const orm::Table<AlertConfig>& AlertConfig::Schema() {
  static const orm::Table<AlertConfig> table = [] {
    orm::Table<AlertConfig> t("alert_configs");
    // Apart from the key and deleted_at the columns carry no options, so the descriptor itself
    // lets names repeat and sets no text length.
    t.Column("id", &AlertConfig::ID, PrimaryKey())
        .Column("name", &AlertConfig::Name)
        .Column("metric_type", &AlertConfig::MetricType)
        .Column("condition", &AlertConfig::Condition)
        .Column("threshold", &AlertConfig::Threshold)
        .Column("duration", &AlertConfig::Duration)
        .Column("severity", &AlertConfig::Severity)
        .Column("is_enabled", &AlertConfig::IsEnabled)
        .Column("created_at", &AlertConfig::CreatedAt)
        .Column("updated_at", &AlertConfig::UpdatedAt)
        .Column("deleted_at", &AlertConfig::DeletedAt, Index(), NoJson());
    return t;
  }();
  return table;
}

const orm::Table<Chart>& Chart::Schema() {
  static const orm::Table<Chart> table = [] {
    orm::Table<Chart> t("charts");
    // is_default is a plain column: the table itself accepts several charts marked as default,
    // also for the same metric type.
    t.Column("id", &Chart::ID, PrimaryKey())
        .Column("name", &Chart::Name)
        .Column("metric_type", &Chart::MetricType)
        .Column("unit", &Chart::Unit)
        .Column("chart_type", &Chart::ChartType)
        .Column("description", &Chart::Description)
        .Column("config", &Chart::Config, orm::Type("text"))
        .Column("is_default", &Chart::IsDefault)
        .Column("created_at", &Chart::CreatedAt)
        .Column("updated_at", &Chart::UpdatedAt)
        .Column("deleted_at", &Chart::DeletedAt, Index(), NoJson());
    return t;
  }();
  return table;
}

const orm::Table<DashboardStats::DeviceCounts>& DashboardStats::DeviceCounts::Schema() {
  using C = DeviceCounts;
  static const orm::Table<C> table = [] {
    // The empty name fits a record with no table of its own: JsonField() gives keys without
    // declaring columns. DashboardStats::Schema() embeds this descriptor below.
    orm::Table<C> t("");
    t.JsonField("total", &C::Total)
        .JsonField("ok", &C::OK)
        .JsonField("warning", &C::Warning)
        .JsonField("problem", &C::Problem)
        .JsonField("critical", &C::Critical)
        .JsonField("unknown", &C::Unknown)
        .JsonField("deactivated", &C::Deactivated);
    return t;
  }();
  return table;
}

const orm::Table<DashboardStats::ClientCounts>& DashboardStats::ClientCounts::Schema() {
  using C = ClientCounts;
  static const orm::Table<C> table = [] {
    orm::Table<C> t("");
    // The total is a field of its own; nothing here adds up active and inactive, so whoever fills
    // the record sets all three.
    t.JsonField("total", &C::Total).JsonField("active", &C::Active).JsonField("inactive", &C::Inactive);
    return t;
  }();
  return table;
}

const orm::Table<DashboardStats::AlertCounts>& DashboardStats::AlertCounts::Schema() {
  using C = AlertCounts;
  static const orm::Table<C> table = [] {
    orm::Table<C> t("");
    t.JsonField("total", &C::Total).JsonField("critical", &C::Critical).JsonField("warning", &C::Warning);
    return t;
  }();
  return table;
}

const orm::Table<DashboardStats::TrafficCounts>& DashboardStats::TrafficCounts::Schema() {
  using C = TrafficCounts;
  static const orm::Table<C> table = [] {
    orm::Table<C> t("");
    t.JsonField("download", &C::Download).JsonField("upload", &C::Upload);
    return t;
  }();
  return table;
}

const orm::Table<DashboardStats>& DashboardStats::Schema() {
  static const orm::Table<DashboardStats> table = [] {
    orm::Table<DashboardStats> t("");
    // Each argument calls the Schema() of an inner group, so the inner descriptors are built, if
    // they are not yet, during this one's initialization. Those calls must not lead back here,
    // since re-entering a static's initialization is undefined. Json() names the key of each
    // group, so the device total is found at devices.total.
    t.Embed(&DashboardStats::Devices, DeviceCounts::Schema(), "", Json("devices"))
        .Embed(&DashboardStats::Clients, ClientCounts::Schema(), "", Json("clients"))
        .Embed(&DashboardStats::Alerts, AlertCounts::Schema(), "", Json("alerts"))
        .Embed(&DashboardStats::Traffic, TrafficCounts::Schema(), "", Json("traffic"));
    return t;
  }();
  return table;
}

// ---------------------------------------------------------------------------
// Hooks: keys and times only.

core::Status DeviceMetric::BeforeCreate(orm::HookContext&) {
  // Clustered, as every sample row's id (core::NewClusteredUUIDs).
  if (ID.empty()) {
    // A supplied ID is kept. The generator returns a batch, so one is requested and its first
    // element is moved out; a failure ends the insert before CreatedAt is touched.
    auto made = core::NewClusteredUUIDs(1);
    if (!made) return core::Fail(made.error());
    ID = std::move(made->front());
  }
  // Replaces whatever the caller set. Timestamp is left alone, and its column refuses null, so the
  // caller provides it.
  CreatedAt = core::Now();
  return core::Ok();
}

core::Status DeviceHealthStatus::BeforeCreate(orm::HookContext&) {
  // The key comes first, so a failure returns with UpdatedAt unchanged. On success UpdatedAt is
  // overwritten even if the caller had set it.
  if (auto made = core::FillUUID(ID); !made) return core::Fail(made.error());
  UpdatedAt = core::Now();
  return core::Ok();
}

core::Status Alert::BeforeCreate(orm::HookContext&) {
  // The clock is read once so that both times of a new alert are equal; two readings could differ
  // slightly. Values set by the caller are replaced, and the key is not touched.
  const core::TimePoint now = core::Now();
  CreatedAt = now;
  UpdatedAt = now;
  return core::Ok();
}

}  // namespace qelvar::models
