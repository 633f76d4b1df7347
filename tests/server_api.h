// tests: what end-to-end tests do with a running qelvar-server over and over:
// wait until it serves, log the operator in, open its database beside it, seed
// rows the API has no call for, post like an agent, and stop it.
//
//   tests::ServerProcess server(options);
//   ASSERT_TRUE(tests::StartServing(server)) << server.Describe();
//   auto token = tests::LoginToken(server);
//   ASSERT_TRUE(token) << token.error().What();
//   auto pool = tests::OpenDatabase(server);
//   ...
//   EXPECT_EQ(tests::Terminate(server), 0) << server.Describe();
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/core/result.h"
#include "platform/sql/sql.h"
#include "tests/server_harness.h"

namespace qelvar::tests {

// The operator the server creates on its first start.
inline constexpr char kAdminUsername[] = "admin";
inline constexpr char kAdminPassword[] = "tulip947";

// Waits for the listening line, then up to `health_wait` for a "/health"
// answer (the bind follows the line). The error holds the server's output.
core::Status WaitServing(ServerProcess& server, std::chrono::milliseconds health_wait = kEventLimit);
// Start, then WaitServing.
core::Status StartServing(ServerProcess& server, std::chrono::milliseconds health_wait = kEventLimit);

// SIGTERM, then the exit status; nullopt while it still runs after `timeout`.
std::optional<int> Terminate(ServerProcess& server, std::chrono::milliseconds timeout = kEventLimit);

// The login reply (access_token, refresh_token, user) of a 200 answer.
core::Result<nlohmann::json> Login(const ServerProcess& server, std::string_view username = kAdminUsername,
                                   std::string_view password = kAdminPassword);
// The access token of Login.
core::Result<std::string> LoginToken(const ServerProcess& server);

// A started server with the operator logged in and its database open.
struct OperatorSession {
  nlohmann::json login;  // the login reply
  std::string token;     // its access token
  std::shared_ptr<sql::Pool> db;
};
// StartServing, Login, OpenDatabase (the harness's <dir>/data).
core::Result<OperatorSession> StartOperatorSession(ServerProcess& server);

// The headers a browser's API call carries: a JSON body and, when `token` is
// not empty, the bearer token.
std::map<std::string, std::string> ApiHeaders(std::string_view token = "");

// The server's database, opened beside it (WAL: both may write). `data_dir`
// is DATA_PATH; the default is the harness's <dir>/data.
core::Result<std::shared_ptr<sql::Pool>> OpenDatabase(const std::filesystem::path& data_dir);
core::Result<std::shared_ptr<sql::Pool>> OpenDatabase(const ServerProcess& server);

// A device row as registration leaves it; unset times are the current time.
struct DeviceSeed {
  std::string uuid = {};  // empty: a new one
  std::string name = "ap-lab";
  std::string mac = "02:00:00:00:00:01";
  std::string key = std::string(64, 'c');
  std::string group = {};
  std::string last_ip = {};
  std::optional<std::string> management_ip = std::nullopt;
  std::string tags = {};
  std::string health = "ok";
  std::string config_status = "pending";
  std::optional<std::string> created = std::nullopt;   // stored text
  std::optional<std::string> modified = std::nullopt;  // stored text
};
// The device's UUID.
core::Result<std::string> SeedDevice(sql::Pool& pool, const DeviceSeed& device);

// An administrator row with is_active = 0.
core::Status SeedInactiveAdmin(sql::Pool& pool, std::string_view id, std::string_view uuid);

// A server that agents register with `shared_secret` (the JWT secret fixed),
// in packaged mode or not, on DATA_PATH `data_dir`.
ServerOptions AgentServerOptions(std::string_view shared_secret, bool packaged, const std::string& data_dir);

// A monitoring document posted as the device's agent posts it.
core::Result<HttpResponse> PostMonitoring(const ServerProcess& server, std::string_view uuid, std::string_view key,
                                          std::string_view body);

}  // namespace qelvar::tests
