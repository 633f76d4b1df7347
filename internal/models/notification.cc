/*
 * Maps notifications and their request, filter and count records to columns and JSON keys, decodes
 * the body of a create request, and logs a notification's life. An API body passes through
 * ReadJson, which holds type and severity to the known words. Inserting a Notification runs
 * BeforeCreate, which makes the key and can refuse the row, and then AfterCreate, which logs the
 * stored row. The insert hooks do not repeat the word checks, so a record built in code can carry
 * other words. Each schema is built on first use and shared from then on.
 */
#include "internal/models/notification.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/models/json_binding.h"
#include "internal/models/loggers.h"
#include "internal/models/record_helpers.h"
#include "platform/core/uuid.h"

namespace qelvar::models {

using logger::F;
using orm::Index;
using orm::NotNull;
using orm::OmitEmpty;
using orm::PrimaryKey;

namespace {

// The logger is looked up on the first call and the reference kept, so nothing runs during static
// initialisation and later calls cost little.
const logger::Logger& NotificationLog() {
  static const logger::Logger& log = ModelLogger("models.notification");
  return log;
}

// The match is exact and case-sensitive: "info" is found in the severities, "Info" is not. N is
// deduced, so the same helper takes the list of five types and the list of four severities.
template <size_t N>
bool OneOf(const std::string& value, const std::array<std::string_view, N>& words) {
  return std::find(words.begin(), words.end(), value) != words.end();
}

}  // namespace

const orm::Table<Notification>& Notification::Schema() {
  // The lambda runs once, when control first reaches this line, and the language makes that
  // initialisation thread-safe. The order of the columns is also the order of the JSON keys, so
  // moving one changes the output. OmitEmpty affects the JSON; the column exists either way.
  static const orm::Table<Notification> table = [] {
    orm::Table<Notification> t("notifications");
    t.Column("id", &Notification::ID, orm::Type("varchar(36)"), PrimaryKey())
        .Column("type", &Notification::Type, orm::Type("varchar(20)"), NotNull())
        .Column("severity", &Notification::Severity, orm::Type("varchar(10)"), NotNull())
        .Column("title", &Notification::Title, orm::Type("varchar(255)"), NotNull())
        .Column("message", &Notification::Message, orm::Type("text"))
        .Column("device_uuid", &Notification::DeviceUUID, orm::Type("varchar(36)"), Index(), OmitEmpty())
        .Column("action_url", &Notification::ActionURL, orm::Type("varchar(255)"), OmitEmpty())
        .Column("metadata", &Notification::Metadata, orm::Type("json"), OmitEmpty())
        .Column("is_read", &Notification::IsRead, orm::Default("false"))
        .Column("created_at", &Notification::CreatedAt)
        .Column("updated_at", &Notification::UpdatedAt)
        .Column("read_at", &Notification::ReadAt, OmitEmpty())
        .BeforeCreate(&Notification::BeforeCreate)
        .AfterCreate(&Notification::AfterCreate);
    return t;
  }();
  return table;
}

// Runs before the insert, and a failure here keeps the row from being stored. The key is made
// before the title is checked, so a refused record still leaves with a new ID in the caller's
// object.
core::Status Notification::BeforeCreate(orm::HookContext&) {
  const auto& log = NotificationLog();
  log.Debug("Creating new notification", {F("operation", "before_create"), F("type", Type), F("severity", Severity)});
  // A key set by the caller is kept.
  if (ID.empty()) {
    if (auto made = core::FillUUID(ID); !made) return core::Fail(made.error());
    log.Debug("Generated new UUID", F("id", ID));
  }
  // Just the empty string is refused; a title of blanks passes.
  if (Title.empty()) {
    log.Error("Validation failed: notification title is required");
    return core::Fail("notification title is required");
  }
  // Written before the row exists. An "initiated" entry with no "Notification created" entry for
  // the same id therefore points to an insert that did not complete.
  log.Audit("Notification creation initiated", {F("notification_id", ID), F("type", Type), F("severity", Severity),
                                                F("title", Title), F("device_uuid", DeviceUUID)});
  return core::Ok();
}

// Returns nothing, so it cannot report a failure to the insert.
void Notification::AfterCreate(orm::HookContext&) {
  const auto& log = NotificationLog();
  log.Info("Notification created successfully", {F("operation", "after_create"), F("notification_id", ID)});
  log.Audit("Notification created", {F("notification_id", ID), F("type", Type), F("severity", Severity)});
}

// Writes log entries and changes nothing: setting IsRead and ReadAt and saving them is up to the
// caller.
void Notification::LogNotificationRead() const {
  const auto& log = NotificationLog();
  log.Info("Notification marked as read", {F("operation", "notification_read"), F("notification_id", ID)});
  log.Audit("Notification read", {F("notification_id", ID), F("type", Type)});
}

// ---------------------------------------------------------------------------
// Request, filter and count records

const orm::Table<CreateNotificationRequest>& CreateNotificationRequest::Schema() {
  using R = CreateNotificationRequest;
  // JsonField in place of Column: these entries describe the JSON form alone. Message has no
  // OmitEmpty, so an empty one is written as "".
  static const orm::Table<R> table = [] {
    orm::Table<R> t("");
    t.JsonField("type", &R::Type)
        .JsonField("severity", &R::Severity)
        .JsonField("title", &R::Title)
        .JsonField("message", &R::Message)
        .JsonField("device_uuid", &R::DeviceUUID, OmitEmpty())
        .JsonField("action_url", &R::ActionURL, OmitEmpty())
        .JsonField("metadata", &R::Metadata, OmitEmpty());
    return t;
  }();
  return table;
}

// Works in two passes, first decoding the fields and then applying the rules, and returns the
// first rule that fails. The body {"severity":"info","title":"x"} decodes, then fails on Type with
// 'required'. By then out already holds the decoded fields, so a caller should not use it after a
// failure.
core::Status ReadJson(const nlohmann::json& body, CreateNotificationRequest& out) {
  constexpr std::string_view rec = "CreateNotificationRequest";
  JsonReader r(body, std::string(rec));
  r.Text("type", "Type", out.Type);
  r.Text("severity", "Severity", out.Severity);
  r.Text("title", "Title", out.Title);
  r.Text("message", "Message", out.Message);
  r.Text("device_uuid", "DeviceUUID", out.DeviceUUID);
  r.Text("action_url", "ActionURL", out.ActionURL);
  // The pointer is null when there is no object to take, and Metadata then keeps its value. An
  // array such as [1] surfaces as an error from Done.
  if (const nlohmann::json* metadata = r.Object("metadata", "Metadata")) out.Metadata = orm::JSON(*metadata);
  // Must come before the rules, or a field of the wrong JSON type could be reported as missing.
  if (auto st = r.Done(); !st) return st;
  // The field rules, in field order, once the body has decoded.
  if (out.Type.empty()) return core::Fail(BindingError(rec, "Type", "required"));
  // The empty check goes first because "" is not in the list either and would be reported as
  // 'oneof'.
  if (!OneOf(out.Type, kNotificationTypes)) return core::Fail(BindingError(rec, "Type", "oneof"));
  if (out.Severity.empty()) return core::Fail(BindingError(rec, "Severity", "required"));
  if (!OneOf(out.Severity, kNotificationSeverities)) return core::Fail(BindingError(rec, "Severity", "oneof"));
  if (out.Title.empty()) return core::Fail(BindingError(rec, "Title", "required"));
  return core::Ok();
}

const orm::Table<NotificationListParams>& NotificationListParams::Schema() {
  using P = NotificationListParams;
  // IsRead is optional, so a filter for false is written out while an unset one is left out. The
  // page numbers have no OmitEmpty and appear even when zero.
  static const orm::Table<P> table = [] {
    orm::Table<P> t("");
    t.JsonField("page", &P::Page)
        .JsonField("page_size", &P::PageSize)
        .JsonField("type", &P::Type, OmitEmpty())
        .JsonField("severity", &P::Severity, OmitEmpty())
        .JsonField("is_read", &P::IsRead, OmitEmpty())
        .JsonField("device_uuid", &P::DeviceUUID, OmitEmpty())
        .JsonField("start_time", &P::StartTime, OmitEmpty())
        .JsonField("end_time", &P::EndTime, OmitEmpty());
    return t;
  }();
  return table;
}

const orm::Table<NotificationStats>& NotificationStats::Schema() {
  using S = NotificationStats;
  // No field is omitted when empty, so a reader finds all the counters even when they are zero.
  static const orm::Table<S> table = [] {
    orm::Table<S> t("");
    t.JsonField("total", &S::Total)
        .JsonField("unread", &S::Unread)
        .JsonField("error", &S::Error)
        .JsonField("warning", &S::Warning)
        .JsonField("info", &S::Info)
        .JsonField("success", &S::Success);
    return t;
  }();
  return table;
}

}  // namespace qelvar::models
