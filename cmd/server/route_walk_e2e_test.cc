// Every route of the server, walked against the real binary in a network
// namespace of its own: each row of the table below is called once without
// credentials (guards answer before any handler runs, so nothing acts), and
// every read-only GET once more as the operator, with seeded records. No
// answer may be the engine's own 404. Around the walk: the route dump equals
// the table, trailing-slash redirects skip the chain, and the operator's
// token appears in no log line. A second server runs without the Wi-Fi engine.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/models/device.h"
#include "internal/models/device_group.h"
#include "internal/models/template.h"
#include "internal/repository/device_group_repository.h"
#include "internal/repository/device_repository.h"
#include "internal/repository/template_repository.h"
#include "tests/log_entries.h"
#include "tests/netns.h"
#include "tests/seed_settings.h"
#include "tests/server_api.h"
#include "tests/server_harness.h"

namespace qelvar {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using tests::HttpResponse;

constexpr char kNetnsEnv[] = "QELVAR_ROUTE_WALK_NETNS";
constexpr char kUnknownUUID[] = "0b8e7a7e-0000-4000-8000-00000000dead";

enum class G {
  kPublic,
  kOperator,
  kSetup,          // operator (setup)
  kQuery,          // operator, query token
  kHandlerToken,   // the WebSocket handler checks the query token
  kDeviceKey,
  kKeyOrOperator,  // device key or operator
  kSecret,         // registration secret
};

struct Answer {
  Answer(int status, std::string body, std::string header = "")
      : status(status), body(std::move(body)), header(std::move(header)) {}
  int status;
  std::string body;    // a text the body holds
  std::string header;  // a header the reply carries (lower case), when given
};

const Answer kHeaderRequired{401, R"({"error":"authorization header required"})"};
const Answer kTokenRequired{401, R"({"error":"authorization required"})"};
const Answer kAgentUnknown{404, "Device not found", "x-openwisp-device-not-found"};
const Answer kBadBody{400, R"({"error":"invalid request"})"};

struct Row {
  int n;
  const char* method;
  const char* path;
  G guard;
  Answer anonymous;      // without credentials (operator rows: the guard's answer)
  int as_operator = 0;   // the status of the operator's call; 0: not called as the operator
};

// The route table in registration order.
const std::vector<Row>& Table() {
  static const std::vector<Row> rows = {
      {1, "GET", "/", G::kPublic, {200, R"("service":"Qelvar Controller")", "x-openwisp-controller"}, 200},
      {2, "GET", "/health", G::kPublic, {200, R"("ready":true)"}, 200},
      {3, "GET", "/api/v1/version", G::kPublic, {200, R"("versionInfo":)"}, 200},
      {4, "GET", "/ws/firmware-upgrade", G::kQuery, kTokenRequired},
      {5, "GET", "/ws/ssh", G::kHandlerToken, {401, R"({"error":"Missing authentication token"})"}},
      {6, "GET", "/ws/logs", G::kHandlerToken, {401, R"({"error":"Authentication required"})"}},
      {7, "POST", "/controller/register/", G::kSecret, {403, "Invalid registration secret", "x-openwisp-controller"}},
      // As the operator: a known device, but no device key.
      {8, "GET", "/controller/checksum/:uuid/", G::kDeviceKey, kAgentUnknown, 401},
      {9, "GET", "/controller/download-config/:uuid/", G::kKeyOrOperator, kAgentUnknown, 200},
      {10, "POST", "/controller/report-status/:uuid/", G::kDeviceKey, kAgentUnknown},
      {11, "POST", "/controller/update-info/:uuid/", G::kDeviceKey, kAgentUnknown},
      {12, "POST", "/api/v1/auth/login", G::kPublic, kBadBody},
      {13, "POST", "/api/v1/auth/refresh", G::kPublic, kBadBody},
      // Logout reads no body and always answers.
      {14, "POST", "/api/v1/auth/logout", G::kPublic, {200, R"({"message":"logout successful"})"}},
      {15, "POST", "/api/v1/auth/forgot-password", G::kPublic, kBadBody},
      {16, "POST", "/api/v1/auth/reset-password", G::kPublic, kBadBody},
      {17, "GET", "/api/v1/auth/me", G::kOperator, kHeaderRequired, 200},
      {18, "POST", "/api/v1/auth/complete-setup", G::kSetup, kHeaderRequired},
      {19, "GET", "/api/v1/initialization/check", G::kPublic, {200, R"({"initialized":false})"}, 200},
      // Not initialized yet: the handler tries to upgrade a plain GET.
      {20, "GET", "/api/v1/initialization/initialize", G::kPublic, {400, R"({"error":"Failed to upgrade to WebSocket"})"}},
      {21, "POST", "/api/v1/initialization/custom-step", G::kOperator, kHeaderRequired},
      {22, "GET", "/api/v1/controller/checksum/:uuid/", G::kDeviceKey, kAgentUnknown, 401},
      {23, "GET", "/api/v1/controller/device/", G::kOperator, kHeaderRequired, 200},
      {24, "GET", "/api/v1/controller/device/stats/", G::kOperator, kHeaderRequired, 200},
      {25, "POST", "/api/v1/controller/device/bulk-delete", G::kOperator, kHeaderRequired},
      {26, "POST", "/api/v1/controller/device/bulk-reboot", G::kOperator, kHeaderRequired},
      {27, "POST", "/api/v1/controller/device/bulk-factory-reset", G::kOperator, kHeaderRequired},
      {28, "POST", "/api/v1/controller/device/bulk-unmanage", G::kOperator, kHeaderRequired},
      {29, "POST", "/api/v1/controller/device/validate-bulk-assign", G::kOperator, kHeaderRequired},
      {30, "GET", "/api/v1/controller/device/:uuid/", G::kOperator, kHeaderRequired, 200},
      {31, "PUT", "/api/v1/controller/device/:uuid/", G::kOperator, kHeaderRequired},
      {32, "PATCH", "/api/v1/controller/device/:uuid/", G::kOperator, kHeaderRequired},
      {33, "DELETE", "/api/v1/controller/device/:uuid/", G::kOperator, kHeaderRequired},
      {34, "POST", "/api/v1/controller/device/:uuid/unmanage", G::kOperator, kHeaderRequired},
      {35, "GET", "/api/v1/controller/device/:uuid/capabilities/", G::kOperator, kHeaderRequired, 404},
      {36, "DELETE", "/api/v1/controller/device/cleanup", G::kOperator, kHeaderRequired},
      {37, "GET", "/api/v1/controller/device/:uuid/config/", G::kOperator, kHeaderRequired, 200},
      {38, "PUT", "/api/v1/controller/device/:uuid/config/", G::kOperator, kHeaderRequired},
      {39, "POST", "/api/v1/controller/device/:uuid/config/apply/", G::kOperator, kHeaderRequired},
      {40, "GET", "/api/v1/controller/device/:uuid/config/history/", G::kOperator, kHeaderRequired, 200},
      {41, "DELETE", "/api/v1/controller/device/:uuid/config/history/:id/", G::kOperator, kHeaderRequired},
      {42, "POST", "/api/v1/controller/device/:uuid/config/history/batch-delete/", G::kOperator, kHeaderRequired},
      {43, "POST", "/api/v1/controller/device/:uuid/config/preview/", G::kOperator, kHeaderRequired},
      {44, "POST", "/api/v1/controller/device/:uuid/config/validate/", G::kOperator, kHeaderRequired},
      {45, "POST", "/api/v1/controller/device/:uuid/config/rollback/", G::kOperator, kHeaderRequired},
      {46, "POST", "/api/v1/controller/device/:uuid/apply-template/", G::kOperator, kHeaderRequired},
      {47, "PUT", "/api/v1/controller/device/:uuid/config/template-order/", G::kOperator, kHeaderRequired},
      {48, "GET", "/api/v1/controller/device/:uuid/config/conflicts/", G::kOperator, kHeaderRequired, 200},
      {49, "POST", "/api/v1/controller/device/:uuid/config/preview-detailed/", G::kOperator, kHeaderRequired},
      {50, "GET", "/api/v1/controller/device/:uuid/credentials/", G::kOperator, kHeaderRequired, 200},
      {51, "POST", "/api/v1/controller/device/:uuid/reboot/", G::kOperator, kHeaderRequired},
      {52, "POST", "/api/v1/controller/device/:uuid/factory-reset/", G::kOperator, kHeaderRequired},
      {53, "GET", "/api/v1/controller/template/", G::kOperator, kHeaderRequired, 200},
      {54, "GET", "/api/v1/controller/template/tags/", G::kOperator, kHeaderRequired, 200},
      {55, "GET", "/api/v1/controller/template/export/", G::kQuery, kTokenRequired, 200},
      {56, "POST", "/api/v1/controller/template/import/", G::kOperator, kHeaderRequired},
      {57, "POST", "/api/v1/controller/template/", G::kOperator, kHeaderRequired},
      {58, "POST", "/api/v1/controller/template/convert-uci", G::kOperator, kHeaderRequired},
      {59, "GET", "/api/v1/controller/template/:id/", G::kOperator, kHeaderRequired, 200},
      {60, "PUT", "/api/v1/controller/template/:id/", G::kOperator, kHeaderRequired},
      {61, "DELETE", "/api/v1/controller/template/:id/", G::kOperator, kHeaderRequired},
      {62, "POST", "/api/v1/controller/template/:id/clone/", G::kOperator, kHeaderRequired},
      {63, "POST", "/api/v1/controller/template/:id/preview/", G::kOperator, kHeaderRequired},
      {64, "POST", "/api/v1/controller/template/:id/config/validate/", G::kOperator, kHeaderRequired},
      {65, "GET", "/api/v1/controller/group/", G::kOperator, kHeaderRequired, 200},
      {66, "POST", "/api/v1/controller/group/", G::kOperator, kHeaderRequired},
      {67, "GET", "/api/v1/controller/group/export/", G::kQuery, kTokenRequired, 200},
      {68, "POST", "/api/v1/controller/group/import/", G::kOperator, kHeaderRequired},
      {69, "GET", "/api/v1/controller/group/:uuid/", G::kOperator, kHeaderRequired, 200},
      {70, "PUT", "/api/v1/controller/group/:uuid/", G::kOperator, kHeaderRequired},
      {71, "DELETE", "/api/v1/controller/group/:uuid/", G::kOperator, kHeaderRequired},
      {72, "POST", "/api/v1/controller/group/:uuid/devices/", G::kOperator, kHeaderRequired},
      {73, "DELETE", "/api/v1/controller/group/:uuid/devices/", G::kOperator, kHeaderRequired},
      {74, "GET", "/api/v1/controller/group/:uuid/devices/", G::kOperator, kHeaderRequired, 200},
      {75, "POST", "/api/v1/controller/group/:uuid/apply-templates/", G::kOperator, kHeaderRequired},
      {76, "GET", "/api/v1/controller/credential/", G::kOperator, kHeaderRequired, 200},
      {77, "POST", "/api/v1/controller/credential/", G::kOperator, kHeaderRequired},
      {78, "GET", "/api/v1/controller/credential/:uuid/", G::kOperator, kHeaderRequired, 404},
      {79, "PUT", "/api/v1/controller/credential/:uuid/", G::kOperator, kHeaderRequired},
      {80, "DELETE", "/api/v1/controller/credential/:uuid/", G::kOperator, kHeaderRequired},
      {81, "POST", "/api/v1/controller/credential/:uuid/apply/", G::kOperator, kHeaderRequired},
      {82, "GET", "/api/v1/controller/credential/:uuid/devices/", G::kOperator, kHeaderRequired, 200},
      {83, "POST", "/api/v1/config/report-status/", G::kDeviceKey, {400, R"({"error":"record not found"})"}},
      {84, "POST", "/api/v1/controller/config/batch/apply/", G::kOperator, kHeaderRequired},
      {85, "POST", "/api/v1/controller/config/batch/validate/", G::kOperator, kHeaderRequired},
      {86, "POST", "/api/v1/controller/config/batch-validate/", G::kOperator, kHeaderRequired},
      {87, "GET", "/api/v1/controller/config/validation-rules/", G::kOperator, kHeaderRequired, 200},
      {88, "POST", "/api/v1/controller/device/:uuid/config/preview-with-validation/", G::kOperator, kHeaderRequired},
      {89, "PUT", "/api/v1/controller/device/:uuid/config/update-with-validation/", G::kOperator, kHeaderRequired},
      {90, "GET", "/api/v1/monitoring/dashboard/", G::kOperator, kHeaderRequired, 200},
      {91, "GET", "/api/v1/monitoring/device/", G::kOperator, kHeaderRequired, 200},
      {92, "GET", "/api/v1/monitoring/device/:uuid/", G::kOperator, kHeaderRequired, 200},
      {93, "POST", "/api/v1/monitoring/device/:uuid/", G::kDeviceKey, {401, R"({"error":"Invalid device or key"})"}},
      {94, "GET", "/api/v1/monitoring/device/:uuid/charts/", G::kOperator, kHeaderRequired, 200},
      {95, "GET", "/api/v1/monitoring/device/:uuid/interfaces/", G::kOperator, kHeaderRequired, 200},
      {96, "GET", "/api/v1/monitoring/wifi-session/", G::kOperator, kHeaderRequired, 200},
      // No session 1: the trend query fails with the store's not-found text.
      {97, "GET", "/api/v1/monitoring/wifi-session/:id/trends", G::kOperator, kHeaderRequired, 500},
      {98, "GET", "/api/v1/monitoring/device/:uuid/wifi-session/active/", G::kOperator, kHeaderRequired, 200},
      {99, "GET", "/api/v1/monitoring/device/:uuid/wifi-session/stats/", G::kOperator, kHeaderRequired, 200},
      {100, "DELETE", "/api/v1/monitoring/wifi-session/:id/", G::kOperator, kHeaderRequired},
      {101, "GET", "/api/v1/monitoring/wifi-clients/", G::kOperator, kHeaderRequired, 200},
      {102, "GET", "/api/v1/monitoring/wifi-clients/:mac/", G::kOperator, kHeaderRequired, 200},
      {103, "GET", "/api/v1/monitoring/wifi-clients/:mac/trends", G::kOperator, kHeaderRequired, 200},
      {104, "DELETE", "/api/v1/monitoring/wifi-clients/:mac/", G::kOperator, kHeaderRequired},
      {105, "GET", "/api/v1/monitoring/alerts/", G::kOperator, kHeaderRequired, 200},
      {106, "GET", "/api/v1/monitoring/alerts/stats/", G::kOperator, kHeaderRequired, 200},
      // No alert 1: the detail answers 500 "Failed to get alert" with the store's text.
      {107, "GET", "/api/v1/monitoring/alerts/:id/", G::kOperator, kHeaderRequired, 500},
      {108, "PUT", "/api/v1/monitoring/alerts/:id/acknowledge/", G::kOperator, kHeaderRequired},
      {109, "PUT", "/api/v1/monitoring/alerts/:id/clear/", G::kOperator, kHeaderRequired},
      {110, "DELETE", "/api/v1/monitoring/alerts/:id/", G::kOperator, kHeaderRequired},
      {111, "GET", "/api/v1/monitoring/alerts/:id/history/", G::kOperator, kHeaderRequired, 200},
      {112, "GET", "/api/v1/notifications/", G::kOperator, kHeaderRequired, 200},
      {113, "POST", "/api/v1/notifications/", G::kOperator, kHeaderRequired},
      {114, "GET", "/api/v1/notifications/stats/", G::kOperator, kHeaderRequired, 200},
      {115, "GET", "/api/v1/notifications/:id/", G::kOperator, kHeaderRequired, 404},
      {116, "PUT", "/api/v1/notifications/:id/read/", G::kOperator, kHeaderRequired},
      {117, "PUT", "/api/v1/notifications/read-all/", G::kOperator, kHeaderRequired},
      {118, "DELETE", "/api/v1/notifications/:id/", G::kOperator, kHeaderRequired},
      {119, "DELETE", "/api/v1/notifications/clear-all/", G::kOperator, kHeaderRequired},
      {120, "GET", "/api/v1/debug/device/:uuid", G::kOperator, kHeaderRequired, 200},
      {121, "GET", "/api/v1/firmware-upgrader/category/", G::kOperator, kHeaderRequired, 200},
      {122, "POST", "/api/v1/firmware-upgrader/category/", G::kOperator, kHeaderRequired},
      {123, "GET", "/api/v1/firmware-upgrader/category/:id/", G::kOperator, kHeaderRequired, 404},
      {124, "PUT", "/api/v1/firmware-upgrader/category/:id/", G::kOperator, kHeaderRequired},
      {125, "DELETE", "/api/v1/firmware-upgrader/category/:id/", G::kOperator, kHeaderRequired},
      {126, "GET", "/api/v1/firmware-upgrader/build/", G::kOperator, kHeaderRequired, 200},
      {127, "POST", "/api/v1/firmware-upgrader/build/", G::kOperator, kHeaderRequired},
      {128, "GET", "/api/v1/firmware-upgrader/build/:id/", G::kOperator, kHeaderRequired, 404},
      {129, "PUT", "/api/v1/firmware-upgrader/build/:id/", G::kOperator, kHeaderRequired},
      {130, "DELETE", "/api/v1/firmware-upgrader/build/:id/", G::kOperator, kHeaderRequired},
      {131, "GET", "/api/v1/firmware-upgrader/build/:id/image/", G::kOperator, kHeaderRequired, 200},
      {132, "POST", "/api/v1/firmware-upgrader/build/:id/image/", G::kOperator, kHeaderRequired},
      {133, "GET", "/api/v1/firmware-upgrader/build/:id/image/:image_id/", G::kOperator, kHeaderRequired, 404},
      {134, "GET", "/api/v1/firmware-upgrader/build/:id/image/:image_id/download/", G::kQuery, kTokenRequired, 404},
      {135, "DELETE", "/api/v1/firmware-upgrader/build/:id/image/:image_id/", G::kOperator, kHeaderRequired},
      {136, "GET", "/api/v1/firmware-upgrader/device/:id/firmware/", G::kOperator, kHeaderRequired, 404},
      {137, "PUT", "/api/v1/firmware-upgrader/device/:id/firmware/", G::kOperator, kHeaderRequired},
      {138, "POST", "/api/v1/firmware-upgrader/image/:id/batch-upgrade/", G::kOperator, kHeaderRequired},
      {139, "GET", "/api/v1/firmware-upgrader/upgrade-operation/", G::kOperator, kHeaderRequired, 200},
      {140, "POST", "/api/v1/firmware-upgrader/upgrade-operation/", G::kOperator, kHeaderRequired},
      {141, "GET", "/api/v1/firmware-upgrader/upgrade-operation/:id/", G::kOperator, kHeaderRequired, 404},
      {142, "DELETE", "/api/v1/firmware-upgrader/upgrade-operation/:id/", G::kOperator, kHeaderRequired},
      {143, "POST", "/api/v1/firmware-upgrader/upgrade-operation/:id/cancel/", G::kOperator, kHeaderRequired},
      {144, "POST", "/api/v1/firmware-upgrader/upgrade-operation/:id/retry/", G::kOperator, kHeaderRequired},
      {145, "GET", "/api/v1/firmware-upgrader/device/:id/upgrade-operation/", G::kOperator, kHeaderRequired, 200},
      {146, "GET", "/api/v1/firmware-upgrader/queue-stats/", G::kOperator, kHeaderRequired, 200},
      {147, "POST", "/api/v1/firmware-upgrader/check-eligibility/", G::kOperator, kHeaderRequired},
      {148, "GET", "/api/v1/firmware-upgrader/upgrade-statuses/", G::kOperator, kHeaderRequired, 200},
      {149, "POST", "/api/v1/discovery/start", G::kOperator, kHeaderRequired},
      {150, "POST", "/api/v1/discovery/stop", G::kOperator, kHeaderRequired},
      {151, "POST", "/api/v1/discovery/clear", G::kOperator, kHeaderRequired},
      {152, "GET", "/api/v1/discovery/status", G::kOperator, kHeaderRequired, 200},
      {153, "GET", "/api/v1/discovery/stats", G::kOperator, kHeaderRequired, 200},
      {154, "GET", "/api/v1/discovery/devices", G::kOperator, kHeaderRequired, 200},
      {155, "GET", "/api/v1/discovery/devices/:mac", G::kOperator, kHeaderRequired, 404},
      {156, "GET", "/api/v1/discovery/devices/:mac/check", G::kOperator, kHeaderRequired, 200},
      {157, "POST", "/api/v1/discovery/devices/:mac/confirm", G::kOperator, kHeaderRequired},
      {158, "POST", "/api/v1/discovery/devices/:mac/reclaim", G::kOperator, kHeaderRequired},
      {159, "GET", "/api/v1/discovery/config", G::kOperator, kHeaderRequired, 200},
      {160, "PUT", "/api/v1/discovery/config", G::kOperator, kHeaderRequired},
      {161, "GET", "/api/v1/settings/user", G::kOperator, kHeaderRequired, 200},
      {162, "PUT", "/api/v1/settings/user", G::kOperator, kHeaderRequired},
      {163, "POST", "/api/v1/settings/user/avatar", G::kOperator, kHeaderRequired},
      {164, "PUT", "/api/v1/settings/user/password", G::kOperator, kHeaderRequired},
      {165, "GET", "/api/v1/settings/system", G::kOperator, kHeaderRequired, 200},
      {166, "PUT", "/api/v1/settings/system", G::kOperator, kHeaderRequired},
      {167, "GET", "/api/v1/settings/system/defaults", G::kOperator, kHeaderRequired, 200},
      {168, "POST", "/api/v1/settings/system/test-smtp", G::kOperator, kHeaderRequired},
      {169, "GET", "/api/v1/settings/system/network-interfaces", G::kOperator, kHeaderRequired, 200},
      {170, "GET", "/api/v1/settings/retention", G::kOperator, kHeaderRequired, 200},
      {171, "PUT", "/api/v1/settings/retention", G::kOperator, kHeaderRequired},
      {172, "GET", "/api/v1/settings/ssh-keys", G::kOperator, kHeaderRequired, 200},
      {173, "POST", "/api/v1/settings/ssh-keys", G::kOperator, kHeaderRequired},
      {174, "POST", "/api/v1/settings/ssh-keys/preview", G::kOperator, kHeaderRequired},
      {175, "DELETE", "/api/v1/settings/ssh-keys/:id", G::kOperator, kHeaderRequired},
      {176, "POST", "/api/v1/settings/ssh-keys/fingerprint", G::kOperator, kHeaderRequired},
      {177, "GET", "/api/v1/logs/level", G::kOperator, kHeaderRequired, 200},
      {178, "PUT", "/api/v1/logs/level", G::kOperator, kHeaderRequired},
      {179, "GET", "/api/v1/logs/recent", G::kOperator, kHeaderRequired, 200},
      {180, "POST", "/api/v1/logs/save", G::kOperator, kHeaderRequired},
      {181, "GET", "/api/v1/logs/stats", G::kOperator, kHeaderRequired, 200},
      // No such log file.
      {182, "GET", "/api/v1/logs/download/:filename", G::kQuery, kTokenRequired, 404},
      {183, "GET", "/api/v1/metrics/system", G::kOperator, kHeaderRequired, 200},
      {184, "GET", "/api/v1/metrics/requests", G::kOperator, kHeaderRequired, 200},
      {185, "GET", "/api/v1/metrics/database", G::kOperator, kHeaderRequired, 200},
      {186, "GET", "/api/v1/health/status", G::kPublic, {200, R"("checks":)"}, 200},
      {187, "GET", "/api/v1/stats/sidebar", G::kOperator, kHeaderRequired, 200},
  };
  return rows;
}

bool IsWifiRow(const Row& r) { return r.n >= 96 && r.n <= 104; }

// The engine's own answer to a path of no route.
bool IsEngine404(const HttpResponse& r) {
  auto type = r.headers.find("content-type");
  return r.status == 404 && r.body == "404 page not found" && type != r.headers.end() &&
         type->second.rfind("text/plain", 0) == 0 && r.headers.count("x-openwisp-controller") == 0;
}

// The dump the server prints: routes grouped by method, the methods in the
// order each first appears, each group in registration order.
std::vector<std::string> ExpectedDump(bool with_wifi) {
  std::vector<std::string> methods;
  for (const Row& r : Table()) {
    if (std::find(methods.begin(), methods.end(), r.method) == methods.end()) methods.push_back(r.method);
  }
  std::vector<std::string> out;
  for (const std::string& m : methods) {
    for (const Row& r : Table()) {
      if (r.method == m && (with_wifi || !IsWifiRow(r))) out.push_back(m + " " + r.path);
    }
  }
  return out;
}

struct Dump {
  std::string total;
  std::vector<std::string> routes;
  std::vector<std::string> marks;  // the "*** Found initialization route" lines
};

Dump ReadDump(const std::vector<std::string>& stdout_lines) {
  Dump d;
  bool inside = false;
  for (const std::string& line : stdout_lines) {
    if (line == "[ROUTES] === All registered routes ===") {
      inside = true;
    } else if (line == "[ROUTES] === End of routes list ===") {
      inside = false;
    } else if (inside && line.rfind("[ROUTES] Total routes count: ", 0) == 0) {
      d.total = line.substr(29);
    } else if (inside && line.rfind("[ROUTES] *** Found initialization route: ", 0) == 0) {
      d.marks.push_back(line.substr(9));
    } else if (inside && line.rfind("[ROUTES] ", 0) == 0) {
      d.routes.push_back(line.substr(9));
    }
  }
  return d;
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

// The ids the operator's calls use: seeded where a record stands behind them.
struct Ids {
  std::string device = kUnknownUUID;
  std::string group = kUnknownUUID;
  std::string tmpl = kUnknownUUID;
};

std::string Concrete(const Row& r, const Ids& ids) {
  std::string p = r.path;
  const bool group = p.find("/group/:uuid") != std::string::npos;
  const bool credential = p.find("/credential/:uuid") != std::string::npos;
  p = Replace(p, ":uuid", group ? ids.group : credential ? std::string(kUnknownUUID) : ids.device);
  if (p.find("/template/:id") != std::string::npos) p = Replace(p, ":id", ids.tmpl);
  if (p.find("/firmware-upgrader/device/:id") != std::string::npos) p = Replace(p, ":id", ids.device);
  p = Replace(p, ":image_id", "1");
  p = Replace(p, ":id", "1");
  p = Replace(p, ":mac", "aa:bb:cc:dd:ee:01");
  return Replace(p, ":filename", "walk.log");
}

struct Probe {
  std::string target;
  std::string body;
  std::map<std::string, std::string> headers;
};

// The call without credentials. Agent routes carry an unknown device and a
// wrong key, registration a wrong secret, public posts a body that does not bind.
Probe Anonymous(const Row& r) {
  Probe p;
  p.target = Concrete(r, Ids{});
  const std::string method = r.method;
  const std::string form = "application/x-www-form-urlencoded";
  const std::string json_type = "application/json";
  switch (r.guard) {
    case G::kSecret:
      p.body = "secret=wrong-secret&name=walk&mac_address=aa:bb:cc:dd:ee:99&backend=netjsonconfig.OpenWrt";
      p.headers["Content-Type"] = form;
      break;
    case G::kDeviceKey:
    case G::kKeyOrOperator:
      if (p.target == "/api/v1/config/report-status/") {
        p.body = json{{"uuid", kUnknownUUID}, {"key", "wrong-key"}, {"status", "applied"}}.dump();
        p.headers["Content-Type"] = json_type;
      } else if (method == "GET") {
        p.target += "?key=wrong-key";
      } else if (p.target.rfind("/api/v1/monitoring/", 0) == 0) {
        p.target += "?key=wrong-key";
        p.body = R"({"type":"DeviceMonitoring"})";
        p.headers["Content-Type"] = json_type;
      } else {
        p.body = "key=wrong-key&status=applied";
        p.headers["Content-Type"] = form;
      }
      break;
    case G::kPublic:
      if (method != "GET") {
        p.body = "not json";
        p.headers["Content-Type"] = json_type;
      }
      break;
    default:
      if (method != "GET" && method != "DELETE") {
        p.body = "{}";
        p.headers["Content-Type"] = json_type;
      }
      break;
  }
  return p;
}

// Runs the calling test again inside a namespace of its own; true when the
// caller is that inner run and goes on.
bool InOwnNamespace(const std::string& test_name) {
  if (tests::InsideOwnNamespace(kNetnsEnv)) return true;
  const tests::NamespaceRun run = tests::RunSelfInNamespace("qelvar-walk", kNetnsEnv, "RouteWalkE2ETest." + test_name);
  if (!run.skip.empty()) {
    [&] { GTEST_SKIP() << run.skip; }();
    return false;
  }
  EXPECT_EQ(run.status, 0) << "the run inside " << run.name << " failed";
  return false;
}

class Server {
 public:
  explicit Server(bool without_wifi) {
    server_ = std::make_unique<tests::ServerProcess>(tests::ServerOptions{
        .env = {{"QELVAR_CREDENTIALS.ENCRYPTION_PASSPHRASE", "route walk pass phrase"}},
        .config_yaml = "jwt:\n  secret: route-walk-e2e\n"});
    if (without_wifi) server_->dir().Write("data/monitoring", "not a directory\n");
  }
  ~Server() {
    if (server_->Running()) {
      EXPECT_EQ(tests::Terminate(*server_), 0) << server_->Describe();
    }
  }

  // Seeds the settings (and, given, the records), starts the server and logs in.
  void Start(Ids* ids) {
    auto db = tests::OpenServerDatabase(*server_);
    ASSERT_TRUE(db) << db.error().What();
    const std::string dir = server_->dir().path().string();
    auto st = tests::SeedSettings(*db, {{"network.management_ip", "127.0.0.1"},
                                       {"api.rate_limit", "100000"},
                                       {"backup.path", dir + "/backups"}});
    ASSERT_TRUE(st) << st.error().What();
    if (ids != nullptr) SeedRecords(*db, *ids);
    db->Pool().Close();
    auto serving = tests::StartServing(*server_);
    ASSERT_TRUE(serving) << serving.error().What();
    auto token = tests::LoginToken(*server_);
    ASSERT_TRUE(token) << token.error().What();
    token_ = *token;
    ASSERT_FALSE(token_.empty());
  }

  HttpResponse Call(std::string_view method, const std::string& target, const std::string& body = "",
                    const std::map<std::string, std::string>& headers = {}) {
    auto res = server_->Request(method, target, body, headers);
    EXPECT_TRUE(res) << method << " " << target << ": " << res.error().What();
    return res ? *res : HttpResponse{};
  }

  // As the operator: the token in the header and once more in the query, as
  // a browser sends it to the download and WebSocket routes.
  HttpResponse AsOperator(const std::string& path) {
    const char sep = path.find('?') == std::string::npos ? '?' : '&';
    return Call("GET", path + sep + "token=" + token_, "", {{"Authorization", "Bearer " + token_}});
  }

  const std::string& token() const { return token_; }
  tests::ServerProcess& process() { return *server_; }

 private:
  static void SeedRecords(orm::DB& db, Ids& ids) {
    models::Device d;
    d.Name = "walk-ap";
    d.MACAddress = "aa:bb:cc:00:77:01";
    d.Key = std::string(32, 'a');
    d.Organization = "default";
    d.LastIP = "127.0.0.2";
    d.ManagementIP = "127.0.0.2";
    d.Config.Backend = "netjsonconfig.OpenWrt";
    auto st = repository::NewDeviceRepository(db)->Create(d);
    ASSERT_TRUE(st) << st.error().What();
    ids.device = d.UUID;
    models::Template t;
    t.Name = "walk-template";
    t.Type = "generic";
    t.Backend = "netjsonconfig.OpenWrt";
    t.Config = R"({"general":{"timezone":"UTC"}})";
    t.Enabled = true;
    t.Version = 1;
    st = repository::NewTemplateRepository(db)->Create(t);
    ASSERT_TRUE(st) << st.error().What();
    ids.tmpl = t.UUID;
    models::DeviceGroup g;
    g.Name = "walk-group";
    st = repository::NewDeviceGroupRepository(db)->Create(g);
    ASSERT_TRUE(st) << st.error().What();
    ids.group = g.UUID;
  }

  std::unique_ptr<tests::ServerProcess> server_;
  std::string token_;
};

TEST(RouteWalkE2ETest, EveryRouteAnswersUnderItsGuard) {
  if (!InOwnNamespace("EveryRouteAnswersUnderItsGuard")) return;
  Server s(false);
  Ids ids;
  ASSERT_NO_FATAL_FAILURE(s.Start(&ids));
  ASSERT_EQ(Table().size(), 187u);

  // The dump equals the table, and nothing registered is missing from it.
  const Dump dump = ReadDump(s.process().StdoutLines());
  EXPECT_EQ(dump.total, "187");
  EXPECT_EQ(dump.routes, ExpectedDump(true));
  EXPECT_EQ(dump.marks, (std::vector<std::string>{
                            "*** Found initialization route: GET /api/v1/initialization/check ***",
                            "*** Found initialization route: GET /api/v1/initialization/initialize ***",
                            "*** Found initialization route: POST /api/v1/initialization/custom-step ***",
                        }));

  for (const Row& r : Table()) {
    SCOPED_TRACE(fmt::format("row {}: {} {}", r.n, r.method, r.path));
    const Probe p = Anonymous(r);
    const HttpResponse res = s.Call(r.method, p.target, p.body, p.headers);
    EXPECT_FALSE(IsEngine404(res)) << res.body;
    EXPECT_EQ(res.status, r.anonymous.status) << res.body;
    EXPECT_THAT(res.body, HasSubstr(r.anonymous.body));
    if (!r.anonymous.header.empty()) {
      EXPECT_EQ(res.headers.count(r.anonymous.header), 1u);
    }
  }

  for (const Row& r : Table()) {
    if (r.as_operator == 0) continue;
    SCOPED_TRACE(fmt::format("row {} as the operator: {} {}", r.n, r.method, r.path));
    ASSERT_STREQ(r.method, "GET");
    const HttpResponse res = s.AsOperator(Concrete(r, ids));
    EXPECT_FALSE(IsEngine404(res)) << res.body;
    EXPECT_EQ(res.status, r.as_operator) << res.body;
  }
  // Every GET but the four WebSocket routes went as the operator.
  for (const Row& r : Table()) {
    const bool websocket = r.n == 4 || r.n == 5 || r.n == 6 || r.n == 20;
    EXPECT_EQ(r.as_operator != 0, std::string(r.method) == "GET" && !websocket) << "row " << r.n;
  }

  // A path differing only by its trailing slash is redirected by the engine,
  // before the chain: no request ID, no request log line (checked once the
  // server has stopped and written everything).
  struct Redirect {
    const char* method;
    const char* target;
    int status;
    const char* location;
  } redirects[] = {
      {"GET", "/api/v1/controller/device", 301, "/api/v1/controller/device/"},
      {"GET", "/api/v1/settings/user/", 301, "/api/v1/settings/user"},
      {"POST", "/controller/register", 307, "/controller/register/"},
      {"POST", "/api/v1/auth/login/", 307, "/api/v1/auth/login"},
  };
  for (const auto& rd : redirects) {
    SCOPED_TRACE(fmt::format("{} {}", rd.method, rd.target));
    const HttpResponse res = s.Call(rd.method, rd.target, rd.method == std::string("POST") ? "{}" : "");
    EXPECT_EQ(res.status, rd.status);
    EXPECT_EQ(res.headers.count("location") ? res.headers.at("location") : "", rd.location);
    EXPECT_EQ(res.headers.count("x-request-id"), 0u);
  }
  // The token went in headers and queries; no log line holds it.
  EXPECT_EQ(tests::Terminate(s.process()), 0) << s.process().Describe();
  EXPECT_THAT(s.process().Stdout(), Not(HasSubstr(s.token())));
  EXPECT_THAT(s.process().Stderr(), Not(HasSubstr(s.token())));
  EXPECT_THAT(s.process().Stdout(), HasSubstr("token=[REDACTED]"));
  for (const json& e : tests::ParseEntries(s.process().Stdout())) {
    const json path = tests::EntryField(e, "path");
    for (const auto& rd : redirects) EXPECT_NE(path, rd.target) << e.dump();
  }
}

TEST(RouteWalkE2ETest, WithoutTheWifiEngine) {
  if (!InOwnNamespace("WithoutTheWifiEngine")) return;
  Server s(true);
  ASSERT_NO_FATAL_FAILURE(s.Start(nullptr));
  const std::string out = s.process().Stdout();

  const auto failed = tests::EntriesWith(out, "Failed to initialize WiFi Session V3 service, continuing without it");
  ASSERT_EQ(failed.size(), 1u) << s.process().Describe();
  EXPECT_EQ(failed[0].value("level", ""), "WARN");
  EXPECT_FALSE(tests::EntryField(failed[0], "error").is_null());
  const auto skipped = tests::EntriesWith(out, "WiFi Session routes not registered - service unavailable");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].value("level", ""), "WARN");
  const auto sidebar = tests::EntriesWith(out, "Creating sidebar stats handler without WiFi Session V3 service");
  ASSERT_EQ(sidebar.size(), 1u);
  EXPECT_EQ(tests::EntryField(sidebar[0], "local_nil"), true);
  EXPECT_EQ(tests::EntryField(sidebar[0], "global_nil"), true);
  EXPECT_THAT(out, Not(HasSubstr("WiFi Session V3 service initialized successfully")));

