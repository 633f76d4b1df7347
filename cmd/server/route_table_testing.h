// The server's route table as the end-to-end tests walk it: every route in
// registration order with its guard and its answer without credentials, the
// concrete path of a row for the records a test seeded, and the run of a test
// inside a network namespace of its own (discovery routes scan the network).
// Tests that call every route take this table rather than a copy of it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/netns.h"
#include "tests/server_harness.h"

namespace qelvar::tests::route_walk {

// Stands for a record that no test seeds. It is the start value of all three fields of Ids, and
// Concrete() puts it into the credential routes whatever the caller passes, which is why row 78
// (one credential) expects 404 from the operator's call while row 82 (the devices of a credential)
// still expects 200.
inline constexpr char kUnknownUUID[] = "0b8e7a7e-0000-4000-8000-00000000dead";

// The guard decides which refusal a row expects. kOperator and kSetup rows expect kHeaderRequired
// and kQuery rows expect kTokenRequired, while the two kHandlerToken rows spell out texts of their
// own, since there the handler refuses and not a guard in front of it. A kPublic row has no guard,
// so its anonymous call reaches the handler and the expected answer is the handler's own.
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

// The constructor makes `header` optional and leaves the type without a default constructor. A row
// that forgets its anonymous answer therefore does not compile, instead of silently expecting
// status 0 and an empty text that would match any body.
struct Answer {
  // Inside the parentheses of the initializer list the names mean the parameters, outside them the
  // members, so `status(status)` copies the argument into the field. The strings come in by value
  // and are moved on.
  Answer(int status, std::string body, std::string header = "")
      : status(status), body(std::move(body)), header(std::move(header)) {}
  int status;
  std::string body;    // a text the body holds
  std::string header;  // a header the reply carries (lower case), when given
};

// The refusal of the operator guard. Rows hold a copy of this constant, taken when Table() first
// runs, so a change of the text here changes the expectation of every kOperator row and of the
// kSetup row at once.
inline const Answer kHeaderRequired{401, R"({"error":"authorization header required"})"};
// Same status as kHeaderRequired, so only the text tells the two guards apart: "authorization
// required" does not occur inside "authorization header required". A route registered under the
// wrong one of the two guards thus fails on its body even though 401 matches.
inline const Answer kTokenRequired{401, R"({"error":"authorization required"})"};
// What the device routes say to an id they do not know, before the key matters: rows 8 and 22
// expect this 404 for an unknown device, but 401 when the device is known and the key is absent.
// The status equals that of a missing route; the body and the header are what set it apart from
// the reply IsEngine404() looks for.
inline const Answer kAgentUnknown{404, "Device not found", "x-openwisp-device-not-found"};
// Expected from the public POST routes that parse a body (rows 12, 13, 15 and 16). No guard stops
// these calls, so the caller has to send a body that does not bind; with a valid one the handler
// would go on to do its work and answer something else.
inline const Answer kBadBody{400, R"({"error":"invalid request"})"};

// An aggregate filled by position, so the order of the fields is the order of the columns in
// Table(), and a new field belongs at the end with a default value. Leaving out the last column is
// how a row says that the operator does not call it: as_operator then stays 0.
struct Row {
  // Position in the registration order, counted from 1 without gaps. IsWifiRow() selects by this
  // number, so inserting a route means renumbering the rows after it and moving that range along:
  // one new route ahead of row 96 turns 96 to 104 into 97 to 105.
  int n;
  // A pointer to a literal, so wrap one side in std::string or use a string assertion when
  // comparing; `==` against another literal would compare addresses.
  const char* method;
  // The pattern as registered, with its `:name` parts and its exact trailing slash. Concrete()
  // turns it into a path that can be called, and a pattern with a new kind of `:name` part needs a
  // substitution there, or the part goes out literally.
  const char* path;
  G guard;
  Answer anonymous;      // without credentials (operator rows: the guard's answer)
  int as_operator = 0;   // the status of the operator's call; 0: not called as the operator
};

// The route table in registration order.
inline const std::vector<Row>& Table() {
  // Built once, on the first call, and handed out by reference, so references to rows stay valid
  // for later calls. Only GET rows carry an operator status, because a write made with valid
  // credentials would change the seeded records; the GET rows 4, 5, 6 and 20 carry none, as they
  // are WebSocket routes. A 404 in that column (row 35, for example) is a handler's answer about a
  // record, so a test has to rule out IsEngine404() as well as compare the status.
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

// Both ends count, which gives 104 - 96 + 1 = 9 rows; a server without the Wi-Fi engine therefore
// has 187 - 9 = 178 routes. The range goes by number because the paths share no prefix: sessions,
// sessions below a device (rows 98 and 99) and clients. Its neighbours, row 95 (interfaces) and
// row 105 (alerts), stay registered in both cases.
inline bool IsWifiRow(const Row& r) { return r.n >= 96 && r.n <= 104; }

// The engine's own answer to a path of no route.
inline bool IsEngine404(const HttpResponse& r) {
  // The lookup uses the lower-case name, as the header names in the table do. A reply without this
  // header yields end(), which the next statement tests before it dereferences the iterator.
  auto type = r.headers.find("content-type");
  // The status alone proves nothing, since handlers answer 404 for missing records too. The body
  // has to match exactly, the type only has to begin with text/plain (rfind from position 0 is a
  // prefix test, so a charset suffix is accepted), and the controller's own header must be absent.
  // A reply such as kAgentUnknown fails on the body.
  return r.status == 404 && r.body == "404 page not found" && type != r.headers.end() &&
         type->second.rfind("text/plain", 0) == 0 && r.headers.count("x-openwisp-controller") == 0;
}

// Works on its own copy of `s` and replaces plain text with no regard to word ends, so ":id" would
// also hit the start of a longer name such as ":idx". `from` must not be empty: an empty text is
// found at every position and the loop would not end. If `from` does not occur, the text comes
// back unchanged.
inline std::string Replace(std::string s, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text, not at its start, so a `to` that itself contains
  // `from` is not expanded again. Replacing ":id" by "x:id" in "a:id" finds position 1, gives
  // "ax:id" and goes on at 1 + 4 = 5, the end of the string.
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
  return s;
}

// The ids the operator's calls use: seeded where a record stands behind them.
struct Ids {
  // Fills two kinds of placeholder: ":uuid" outside the group and credential routes, and ":id" in
  // the firmware routes below a device. The operator's call of row 30 expects 200, so this has to
  // be a seeded device before that walk; the default suits calls that should find nothing.
  std::string device = kUnknownUUID;
  // Used for ":uuid" in rows 69 to 75. Row 69 expects 200 from the operator, which needs a seeded
  // group.
  std::string group = kUnknownUUID;
  // Used for ":id" in rows 59 to 64; the other numbered records get "1". The short name is needed
  // because `template` is a keyword.
  std::string tmpl = kUnknownUUID;
};

// Fills the placeholders from the special cases to the general ones, because the same name means
// different records on different routes. Row 41 gets the device's id for ":uuid" and "1" for
// ":id", and row 133 becomes /api/v1/firmware-upgrader/build/1/image/1/. With a default Ids the
// result still has the shape of the route, so it reaches the route but no seeded device, group or
// template.
inline std::string Concrete(const Row& r, const Ids& ids) {
  std::string p = r.path;
  // Both flags have to be taken while the pattern is still whole: they look for the text ":uuid",
  // which the replacement below removes.
  const bool group = p.find("/group/:uuid") != std::string::npos;
  const bool credential = p.find("/credential/:uuid") != std::string::npos;
  // One choice serves the whole path, so a pattern that named both a group and a device by ":uuid"
  // would get the same id twice. No row does that today.
  p = Replace(p, ":uuid", group ? ids.group : credential ? std::string(kUnknownUUID) : ids.device);
  // This and the next step must come before the general ":id" step. That one replaces whatever
  // ":id" is left, so in the other order a template route would ask for template "1" instead of
  // the seeded one.
  if (p.find("/template/:id") != std::string::npos) p = Replace(p, ":id", ids.tmpl);
  // Here ":id" is the device's UUID and not a number. The match includes "/device/", so firmware
  // categories, builds, images and operations fall through to "1".
  if (p.find("/firmware-upgrader/device/:id") != std::string::npos) p = Replace(p, ":id", ids.device);
  // Independent of the ":id" step after it: ":image_id" does not contain the text ":id", so
  // neither replacement can damage the other's placeholder.
  p = Replace(p, ":image_id", "1");
  p = Replace(p, ":id", "1");
  // A fixed address in place of a seeded one, and the statuses in the table are set for it: row
  // 155 expects 404 for the discovered device, while rows 102, 103 and 156 answer 200.
  p = Replace(p, ":mac", "aa:bb:cc:dd:ee:01");
  // Only row 182 has this part. The name must stay that of a log file that does not exist, since
  // the row expects 404 from the operator's call.
  return Replace(p, ":filename", "walk.log");
}

// Runs the calling test again inside a namespace of its own (named after
// `netns`, marked by the environment variable `env`); true when the caller is
// that inner run and goes on.
inline bool InOwnNamespace(const char* env, const std::string& netns, const std::string& test) {
  // Has to come first. The inner run executes the same test and arrives here again; without this
  // return it would go on to start yet another run of itself.
  if (InsideOwnNamespace(env)) return true;
  // `test` has to name the calling test itself, because the body that matters is the one executed
  // in the rerun. The outer process learns about it only through the result returned here.
  const NamespaceRun run = RunSelfInNamespace(netns, env, test);
  // A reason in `skip` takes precedence, and the status is then not looked at, so a host where the
  // run is not possible shows a skipped test and not a failed one.
  if (!run.skip.empty()) {
    // GTEST_SKIP() contains a `return` without a value, which does not compile in a function
    // returning bool. The lambda gives it a void function to return from, but it leaves only the
    // lambda, so the explicit return after it is still needed.
    [&] { GTEST_SKIP() << run.skip; }();
    return false;
  }
  // An EXPECT and not an ASSERT for the same reason: a fatal assertion would also return without a
  // value. A failure inside the namespace reaches the outer test as this one nonzero status.
  EXPECT_EQ(run.status, 0) << "the run inside " << run.name << " failed";
  // False after a successful run too, because the body has already been executed inside the
  // namespace. The caller must return at once on false; going on would run the body a second time,
  // in the host's own network.
  return false;
}

}  // namespace qelvar::tests::route_walk
