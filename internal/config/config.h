// internal/config: the server's configuration record, read once at start.
//
// Load layers defaults, an optional YAML file ("config.yaml" in "./configs",
// then ".") and environment overrides ("QELVAR_" + the dotted key in upper
// case, dots kept: QELVAR_SERVER.ADDRESS). The record is then read-only and
// shared by reference. The section checks, the display form of the database
// section and the audit entries are called by the process entry.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace qelvar::config {

struct ServerConfig {
  std::string Address{};
  std::chrono::nanoseconds ReadTimeout{0};
  std::chrono::nanoseconds WriteTimeout{0};
  // Threads reading and writing HTTP connections; 0 or less: one per core.
  int64_t IOThreads = 0;
  // Each client address's part of the HTTP server's open connections (4096)
  // and of its request bodies read at once (64); 0 or less: an eighth of
  // each. Raise them when many clients reach the server through one address
  // (a proxy, a site behind NAT).
  int64_t MaxConnectionsPerClient = 0;
  int64_t MaxBodyReadsPerClient = 0;
  // Peers whose "X-Forwarded-For" / "X-Real-IP" headers are believed: IP
  // addresses or CIDR networks. Empty by default: the peer is the client. In
  // the file a list or one comma-separated text; in the environment the latter.
  std::vector<std::string> TrustedProxies{};
  // Browser origins, each "scheme://host[:port]", whose pages may open the
  // WebSocket endpoints besides pages of the server's own host. Empty by
  // default; given like TrustedProxies.
  std::vector<std::string> AllowedOrigins{};
  // Clients (one per address) the API rate limiter keeps at once; past it the
  // longest idle are forgotten first. 0 or less: the default.
  int64_t RateLimitMaxClients = 0;
};

// Only the SQLite file at Path is ever opened; the network fields are checked
// and audited.
struct DatabaseConfig {
  std::string Driver{};
  std::string Path{};
  std::string Host{};
  int64_t Port = 0;
  std::string User{};
  std::string Password{};
  std::string Database{};
  std::string SSLMode{};
};

// The configuration file's log section (not the logging library's LogConfig).
struct LogConfig {
  std::string Level{};
  std::string Format{};
  std::string OutputPath{};
};

struct OpenWISPConfig {
  bool Compatible = false;
  std::string SharedSecret{};
  bool RegistrationEnabled = false;
  // Password set on managed access points; a deployment setting, never logged.
  std::string DefaultSystemPassword{};
  // The registration secret used while SharedSecret is empty or the
  // placeholder "unset-pass-word"; a deployment setting, never logged.
  std::string DefaultSharedSecret{};
};

// The built-in value of openwisp.default_shared_secret; deployments set their own.
inline constexpr std::string_view kBuiltInDefaultSharedSecret = "plume-orchard-wicket-86151";

// Token lifetimes stay text; their users parse them.
struct JWTConfig {
  std::string Secret{};
  std::string AccessTokenExpiry{};
  std::string RefreshTokenExpiry{};
};

struct EmailConfig {
  std::string SMTPHost{};
  int64_t SMTPPort = 0;
  std::string SMTPUser{};
  std::string SMTPPassword{};
  std::string FromAddress{};
  std::string FromName{};
  // One PEM file of CAs trusted beside the system's roots on both TLS paths; empty: none.
  std::string CAFile{};
};

// The account created on a fresh installation; deployment settings, never
// logged. Operators change the password at their first login.
struct AuthConfig {
  std::string InitialAdminPassword{};
  std::string InitialAdminEmail{};
};

// Intervals stay text; their users parse them.
struct DiscoveryConfig {
  bool Enabled = false;
  std::string ACID{};
  std::string Organization{};
  std::string MulticastAddr{};
  int64_t MulticastPort = 0;
  int64_t UnicastPort = 0;
  std::string SessionTimeout{};
  std::string BroadcastInterval{};
};

// The pass phrase that seals stored SSH keys: a deployment setting with no
// built-in value (empty: a random one kept in the data directory); never logged.
struct CredentialsConfig {
  std::string EncryptionPassphrase{};
};

// Limits of the controller's SSH sessions to APs.
struct SSHConfig {
  std::chrono::nanoseconds ConnectTimeout{0};
  std::chrono::nanoseconds HandshakeTimeout{0};
  std::chrono::nanoseconds CommandTimeout{0};
  // The browser terminal: the wait for its first frame, and how many sessions may be open.
  std::chrono::nanoseconds TerminalConnectFrameTimeout{0};
  int64_t TerminalMaxSessions = 0;
};

// Limits of the firmware image store.
struct FirmwareConfig {
  int64_t MaxUploadBytes{536870912};
};

// The first-run setup wizard: the pass phrase of its starter Wi-Fi templates
// (change it per deployment; never logged).
struct SetupConfig {
  std::string DefaultWifiPassphrase{"90817263"};
};

struct Config {
  ServerConfig Server;
  DatabaseConfig Database;
  LogConfig Log;
  OpenWISPConfig OpenWISP;
  JWTConfig JWT;
  EmailConfig Email;
  DiscoveryConfig Discovery;
  AuthConfig Auth;
  CredentialsConfig Credentials;
  SSHConfig SSH;
  FirmwareConfig Firmware;
  SetupConfig Setup;
};

// Every key Load knows, in file form ("server.address"), in the record's order.
std::vector<std::string_view> KnownKeys();

// Reads one environment variable; nullopt when unset.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
Environment ProcessEnvironment();

// Builds the record from defaults, the file and the environment, then checks
// it. Relative paths ("./configs", "./data") are taken from the working
// directory. Fails on an unreadable or malformed file, a value of the wrong
// type, or an invalid record; a missing file only warns.
core::Result<Config> Load(const Environment& env = ProcessEnvironment());

// Checks the database section; an unwritable SQLite directory only warns.
core::Status ValidateDatabaseConfig(const DatabaseConfig& db);
// Display text of the database section; never holds the password.
std::string GetDatabaseConnectionString(const DatabaseConfig& db, bool mask);
// Writes the AUDIT entry "Database configuration accessed".
void LogDatabaseConfigAudit(const DatabaseConfig& db, std::string_view action);

// Checks level, format and output path of the log section.
core::Status ValidateLogConfig(const LogConfig& log);
// Lower-cases level and format and fills them when empty.
void NormalizeLogConfig(LogConfig& log);
// Writes the AUDIT entry "Log configuration accessed".
void LogConfigAudit(const LogConfig& log, std::string_view action);

// An IPv4 or IPv6 network: an address and a prefix length (a plain address is
// the network of that one address). IPv4-mapped IPv6 addresses count as IPv4.
struct IPNetwork {
  bool v6 = false;
  uint8_t bytes[16] = {};
  int prefix = 0;

  // True when `ip` (an address text) lies inside the network.
  bool Contains(std::string_view ip) const;
};

// "10.0.0.1", "10.0.0.0/8", "::1", "fd00::/8". Fails on anything else, a
// prefix out of range included.
core::Result<IPNetwork> ParseIPNetwork(std::string_view text);

// {"version", "buildDate", "gitCommit"}; a new map on every call.
std::map<std::string, std::string> GetVersionInfo();

// Masked host for display: 10.0.0.5 -> 10.xxx.xxx.5, dbserver01 -> db***01, db01 -> ***.
std::string maskHost(std::string_view host);

// Builds the module loggers "config", "database_config" and "logger_config".
// The process entry calls it once, early; otherwise they are built on first use.
void InitLoggers();

}  // namespace qelvar::config