  const Dump dump = ReadDump(s.process().StdoutLines());
  EXPECT_EQ(dump.total, "178");
  EXPECT_EQ(dump.routes, ExpectedDump(false));

  // The nine paths are the engine's 404, for the operator too; the rest of
  // monitoring and the sidebar answer.
  for (const Row& r : Table()) {
    if (!IsWifiRow(r)) continue;
    SCOPED_TRACE(fmt::format("row {}: {} {}", r.n, r.method, r.path));
    const HttpResponse res = s.Call(r.method, Concrete(r, Ids{}));
    EXPECT_TRUE(IsEngine404(res)) << res.status << " " << res.body;
    if (std::string(r.method) == "GET") {
      EXPECT_TRUE(IsEngine404(s.AsOperator(Concrete(r, Ids{}))));
    }
  }
  EXPECT_EQ(s.AsOperator("/api/v1/monitoring/dashboard/").status, 200);
  EXPECT_EQ(s.AsOperator("/api/v1/monitoring/device/").status, 200);
  const HttpResponse side = s.AsOperator("/api/v1/stats/sidebar");
  EXPECT_EQ(side.status, 200) << side.body;
  EXPECT_THAT(side.body, HasSubstr(R"("wifi_active_sessions":0)"));
}

}  // namespace
}  // namespace qelvar
