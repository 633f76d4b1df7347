// The routes the routes layer answers itself.
#include <chrono>

#include <nlohmann/json.hpp>

#include "internal/api/routes/routes.h"
#include "internal/models/device.h"
#include "platform/core/json_writer.h"
#include "platform/orm/orm.h"

namespace qelvar::routes {

void RootBanner(http::Context& c) {
  c.SetHeader("X-Openwisp-Controller", "true");
  const int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  c.JSON(
      200,
      {{"openwisp", "compatible"}, {"service", "Qelvar Controller"}, {"timestamp", now}, {"version", "0.1.0-alpha"}});
}

http::HandlerFunc DeviceDebugView(orm::DB& db) {
  return [&db](http::Context& c) {
    const std::string uuid = c.Param("uuid");
    models::Device device;
    bool found = false;
    auto looked_up = db.First<models::Device>(orm::Where("uuid = ?", {sql::Value(uuid)}));
    if (looked_up) {
      device = std::move(*looked_up);
      found = true;
    }
    int64_t count = 0;
    if (auto rows = db.Query("SELECT COUNT(*) FROM devices WHERE uuid = ?", {sql::Value(uuid)});
        rows && !rows->empty()) {
      count = (*rows)[0].Int(0);
    }
    // A map reply, keys in byte order; the lookup's error has no members of
    // its own to show, so it is written as an empty object.
    std::string out;
    core::JsonWriter w(out);
    w.BeginObject().Key("device").Raw(orm::ToJson(device));
    w.Key("device_found").Bool(found);
    w.Key("raw_sql_count").Int(count);
    w.Key("regular_query_error");
    if (found) {
      w.Null();
    } else {
      w.BeginObject().EndObject();
    }
    w.Key("uuid").String(uuid);
    w.EndObject();
    c.JSONText(200, std::move(out));
  };
}

}  // namespace qelvar::routes
