/*
 * Handles a ServerProcess from outside: readiness is read from its stdout and then over HTTP,
 * logins and monitoring posts go through the API, and seed rows go straight into the SQLite file
 * through a second pool. StartOperatorSession chains the steps in the order they depend on one
 * another: start, wait, log in, open the database. Failures come back as core::Status or
 * core::Result, and the startup ones carry Describe(), so a test can print why the server did not
 * come up. The seeding calls insert into existing tables, so the database must be migrated first.
 */
#include "tests/server_api.h"

#include <signal.h>

#include <thread>

#include <fmt/format.h>

#include "platform/core/uuid.h"

namespace qelvar::tests {

core::Status WaitServing(ServerProcess& server, std::chrono::milliseconds health_wait) {
  // This wait has its own default limit, so the total can reach kEventLimit plus `health_wait`.
  // With console_fd set, stdout.log is not written and this step fails.
  if (!server.WaitForStdout("[SERVER] Listening on")) return core::Fail("no listening line: " + server.Describe());
  // Having a reply is enough: the status is not looked at, so a 500 also counts as serving.
  if (qelvar::testing::WaitUntil([&] { return server.Get("/health").has_value(); }, health_wait)) return core::Ok();
  return core::Fail("not serving: " + server.Describe());
}

core::Status StartServing(ServerProcess& server, std::chrono::milliseconds health_wait) {
  if (!server.Start()) return core::Fail("could not start: " + server.Describe());
  return WaitServing(server, health_wait);
}

std::optional<int> Terminate(ServerProcess& server, std::chrono::milliseconds timeout) {
  // Does nothing once the exit was recorded; WaitForExit then returns that earlier status. A
  // server that was never started gives nullopt at once.
  server.Signal(SIGTERM);
  return server.WaitForExit(timeout);
}

core::Result<nlohmann::json> Login(const ServerProcess& server, std::string_view username, std::string_view password) {
  const nlohmann::json body = {{"username", username}, {"password", password}};
  auto res = server.Request("POST", "/api/v1/auth/login", body.dump(), ApiHeaders());
  if (!res) return core::WrapFail(res, "login");
  if (res->status != 200) return core::Fail("login answered " + std::to_string(res->status) + ": " + res->body);
  // With exceptions off, bad JSON yields a discarded value, which is_object() rejects, so it ends
  // as an error result and not as a throw.
  nlohmann::json reply = nlohmann::json::parse(res->body, nullptr, false);
  if (!reply.is_object() || !reply.contains("access_token")) return core::Fail("login reply: " + res->body);
  return reply;
}

core::Result<std::string> LoginToken(const ServerProcess& server) {
  auto reply = Login(server);
  if (!reply) return core::Fail(reply.error());
  return (*reply)["access_token"].get<std::string>();
}

core::Result<OperatorSession> StartOperatorSession(ServerProcess& server) {
  if (auto serving = StartServing(server); !serving) return core::Fail(serving.error());
  auto login = Login(server);
  if (!login) return core::WrapFail(login, server.Describe());
  // Looks in <dir>/data whatever the options say; a server with another DATA_PATH needs the
  // overload that takes a directory.
  auto db = OpenDatabase(server);
  if (!db) return core::Fail(db.error());
  OperatorSession session{.login = *login, .token = (*login)["access_token"].get<std::string>(), .db = *db};
  return session;
}

ServerOptions AgentServerOptions(std::string_view shared_secret, bool packaged, const std::string& data_dir) {
  ServerOptions o;
  // The secret goes in unquoted, so it must be text that YAML reads as a plain string.
  o.config_yaml = fmt::format("jwt:\n  secret: e2e-jwt\nopenwisp:\n  shared_secret: {}\n", shared_secret);
  // Leaving the variable out is enough for the other mode: Start builds the environment from
  // scratch and passes on nothing from the test's own.
  if (packaged) o.env["IS_PACKAGED"] = "true";
  o.env["DATA_PATH"] = data_dir;
  return o;
}

std::map<std::string, std::string> ApiHeaders(std::string_view token) {
  std::map<std::string, std::string> headers = {{"Content-Type", "application/json"}};
  if (!token.empty()) headers["Authorization"] = "Bearer " + std::string(token);
  return headers;
}

core::Result<std::shared_ptr<sql::Pool>> OpenDatabase(const std::filesystem::path& data_dir) {
  sql::PoolOptions po;
  po.path = (data_dir / "qelvar.db").string();
  return sql::Pool::Open(po);
}

core::Result<std::shared_ptr<sql::Pool>> OpenDatabase(const ServerProcess& server) {
  return OpenDatabase(server.dir().path() / "data");
}

core::Result<std::string> SeedDevice(sql::Pool& pool, const DeviceSeed& d) {
  const std::string uuid = d.uuid.empty() ? *core::NewUUID() : d.uuid;
  // The twelve values bind by position, so a new placeholder needs its value at the same place in
  // the list. "group" and "key" are quoted because they are SQL keywords. An unset created or
  // modified arrives as NULL, which COALESCE turns into the current UTC time.
  auto res = pool.Exec(
      "INSERT INTO devices (uuid, organization, \"group\", name, mac_address, \"key\", last_ip, management_ip, "
      "is_deactivated, model, os, system, notes, site, firmware_version, tags, health_status, config_status, "
      "config_error_reason, config_backend, config_templates, config_context, config_config, created, modified) "
      "VALUES (?, 'default', ?, ?, ?, ?, ?, ?, 0, 'M1', 'OpenWrt', '', '', '', '1.0', ?, ?, ?, '', "
      "'netjsonconfig.OpenWrt', '[]', '{}', '{}', COALESCE(?, datetime('now')), COALESCE(?, datetime('now')))",
      {uuid, d.group, d.name, d.mac, d.key, d.last_ip, d.management_ip, d.tags, d.health, d.config_status, d.created,
       d.modified});
  if (!res) return core::Fail(res.error());
  return uuid;
}

core::Status SeedInactiveAdmin(sql::Pool& pool, std::string_view id, std::string_view uuid) {
  auto res = pool.Exec(
      "INSERT INTO users (id, uuid, username, email, password, role, is_active, setup_completed, created_at, "
      "updated_at) VALUES (?, ?, 'inactive', 'inactive@example.com', 'x', 'admin', 0, 1, datetime('now'), "
      "datetime('now'))",
      {std::string(id), std::string(uuid)});
  if (!res) return core::Fail(res.error());
  return core::Ok();
}

core::Result<HttpResponse> PostMonitoring(const ServerProcess& server, std::string_view uuid, std::string_view key,
                                          std::string_view body) {
  std::string target = "/api/v1/monitoring/device/";
  // The key is not percent-encoded, so it must hold only characters that may stand in a query; the
  // default seed key does.
  target.append(uuid).append("/?key=").append(key);
  return server.Request("POST", target, body, ApiHeaders());
}

}  // namespace qelvar::tests
