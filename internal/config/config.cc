// Load: defaults, then the YAML file, then the environment.
#include "internal/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <variant>
#include <vector>

#include <yaml-cpp/yaml.h>
#include <nlohmann/json.hpp>

#include "internal/config/internal.h"
#include "platform/core/fd.h"
#include "platform/core/time.h"
#include "platform/core/worker_pool.h"
#include "platform/core/yaml_syntax.h"

namespace qelvar::config {
namespace {

using core::Error;
using core::Fail;
using internal::ConfigLog;
using internal::Lower;
using FieldRef = std::variant<std::string*, int64_t*, bool*, std::chrono::nanoseconds*, std::vector<std::string>*>;

// Every key the record knows, in file form. Keys are matched case-insensitively.
struct Key {
  // Written as "section.field" in lower case with one dot. Collect splits it there, and Member
  // lowercases only the file's side of the comparison, so a capital letter here would never match.
  std::string_view name;
  // Maps a Config to a pointer at one of its members. The pointer's type, held in the variant, is
  // what later selects the conversion in Assign.
  FieldRef (*field)(Config&);
};

// A lambda without captures converts to a plain function pointer, so the table needs no Config to
// exist when it is built. LoadSteps passes its own record in later.
#define QELVAR_FIELD(section, member) [](Config& c) -> FieldRef { return &c.section.member; }
// The single list that Collect, LoadSteps and KnownKeys walk. A key in the file that is not listed
// here is ignored without a message. Table order is also the order of assignment, so when several
// values are bad, the first one in this list is the one reported.
const Key kKeys[] = {
    {"server.address", QELVAR_FIELD(Server, Address)},
    {"server.read_timeout", QELVAR_FIELD(Server, ReadTimeout)},
    {"server.write_timeout", QELVAR_FIELD(Server, WriteTimeout)},
    {"server.io_threads", QELVAR_FIELD(Server, IOThreads)},
    {"server.max_connections_per_client", QELVAR_FIELD(Server, MaxConnectionsPerClient)},
    {"server.max_body_reads_per_client", QELVAR_FIELD(Server, MaxBodyReadsPerClient)},
    {"server.trusted_proxies", QELVAR_FIELD(Server, TrustedProxies)},
    {"server.allowed_origins", QELVAR_FIELD(Server, AllowedOrigins)},
    {"server.rate_limit_max_clients", QELVAR_FIELD(Server, RateLimitMaxClients)},
    {"database.driver", QELVAR_FIELD(Database, Driver)},
    {"database.path", QELVAR_FIELD(Database, Path)},
    {"database.host", QELVAR_FIELD(Database, Host)},
    {"database.port", QELVAR_FIELD(Database, Port)},
    {"database.user", QELVAR_FIELD(Database, User)},
    {"database.password", QELVAR_FIELD(Database, Password)},
    {"database.database", QELVAR_FIELD(Database, Database)},
    {"database.ssl_mode", QELVAR_FIELD(Database, SSLMode)},
    {"log.level", QELVAR_FIELD(Log, Level)},
    {"log.format", QELVAR_FIELD(Log, Format)},
    {"log.output_path", QELVAR_FIELD(Log, OutputPath)},
    {"openwisp.compatible", QELVAR_FIELD(OpenWISP, Compatible)},
    {"openwisp.shared_secret", QELVAR_FIELD(OpenWISP, SharedSecret)},
    {"openwisp.registration_enabled", QELVAR_FIELD(OpenWISP, RegistrationEnabled)},
    {"openwisp.default_system_password", QELVAR_FIELD(OpenWISP, DefaultSystemPassword)},
    {"openwisp.default_shared_secret", QELVAR_FIELD(OpenWISP, DefaultSharedSecret)},
    {"jwt.secret", QELVAR_FIELD(JWT, Secret)},
    {"jwt.access_token_expiry", QELVAR_FIELD(JWT, AccessTokenExpiry)},
    {"jwt.refresh_token_expiry", QELVAR_FIELD(JWT, RefreshTokenExpiry)},
    {"email.smtp_host", QELVAR_FIELD(Email, SMTPHost)},
    {"email.smtp_port", QELVAR_FIELD(Email, SMTPPort)},
    {"email.smtp_user", QELVAR_FIELD(Email, SMTPUser)},
    {"email.smtp_password", QELVAR_FIELD(Email, SMTPPassword)},
    {"email.from_address", QELVAR_FIELD(Email, FromAddress)},
    {"email.from_name", QELVAR_FIELD(Email, FromName)},
    {"email.ca_file", QELVAR_FIELD(Email, CAFile)},
    {"discovery.enabled", QELVAR_FIELD(Discovery, Enabled)},
    {"discovery.ac_id", QELVAR_FIELD(Discovery, ACID)},
    {"discovery.organization", QELVAR_FIELD(Discovery, Organization)},
    {"discovery.multicast_addr", QELVAR_FIELD(Discovery, MulticastAddr)},
    {"discovery.multicast_port", QELVAR_FIELD(Discovery, MulticastPort)},
    {"discovery.unicast_port", QELVAR_FIELD(Discovery, UnicastPort)},
    {"discovery.session_timeout", QELVAR_FIELD(Discovery, SessionTimeout)},
    {"discovery.broadcast_interval", QELVAR_FIELD(Discovery, BroadcastInterval)},
    {"auth.initial_admin_password", QELVAR_FIELD(Auth, InitialAdminPassword)},
    {"auth.initial_admin_email", QELVAR_FIELD(Auth, InitialAdminEmail)},
    {"credentials.encryption_passphrase", QELVAR_FIELD(Credentials, EncryptionPassphrase)},
    {"ssh.connect_timeout", QELVAR_FIELD(SSH, ConnectTimeout)},
    {"ssh.handshake_timeout", QELVAR_FIELD(SSH, HandshakeTimeout)},
    {"ssh.command_timeout", QELVAR_FIELD(SSH, CommandTimeout)},
    {"ssh.terminal_connect_frame_timeout", QELVAR_FIELD(SSH, TerminalConnectFrameTimeout)},
    {"ssh.terminal_max_sessions", QELVAR_FIELD(SSH, TerminalMaxSessions)},
    {"firmware.max_upload_bytes", QELVAR_FIELD(Firmware, MaxUploadBytes)},
    {"setup.default_wifi_passphrase", QELVAR_FIELD(Setup, DefaultWifiPassphrase)},
};
#undef QELVAR_FIELD

// Both are relative to the working directory of the process. LoadSteps logs exactly two entries by
// index, so a path added here would be searched but not logged.
const char* const kSearchPaths[] = {"./configs", "."};
// Names are tried inside one directory before the next directory, so ./configs/config.yml wins
// over ./config.yaml.
const char* const kFileNames[] = {"config.yaml", "config.yml"};

using Defaults = std::map<std::string, std::string, std::less<>>;

// The registered defaults; keys missing here have none (and no environment override
// unless the file names them).
Defaults setDefaults(const std::string& address, const std::string& data_dir) {
  ConfigLog().Debug("Setting configuration defaults");
  // Defaults are kept as texts so that they pass through the same conversion in Assign as file and
  // environment values. LoadSteps looks entries up by the names in kKeys, so an entry whose name
  // is not in that table has no effect.
  Defaults d = {
      {"server.address", address},
      {"server.read_timeout", "15s"},
      {"server.write_timeout", "15s"},
      {"server.io_threads", std::to_string(core::UsableCores())},
      {"server.max_connections_per_client", "0"},
      {"server.max_body_reads_per_client", "0"},
      {"server.trusted_proxies", ""},
      {"server.allowed_origins", ""},
      {"server.rate_limit_max_clients", "200000"},
      {"database.driver", "sqlite"},
      {"database.path", data_dir + "/qelvar.db"},
      {"log.level", "info"},
      {"log.format", "json"},
      {"openwisp.default_system_password", "kiwis"},
      {"openwisp.default_shared_secret", std::string(kBuiltInDefaultSharedSecret)},
      {"jwt.access_token_expiry", "15m"},
      {"jwt.refresh_token_expiry", "168h"},
      {"email.smtp_host", ""},
      {"email.smtp_port", "587"},
      {"email.smtp_user", ""},
      {"email.smtp_password", ""},
      {"email.from_address", "noreply@qelvar.local"},
      {"email.from_name", "Qelvar Controller"},
      {"email.ca_file", ""},
      {"discovery.enabled", "false"},
      {"discovery.ac_id", "qelvar-001"},
      {"discovery.organization", "default"},
      {"discovery.multicast_addr", "224.0.0.251"},
      {"discovery.multicast_port", "5353"},
      {"discovery.unicast_port", "8081"},
      {"discovery.session_timeout", "60s"},
      {"discovery.broadcast_interval", "10s"},
      {"auth.initial_admin_password", "tulip947"},
      {"auth.initial_admin_email", "admin@qelvar.local"},
      {"credentials.encryption_passphrase", ""},
      {"ssh.connect_timeout", "10s"},
      {"ssh.handshake_timeout", "15s"},
      {"ssh.command_timeout", "120s"},
      {"ssh.terminal_connect_frame_timeout", "30s"},
      {"ssh.terminal_max_sessions", "128"},
      {"firmware.max_upload_bytes", "536870912"},
      {"setup.default_wifi_passphrase", "90817263"},
  };
  ConfigLog().Debug("Configuration defaults set successfully");
  return d;
}

// Changes only the ASCII letters a to z, whatever the locale. Dots and underscores stay, so
// "log.output_path" becomes "LOG.OUTPUT_PATH".
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// One raw value before it is converted to its field's type.
struct Raw {
  // For a collection this stays empty; Assign looks at the collection field before it reads the
  // text.
  std::string text;
  // Stays false for defaults and environment values. The looser readings in Assign, such as
  // truncated floats and bare nanosecond counts, therefore apply to unquoted file values only.
  bool plain = false;                // an unquoted YAML scalar: may be a number of the YAML kind
  // Points at a string literal from KindOf, so it needs no owner and remains valid when the Raw is
  // copied.
  const char* collection = nullptr;  // "a sequence" or "a mapping" when not a scalar
  // A sequence of scalars, for list fields.
  std::optional<std::vector<std::string>> items{};
};

// The member of a mapping whose key equals `key` case-insensitively; the last
// one wins when several differ only in case.
YAML::Node Member(const YAML::Node& map, std::string_view key) {
  // A second match does not end the search, which is what lets the last spelling win. Without a
  // match the node returned is a null one.
  YAML::Node found;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->first.IsScalar() && Lower(it->first.Scalar()) == key) found = it->second;
  }
  return found;
}

// Wording for error messages. Anything that is neither a sequence nor a mapping is called a
// scalar, so callers deal with null nodes before they ask.
const char* KindOf(const YAML::Node& n) {
  if (n.IsSequence()) return "a sequence";
  if (n.IsMap()) return "a mapping";
  return "a scalar";
}

// The file's values by key. A key with a null value counts as present (it can
// be overridden from the environment) but gives no value.
struct FileValues {
  // An entry without a Raw stands for a null value in the file: LoadSteps then keeps the default,
  // but still looks in the environment even for a key that has no default.
  std::map<std::string, std::optional<Raw>, std::less<>> values;

  bool Has(std::string_view key) const { return values.find(key) != values.end(); }
};

// Walks the known keys rather than the file, picking each one out of its section. It only gathers
// raw texts; type errors surface later in Assign. The one error raised here is a section of the
// wrong shape.
core::Result<FileValues> Collect(const YAML::Node& root) {
  FileValues out;
  // An empty document has a null root and gives no values, which leaves the defaults in force.
  if (!root.IsMap()) return out;
  for (const Key& key : kKeys) {
    // For "server.read_timeout" the dot is at 6, giving the section "server" and the field
    // "read_timeout".
    const size_t dot = key.name.find('.');
    const std::string_view section_name = key.name.substr(0, dot);
    const std::string_view field_name = key.name.substr(dot + 1);
    const YAML::Node section = Member(root, section_name);
    // A section header with nothing below it parses as null and is treated like a section that is
    // not there.
    if (!section.IsDefined() || section.IsNull()) continue;
    // A file with "server: 5" stops the load with "'server' expected a mapping, got a scalar"
    // instead of quietly running on the defaults.
    if (!section.IsMap()) {
      return core::Failf("'{}' expected a mapping, got {}", section_name, KindOf(section));
    }
    const YAML::Node node = Member(section, field_name);
    if (!node.IsDefined()) continue;
    std::optional<Raw> raw;
    if (node.IsScalar()) {
      // yaml-cpp tags an unquoted scalar "?" and a quoted one "!", so port: 8080 is plain and
      // port: "8080" is not.
      raw = Raw{.text = node.Scalar(), .plain = node.Tag() == "?"};
    } else if (!node.IsNull()) {
      raw = Raw{};
      raw->collection = KindOf(node);
      if (node.IsSequence()) {
        std::vector<std::string> items;
        bool scalars = true;
        for (const auto& item : node) {
          // One nested or null item spoils the whole sequence: items stays unset and Assign
          // refuses the value, even for a list field.
          if (!item.IsScalar()) {
            scalars = false;
            break;
          }
          items.push_back(item.Scalar());
        }
        // An empty sequence also gets here and sets items to an empty list, so a file can clear a
        // list with [].
        if (scalars) raw->items = std::move(items);
      }
    }
    out.values.emplace(std::string(key.name), std::move(raw));
  }
  return out;
}

// Reads an optional sign, an optional 0x, 0o or 0b prefix and then digits to the end of the text.
// A plain leading zero does not mean octal: "010" is 10. Blanks, separators and a sign without
// digits give nullopt.
std::optional<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The length check requires at least one character after the prefix. A bare "0x" stays in base
  // 10 and fails at the "x".
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) base = 16;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) base = 8;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) base = 2;
  if (base != 10) s.remove_prefix(2);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  // The magnitude may reach 2^63, one more than the largest int64_t, because the smallest negative
  // value needs it.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    // Letters are decoded for every base, so this check is what rejects "1a" in decimal and "0b12"
    // in binary.
    if (d >= base) return std::nullopt;
    // Tests before multiplying, so v never exceeds kLimit. With v at 922337203685477580 in base
    // 10, a next digit of 8 gives exactly 2^63 and passes, while 9 is refused.
    if (v > (kLimit - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  // 9223372036854775808 is refused without a minus sign and accepted with one.
  if (!neg && v == kLimit) return std::nullopt;
  // The negation happens on the unsigned value, where wrapping is defined. Negating after the cast
  // would overflow for 2^63.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// A YAML float written without quotes, truncated toward zero as the record's
// whole-number fields take it.
std::optional<int64_t> TruncatedFloat(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(s.c_str(), &end);
  // The whole text must be consumed, so "30s" is no float and can still be read as a duration.
  // Infinity, NaN and out-of-range numbers are refused as well.
  if (end != s.c_str() + s.size() || errno != 0 || !std::isfinite(d)) return std::nullopt;
  // Converting a double outside the int64_t range is undefined. The bound lies a little under
  // 2^63, about 9.223e18, so the cast below stays in range; "30.9" gives 30 and "-1.5" gives -1.
  if (d >= 9.2e18 || d <= -9.2e18) return std::nullopt;
  return static_cast<int64_t>(d);
}

// Accepts these exact spellings only; "yes", "on" or "tRUE" give nullopt.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Entries of a list field: the sequence's items, or the text split at commas;
// blanks around each entry trimmed and empty entries dropped.
std::vector<std::string> ListItems(const Raw& raw) {
  std::vector<std::string> parts;
  // Items of a sequence are taken as they are: a comma inside one does not split it, unlike in a
  // single text.
  if (raw.items) {
    parts = *raw.items;
  } else {
    size_t start = 0;
    for (;;) {
      const size_t comma = raw.text.find(',', start);
      // For "a,b" the first turn takes one character from 0 and the second takes the rest from 2.
      // An empty text yields one empty part, which the loop below drops, so the result is an empty
      // list.
      parts.push_back(raw.text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  std::vector<std::string> out;
  for (std::string& p : parts) {
    const size_t b = p.find_first_not_of(" \t");
    if (b == std::string::npos) continue;
    const size_t e = p.find_last_not_of(" \t");
    // Both ends are inclusive, hence the plus one: for " a b " the first kept index is 1 and the
    // last is 3, giving the three characters "a b".
    out.push_back(p.substr(b, e - b + 1));
  }
  return out;
}

// Converts by the type of the target field, not by the look of the value, and writes through the
// pointer only on success. Lists come first because they alone may take a sequence; past the
// collection check that follows, every value is a single text.
core::Status Assign(std::string_view key, const Raw& raw, FieldRef field) {
  if (auto* list = std::get_if<std::vector<std::string>*>(&field)) {
    if (raw.collection != nullptr && !raw.items) {
      return core::Failf("'{}' expected a list of texts, got {}", key, raw.collection);
    }
    **list = ListItems(raw);
    return core::Ok();
  }
  if (raw.collection != nullptr) {
    const char* want = std::visit(
        [](auto* p) -> const char* {
          using T = std::remove_pointer_t<decltype(p)>;
          if constexpr (std::is_same_v<T, std::string>)
            return "a text";
          else if constexpr (std::is_same_v<T, int64_t>)
            return "an integer";
          else if constexpr (std::is_same_v<T, bool>)
            return "a boolean";
          else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>)
            return "a duration";
          else
            return "a list of texts";
        },
        field);
    return core::Failf("'{}' expected {}, got {}", key, want, raw.collection);
  }
  if (auto* s = std::get_if<std::string*>(&field)) {
    **s = raw.text;
    return core::Ok();
  }
  if (auto* i = std::get_if<int64_t*>(&field)) {
    // An empty text counts as 0, so a quoted "" in the file replaces a default with zero rather
    // than failing.
    std::optional<int64_t> v = raw.text.empty() ? std::optional<int64_t>(0) : ParseInt(raw.text);
    // Only unquoted file values may be floats: port: 80.7 gives 80, while the same text from the
    // environment is an error.
    if (!v && raw.plain) v = TruncatedFloat(raw.text);
    if (!v) return core::Failf("'{}' expected an integer, got \"{}\"", key, raw.text);
    **i = *v;
    return core::Ok();
  }
  if (auto* b = std::get_if<bool*>(&field)) {
    std::optional<bool> v = raw.text.empty() ? std::optional<bool>(false) : ParseBool(raw.text);
    if (!v && raw.plain) {
      // An unquoted whole number other than 0 is true, so 2 is accepted. Floats are not tried
      // here, and 1.5 is an error.
      if (auto n = ParseInt(raw.text)) v = *n != 0;
    }
    if (!v) return core::Failf("'{}' expected a boolean, got \"{}\"", key, raw.text);
    **b = *v;
    return core::Ok();
  }
  auto* d = std::get<std::chrono::nanoseconds*>(field);
  // Quoted values, defaults and environment values skip this block and go straight to
  // ParseDuration. An unquoted 15s does so too, after both number readings have failed on the "s".
  if (raw.plain) {
    // A number in the file counts nanoseconds ("read_timeout: 30" is 30ns).
    std::optional<int64_t> n = ParseInt(raw.text);
    if (!n) n = TruncatedFloat(raw.text);
    if (n) {
      *d = std::chrono::nanoseconds(*n);
      return core::Ok();
    }
  }
  auto parsed = core::ParseDuration(raw.text);
  if (!parsed) {
    return core::Failf("'{}' expected a duration, got \"{}\": {}", key, raw.text, parsed.error().What());
  }
  *d = *parsed;
  return core::Ok();
}

struct FoundFile {
  std::string path;  // absolute, as it is reported
  YAML::Node root;
};

// Opens the file by its search path but puts the other, absolute name in errors, so a message does
// not depend on knowing the working directory.
core::Result<std::string> ReadWhole(const std::string& file, const std::string& shown) {
  // O_CLOEXEC keeps the descriptor from passing into a program started by another thread
  // meanwhile.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(internal::OsError("open", shown, errno));
  std::string text;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal that interrupts the read is not a failure; the same read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return Fail(internal::OsError("read", shown, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The first config file in the search paths, read and parsed; nullopt when there is none.
core::Result<std::optional<FoundFile>> ReadConfigFile() {
  for (const char* dir : kSearchPaths) {
    for (const char* name : kFileNames) {
      const std::string candidate = std::string(dir) + "/" + name;
      struct stat st {};
      // Any stat failure, not just a missing file, moves on to the next candidate, and so does a
      // directory with a matching name.
      if (::stat(candidate.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      std::error_code ec;
      std::filesystem::path abs = std::filesystem::absolute(candidate, ec);
      const std::string path = ec ? candidate : abs.lexically_normal().string();
      auto text = ReadWhole(candidate, path);
      // Once a candidate exists the search is over. A read or parse error ends the load rather
      // than falling through to the next file.
      if (!text) return Fail(text.error());
      if (auto syntax = core::CheckYamlSyntax(*text); !syntax) {
        return core::Failf("While parsing config: {}", syntax.error().What());
      }
      YAML::Node root;
      // yaml-cpp reports errors by throwing; they are turned into a Result here because the
      // callers handle failures only through return values.
      try {
        root = YAML::Load(*text);
      } catch (const std::exception& e) {
        return core::Failf("While parsing config: {}", e.what());
      }
      // A null root, as from an empty file, is let through and counts as a found file without
      // values. A top-level list or scalar is refused.
      if (root.IsDefined() && !root.IsNull() && !root.IsMap()) {
        return Fail("While parsing config: the top level is not a mapping");
      }
      return FoundFile{.path = path, .root = std::move(root)};
    }
  }
  // This is a success that holds nothing, which LoadSteps tells apart from an error and answers
  // with a warning.
  return std::optional<FoundFile>();
}

// The data directory: DATA_PATH or "./data", created when missing; falls back
// to "./data" and then "." and never fails.
std::string PrepareDataDir(const Environment& env) {
  std::string data = env("DATA_PATH").value_or("");
  if (data.empty()) data = "./data";
  // A directory that DATA_PATH names is returned as written, so a relative one stays relative and
  // flows into the default database path, as in "./data/qelvar.db".
  auto made = internal::MkdirAll(data, core::kDataDirMode);
  if (made) return data;
  ConfigLog().Error("Failed to create data directory", {{"data_path", data}, {"error", made.error()}});
  data = "./data";
  made = internal::MkdirAll(data, core::kDataDirMode);
  if (made) return data;
  ConfigLog().Warn("Failed to create fallback data directory, using current directory",
                   {{"fallback_path", data}, {"error", made.error()}});
  return ".";
}

// An allowed origin is compared whole with a browser's Origin header, so a
// typo would silently never match: refuse anything but "scheme://host[:port]".
core::Status checkAllowedOrigin(std::string_view origin) {
  const size_t sep = origin.find("://");
  // Without "://" the scheme is empty and the next check returns, so the substr below runs only
  // with a valid position. An entry of "*" is refused here too.
  const std::string scheme = sep == std::string_view::npos ? "" : Lower(origin.substr(0, sep));
  if (scheme != "http" && scheme != "https") return Fail("the scheme must be http or https");
  std::string_view authority = origin.substr(sep + 3);
  if (!authority.empty() && authority.back() == '/') authority.remove_suffix(1);
  if (authority.empty() || authority.front() == ':') return Fail("the host is missing");
  for (char ch : authority) {
    // The cast makes bytes from 128 up compare as large values; as a signed char they would be
    // negative and be refused as control characters.
    if (ch == '/' || ch == '?' || ch == '#' || ch == '@' || static_cast<unsigned char>(ch) <= ' ') {
      return Fail("an origin has only a scheme, a host and a port");
    }
  }
  return core::Ok();
}

// Stops at the first error, so only one problem is reported per load. It changes nothing in the
// record.
core::Status validateConfig(const Config& c) {
  const auto& log = ConfigLog();
  log.Debug("Validating configuration");
  if (c.Server.Address.empty()) return Fail("server address cannot be empty");
  for (const std::string& proxy : c.Server.TrustedProxies) {
    if (auto net = ParseIPNetwork(proxy); !net) {
      return core::Failf("invalid trusted proxy \"{}\": {}", proxy, net.error().What());
    }
  }
  for (const std::string& origin : c.Server.AllowedOrigins) {
    if (auto st = checkAllowedOrigin(origin); !st) {
      return core::Failf("invalid allowed origin \"{}\": {}", origin, st.error().What());
    }
  }
  if (c.Database.Driver.empty()) return Fail("database driver cannot be empty");
  // Only the sqlite driver requires a path; the connection fields of other drivers are not checked
  // here.
  if (c.Database.Driver == "sqlite" && c.Database.Path.empty()) {
    return Fail("database path is required for SQLite driver");
  }
  if (c.JWT.Secret.empty()) log.Warn("Using default JWT secret in production is not recommended");
  // Unlike the checks above, the timeout checks only log, and the load goes on with the value as
  // it is.
  if (c.Server.ReadTimeout.count() <= 0) log.Warn("Server read timeout is set to zero or negative value");
  if (c.Server.WriteTimeout.count() <= 0) log.Warn("Server write timeout is set to zero or negative value");
  log.Debug("Configuration validation completed successfully");
  return core::Ok();
}

// The audit entry of a load; it holds no secret.
void logConfigAudit(const Config& c, const std::string& config_file) {
  // nlohmann builds an object here, not an array, because each element is a pair that starts with
  // a text.
  const nlohmann::json data = {
      {"server_address", c.Server.Address},
      {"database_driver", c.Database.Driver},
      {"database_path", c.Database.Path},
      {"log_level", c.Log.Level},
      {"log_format", c.Log.Format},
      {"openwisp_compatible", c.OpenWISP.Compatible},
      {"registration_enabled", c.OpenWISP.RegistrationEnabled},
      {"jwt_access_expiry", c.JWT.AccessTokenExpiry},
      {"jwt_refresh_expiry", c.JWT.RefreshTokenExpiry},
      {"email_configured", !c.Email.SMTPHost.empty()},
      {"discovery_enabled", c.Discovery.Enabled},
      {"discovery_ac_id", c.Discovery.ACID},
      {"config_file", config_file},
  };
  ConfigLog().Audit("Configuration loaded", {{"config_file", config_file}, {"config_data", data}});
}

// The order matters: the data directory and PORT come first since two defaults are built from
// them, then the file, then the merge, and checks last on the final values. The directory is
// therefore created even if the load fails later or the file names another database path.
core::Result<Config> LoadSteps(const Environment& env) {
  const auto& log = ConfigLog();
  log.Debug("Configuration search paths set", {{"paths", nlohmann::json::array({kSearchPaths[0], kSearchPaths[1]})}});

  const std::string data_dir = PrepareDataDir(env);
  const std::string port = env("PORT").value_or("");
  // PORT only shapes the default: 9000 gives ":9000", and server.address from the file or its own
  // variable still replaces it.
  const std::string address = port.empty() ? ":8080" : ":" + port;
  log.Debug("Environment variables processed", {{"data_path", data_dir}, {"server_address", address}});

  const Defaults defaults = setDefaults(address, data_dir);

  std::string config_file;
  FileValues file;
  auto read = ReadConfigFile();
  if (!read) {
    log.Error("Failed to read configuration file", {{"error", read.error()}});
    return Fail(read.error());
  }
  if (!read->has_value()) {
    log.Warn("Configuration file not found, using defaults");
  } else {
    config_file = (*read)->path;
    log.Info("Configuration file loaded successfully", {{"config_file", config_file}});
    auto collected = Collect((*read)->root);
    if (!collected) {
      log.Error("Failed to unmarshal configuration", {{"error", collected.error()}, {"config_file", config_file}});
      return Fail(collected.error());
    }
    file = std::move(*collected);
  }

  // Environment over file over defaults; only keys with a default or in the file
  // are looked up in the environment, and an empty variable counts as unset.
  Config cfg;
  // Each layer replaces the whole Raw instead of merging, so a list from the environment supplants
  // the file's list and the plain flag always belongs to the text it came with.
  for (const Key& key : kKeys) {
    const auto def = defaults.find(key.name);
    const auto in_file = file.values.find(key.name);
    std::optional<Raw> raw;
    if (def != defaults.end()) raw = Raw{.text = def->second};
    // A null in the file fails the second test and leaves the default standing.
    if (in_file != file.values.end() && in_file->second) raw = in_file->second;
    if (def != defaults.end() || in_file != file.values.end()) {
      std::optional<std::string> over = env("QELVAR_" + Upper(key.name));
      if (over && !over->empty()) raw = Raw{.text = *over};
    }
    // With no layer giving a value, the field keeps what the Config was constructed with.
    if (!raw) continue;
    if (auto assigned = Assign(key.name, *raw, key.field(cfg)); !assigned) {
      log.Error("Failed to unmarshal configuration", {{"error", assigned.error()}, {"config_file", config_file}});
      return Fail(assigned.error());
    }
  }

  // The registered default is 15m, so this is reached only when the file sets the key to an empty
  // text. The same holds for the refresh expiry below.
  if (cfg.JWT.AccessTokenExpiry.empty()) {
    cfg.JWT.AccessTokenExpiry = "60m";
    log.Debug("Applied default JWT access token expiry", {{"value", cfg.JWT.AccessTokenExpiry}});
  }
  if (cfg.JWT.RefreshTokenExpiry.empty()) {
    cfg.JWT.RefreshTokenExpiry = "168h";
    log.Debug("Applied default JWT refresh token expiry", {{"value", cfg.JWT.RefreshTokenExpiry}});
  }

  if (auto valid = validateConfig(cfg); !valid) {
    log.Error("Configuration validation failed", {{"error", valid.error()}});
    return Fail(valid.error());
  }
  // Runs after validation, so a refused configuration leaves no audit entry.
  logConfigAudit(cfg, config_file);
  log.Info("Configuration loaded and validated successfully", {{"config_file", config_file},
                                                               {"server_address", cfg.Server.Address},
                                                               {"database_driver", cfg.Database.Driver},
                                                               {"log_level", cfg.Log.Level}});
  return cfg;
}

}  // namespace

// The views refer to string literals in the table and stay valid for the life of the program.
std::vector<std::string_view> KnownKeys() {
  std::vector<std::string_view> names;
  for (const Key& key : kKeys) names.push_back(key.name);
  return names;
}

Environment ProcessEnvironment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    // Unset and empty are kept apart here, while the lookups in LoadSteps and PrepareDataDir treat
    // both alike.
    if (v == nullptr) return std::nullopt;
    // Copies the text, because the pointer from getenv may stop being valid when the environment
    // is changed later.
    return std::string(v);
  };
}

// Wraps LoadSteps to log its duration on success and failure alike. The environment comes in as a
// function, so a caller can supply its own variables instead of those of the process.
core::Result<Config> Load(const Environment& env) {
  const auto& log = ConfigLog();
  log.Info("Starting configuration loading process");
  // The steady clock keeps the measured time correct when the system time is adjusted during the
  // load.
  const auto start = std::chrono::steady_clock::now();
  auto result = LoadSteps(env);
  log.Debug("Configuration loading completed", {{"duration_ms", internal::MillisSince(start)}});
  return result;
}

std::map<std::string, std::string> GetVersionInfo() {
  return {{"version", "2.0.1"}, {"buildDate", "unknown"}, {"gitCommit", "unknown"}};
}

}  // namespace qelvar::config
