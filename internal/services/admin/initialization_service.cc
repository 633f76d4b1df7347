/*
 * Runs seven built-in setup steps and then any registered custom steps, one after another on the
 * caller's thread, stopping at the first failure. Steps pass results to each other through the
 * database: the key step stores the public key as a setting and the template step reads it back,
 * so their order matters. Region choices must be set before a run; they sit behind a mutex, and
 * steps work on copies. Progress records leave through an optional queue, and a stored setting
 * marks the built-in steps as finished.
 */
#include "internal/services/admin/initialization_service.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/models/credential.h"
#include "platform/core/json_writer.h"
#include "platform/core/time.h"
#include "platform/core/uuid.h"
#include "platform/crypto/crypto.h"
#include "platform/sql/sql.h"

namespace qelvar::services {
namespace {

using logger::Err;
using logger::F;
using std::chrono::milliseconds;

// Both names double as the re-run check: a step skips its work when a row with its name exists.
// Changing the credential name would make the next run on an existing install generate a new pair
// and overwrite the stored public key.
constexpr const char* kCredentialName = "ADMIN-PRIV-SSH-KEY";
constexpr const char* kKeyTemplate = "AP-PUB-SSH-KEY";

// One row of the region table. Inside InitializationServiceImpl the name Region means the member
// function that copies the configured region, not this type.
struct Region {
  const char* name;
  const char* language;
  const char* offset;
  std::vector<std::string> ntp;
};

// Pool zones of the public NTP project plus each country's national service.
const std::vector<Region>& Regions() {
  // Built once, on the first call, and kept until the program ends, so the pointers FindRegion
  // returns into it stay valid. Offsets are fixed text without daylight saving.
  static const std::vector<Region> regions = {
      {"taiwan", "zh-TW", "UTC+8", {"pool.ntp.org", "tw.pool.ntp.org", "time.stdtime.gov.tw"}},
      {"china", "zh-CN", "UTC+8", {"pool.ntp.org", "cn.pool.ntp.org", "ntp.ntsc.ac.cn"}},
      {"vietnam", "vi", "UTC+7", {"pool.ntp.org", "vn.pool.ntp.org", "time.vnpt.vn"}},
      {"indonesia", "id", "UTC+7", {"pool.ntp.org", "id.pool.ntp.org", "ntp.bmkg.go.id"}},
      {"thailand", "en", "UTC+7", {"pool.ntp.org", "th.pool.ntp.org", "time.navy.mi.th"}},
      {"malaysia", "en", "UTC+8", {"pool.ntp.org", "my.pool.ntp.org", "mytime.sirim.my"}},
      {"russia", "en", "UTC+3", {"pool.ntp.org", "ru.pool.ntp.org", "ntp1.vniiftri.ru"}},
      {"brazil", "en", "UTC-3", {"pool.ntp.org", "br.pool.ntp.org", "a.st1.ntp.br"}},
      {"usa", "en", "UTC-5", {"pool.ntp.org", "us.pool.ntp.org", "time.nist.gov"}},
      {"europe", "en", "UTC+1", {"pool.ntp.org", "europe.pool.ntp.org", "ptbtime1.ptb.de"}},
  };
  return regions;
}

// Matches the whole name with case, so "Taiwan" does not find "taiwan". Unknown and empty names
// give null, and each caller supplies its own fallback.
const Region* FindRegion(const std::string& name) {
  for (const auto& r : Regions())
    if (name == r.name) return &r;
  return nullptr;
}

// Consulted before the region table, so a listed zone wins over the region: "Europe/Moscow" gives
// UTC+3 even when the region is "usa". A zone not listed here, such as "Asia/Tokyo", is left to
// the region.
const std::map<std::string, std::string>& Zones() {
  static const std::map<std::string, std::string> zones = {
      {"America/New_York", "UTC-5"},  {"America/Sao_Paulo", "UTC-3"}, {"Asia/Shanghai", "UTC+8"},
      {"Asia/Taipei", "UTC+8"},       {"Asia/Ho_Chi_Minh", "UTC+7"},  {"Asia/Jakarta", "UTC+7"},
      {"Asia/Kuala_Lumpur", "UTC+8"}, {"Asia/Bangkok", "UTC+7"},      {"Europe/Berlin", "UTC+1"},
      {"Europe/Moscow", "UTC+3"}};
  return zones;
}

// A zone the first two rules of the offset rule answer.
bool KnownZone(const std::string& tz) {
  // Must stay in step with GetTimezoneOffset, because CreateDefaultTemplates uses it to tell
  // whether an offset came from the zone text or from a fallback. Only the "UTC" prefix is tested;
  // the rest is not parsed.
  return (tz.size() >= 3 && tz.compare(0, 3, "UTC") == 0) || Zones().count(tz) > 0;
}

// The name is what Dispatch looks up, so it should differ from the built-in names and from other
// custom steps. An empty handler counts as success.
struct CustomStep {
  std::string name;
  std::string description_key;
  std::function<Status()> handler;
};

// All fields stay empty until SetRegionConfig is called. Empty values are valid and select the
// defaults when the templates and settings are written.
struct RegionConfig {
  std::string region, country_code, timezone;
  std::vector<std::string> ntp_servers;
};

// Puts the separator between items only: {"a", "b"} with " -h " gives "a -h b", one item stays
// bare, and an empty list gives an empty string.
std::string Joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

class InitializationServiceImpl final : public InitializationService {
 public:
  InitializationServiceImpl(orm::DB db, std::shared_ptr<CredentialService> credentials,
                            std::shared_ptr<TemplateService> templates, const logger::Logger& log,
                            InitializationOptions options)
      : db_(std::move(db)),
        credential_service_(std::move(credentials)),
        template_service_(std::move(templates)),
        log_(log.WithModule("initialization_service")),
        options_(std::move(options)) {
    // Filling in a real sleep here lets the steps call options_.sleep without a test; calling an
    // empty std::function would throw.
    if (!options_.sleep) options_.sleep = [](milliseconds d) { std::this_thread::sleep_for(d); };
  }

  // Initialize copies the list when it starts, so a step added during a run first takes part in
  // the next one. Steps stay registered across runs.
  Status AddCustomInitStep(std::string name, std::string description_key, std::function<Status()> handler) override {
    std::unique_lock lock(mu_);
    custom_steps_.push_back({std::move(name), std::move(description_key), std::move(handler)});
    return core::Ok();
  }

  Result<std::vector<InitializationStep>> GetInitializationStatus() override {
    return std::vector<InitializationStep>{};
  }

  void SetRegionConfig(std::string region, std::string country_code, std::string timezone,
                       std::vector<std::string> ntp_servers) override {
    std::unique_lock lock(mu_);
    // Logged before the assignment because that moves from the arguments; afterwards the new
    // values could no longer be read from them.
    log_.Info("SetRegionConfig 被調用，設置前的狀態",
              {F("old_region", region_.region), F("old_ntp_servers", Joined(region_.ntp_servers, " ")),
               F("new_region", region), F("new_ntp_servers", Joined(ntp_servers, " "))});
    region_ = {std::move(region), std::move(country_code), std::move(timezone), std::move(ntp_servers)};
    log_.Info("設置地區配置完成", {F("region", region_.region), F("timezone", region_.timezone)});
  }

  Result<bool> IsInitialized() override {
    if (!db_.Valid()) {
      log_.Error("獲取資料庫連接失敗");
      return core::Fail("database is not available");
    }
    // A soft-deleted marker is ignored, so the installation then counts as not initialized.
    auto row = db_.Pool().QueryRow("SELECT value FROM system_settings WHERE key = ? AND deleted_at IS NULL",
                                   {"system.initialized"});
    if (!row) {
      // No row is the normal state of a new installation and answers false. Other errors are
      // passed on, so a caller can tell "not yet" from "could not find out".
      if (core::Is(row.error(), sql::kNoRows)) return false;
      log_.Error("檢查初始化狀態時資料庫錯誤", {Err(row.error())});
      return core::Fail(row.error());
    }
    // The comparison is exact: "TRUE", "1" and a null value all mean not initialized.
    return !row->IsNull(0) && row->Text(0) == "true";
  }

  // A completed step sends two records, "in_progress" and "completed"; a failing one ends with
  // "failed" and the later steps send nothing. There is no transaction around the run, so rows
  // from earlier steps remain after a failure and the next run builds on them.
  Status Initialize(core::BoundedQueue<InitializationStep>* progress) override {
    const auto started = std::chrono::steady_clock::now();
    log_.Info("開始系統初始化過程");
    std::vector<InitializationStep> steps;
    // generate_ssh_keys must precede create_ssh_template, which needs the stored public key.
    // finalize_setup comes last of the built-in steps so that the marker is written only after the
    // others succeeded.
    for (const char* name :
         {"generate_ssh_keys", "create_ssh_template", "create_default_templates", "configure_system_settings",
          "initialize_monitoring", "setup_network_discovery", "finalize_setup"}) {
      steps.push_back({name, std::string("initialization.steps.") + name, "pending", 0, ""});
    }
    std::vector<CustomStep> custom;
    {
      // The lock covers only the copy. Handlers run without it, so a handler may itself call
      // AddCustomInitStep or SetRegionConfig without deadlocking.
      std::shared_lock lock(mu_);
      custom = custom_steps_;
    }
    for (const auto& c : custom) steps.push_back({c.name, c.description_key, "pending", 0, ""});
    // Custom steps count towards the total, so they shift the percentages of the built-in ones.
    // The seven built-in steps keep the divisor above zero.
    const int n = static_cast<int>(steps.size());
    auto send = [&](const InitializationStep& s) {
      if (progress) progress->Push(s);
    };
    for (int j = 0; j < n; ++j) {
      auto& step = steps[j];
      const auto step_start = std::chrono::steady_clock::now();
      step.Status = "in_progress";
      // Integer division rounds down: with seven steps, the second (j = 1) starts at 100 / 7 = 14
      // and completes at 200 / 7 = 28.
      step.Progress = j * 100 / n;
      send(step);
      log_.Info("執行初始化步驟", {F("step", step.Name), F("description_key", step.DescriptionKey)});
      // The pause grows from 800 ms at the first step to 1500 ms at the eighth (800 + 700), and
      // the cap holds it there for later ones.
      options_.sleep(milliseconds(std::min(800 + 100 * j, 1500)));
      Status st = Dispatch(step.Name, custom);
      const int64_t ms = MillisSince(step_start);
      if (!st) {
        // Progress keeps its starting value on failure. The record carries the bare cause, while
        // the returned error adds the step name, since the caller has no record to read it from
        // when the queue is null.
        step.Status = "failed";
        step.Error = st.error().What();
        send(step);
        log_.Error("初始化步驟失敗", {F("step", step.Name), Err(st.error()), F("duration_ms", ms)});
        return core::Fail(core::Wrap(st.error(), "failed at step " + step.Name));
      }
      step.Status = "completed";
      // Equals the next step's starting value, so progress never moves backwards, and the last
      // step lands on exactly 100.
      step.Progress = (j * 100 + 100) / n;
      send(step);
      log_.Info("初始化步驟完成", {F("step", step.Name), F("progress", step.Progress), F("duration_ms", ms)});
      options_.sleep(milliseconds(300));
    }
    log_.Info("系統初始化過程完成", {F("steps", n), F("duration_ms", MillisSince(started))});
    return core::Ok();
  }

 private:
  // The steady clock keeps durations right even if the system time is adjusted during a run.
  static int64_t MillisSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t).count();
  }

  // Returns a copy so that callers can query the database without holding the lock and see one
  // consistent set of region values.
  RegionConfig Region() const {
    std::shared_lock lock(mu_);
    return region_;
  }

  Status Dispatch(const std::string& name, const std::vector<CustomStep>& custom) {
    if (name == "generate_ssh_keys") return GenerateSSHKeys();
    if (name == "create_ssh_template") return CreateSSHTemplate();
    if (name == "create_default_templates") return CreateDefaultTemplates();
    if (name == "configure_system_settings") return ConfigureSystemSettings();
    if (name == "initialize_monitoring") {
      options_.sleep(milliseconds(600));
      return core::Ok();
    }
    if (name == "setup_network_discovery") {
      options_.sleep(milliseconds(400));
      return core::Ok();
    }
    // IsInitialized looks for exactly this key and value. A custom step that fails later does not
    // undo it.
    if (name == "finalize_setup") return UpsertSetting("system.initialized", "true", "system", true);
    // Built-in names are tested first, and the first custom match wins. The handler runs on the
    // thread that called Initialize.
    for (const auto& c : custom)
      if (c.name == name) return c.handler ? c.handler() : core::Ok();
    return core::Ok();
  }

  // Soft-deleted rows count: a taken name is never created twice.
  Result<bool> NameTaken(const char* table, const std::string& name) {
    // A placeholder cannot stand for a table name, so it is formatted into the text; callers must
    // pass a fixed literal, never input. The name itself is bound.
    auto row = db_.Pool().QueryRow(fmt::format("SELECT COUNT(*) FROM {} WHERE name = ?", table), {name});
    if (!row) return core::Fail(row.error());
    return row->Int(0) > 0;
  }

  // A new row, or the existing row with the new value, update time and category.
  Status UpsertSetting(const std::string& key, const std::string& value, const std::string& category, bool read_only) {
    // The lookup and the write are separate statements without a transaction, so this relies on
    // one run at a time. One timestamp serves both columns, which makes a new row's creation and
    // update times equal.
    auto now = core::Now();
    auto found = db_.Pool().QueryRow("SELECT id FROM system_settings WHERE key = ?", {key});
    if (found) {
      // The read_only argument applies only to a new row; an existing row keeps its flag.
      auto r = db_.Pool().Exec("UPDATE system_settings SET value = ?, category = ?, updated_at = ? WHERE id = ?",
                               {value, category, now, found->Text(0)});
      return r ? core::Ok() : Status(core::Fail(r.error()));
    }
    // Only "no rows" may lead to the insert. After another error it is unknown whether the key
    // exists, and inserting could add a duplicate or hide the real cause.
    if (!core::Is(found.error(), sql::kNoRows)) return core::Fail(found.error());
    auto id = core::NewUUID();
    if (!id) return core::Fail(id.error());
    auto r = db_.Pool().Exec(
        "INSERT INTO system_settings (id, created_at, updated_at, key, value, category, read_only) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {*id, now, now, key, value, category, read_only});
    return r ? core::Ok() : Status(core::Fail(r.error()));
  }

  // The given time becomes both creation and update time, which lets callers fix the order of
  // templates sorted by date. The column name default is quoted because it is an SQL keyword.
  Status InsertTemplate(const std::string& name, const std::string& type, const std::string& description,
                        const nlohmann::json& config, bool required, bool is_default, core::TimePoint at) {
    auto id = core::NewUUID();
    if (!id) return core::Fail(id.error());
    auto r = db_.Pool().Exec(
        "INSERT INTO templates (uuid, organization_id, name, description, type, backend, config, default_values, "
        "required, `default`, enabled, tags, notes, version, validation_status, created_by, modified_by, "
        "created_at, updated_at) VALUES (?, 'default', ?, ?, ?, 'netjsonconfig.OpenWrt', ?, 'null', ?, ?, 1, "
        "'[]', '', 1, 'valid', 'system', 'system', ?, ?)",
        {*id, name, description, type, config.dump(), required, is_default, at, at});
    return r ? core::Ok() : Status(core::Fail(r.error()));
  }

  // The public key is stored before the credential, whose name is the re-run check. If creating
  // the credential fails, the next run makes a new pair and overwrites the setting, so both halves
  // match again. In the reverse order, a failure in between would leave a credential that blocks
  // every later attempt to store its public half.
  Status GenerateSSHKeys() {
    if (!db_.Valid()) return core::Fail("failed to get database connection: database is not available");
    auto taken = NameTaken("access_credentials", kCredentialName);
    if (!taken) return core::Fail(taken.error());
    // Leaves the stored public key alone as well, since a fresh one would no longer match the
    // existing credential.
    if (*taken) return core::Ok();
    auto pair = crypto::GenerateEd25519Key();
    if (!pair) return core::Fail(core::Wrap(pair.error(), "failed to generate SSH key pair"));
    // The newline is stored with the key because CreateSSHTemplate copies this value unchanged as
    // the contents of the authorized_keys file.
    const std::string line = crypto::AuthorizedKeyLine(pair->type, pair->public_blob) + "\n";
    if (auto st = UpsertSetting("ssh.public_key", line, "security", true); !st)
      return core::Fail(core::Wrap(st.error(), "failed to store public key"));
    if (!credential_service_) return core::Fail("credential service is not available");
    models::AccessCredential c;
    c.Name = kCredentialName;
    c.Type = "ssh";
    c.Username = "root";
    c.Port = 22;
    c.PrivateKey = pair->private_pem;
    c.Description = "System administrator SSH private key";
    c.KeyType = "ed25519";
    c.IsActive = true;
    return credential_service_->CreateCredential(c);
  }

  Status CreateSSHTemplate() {
    auto taken = NameTaken("templates", kKeyTemplate);
    if (!taken) return core::Fail(taken.error());
    if (*taken) return core::Ok();
    // Fails when the setting is absent, for example when a credential of the expected name existed
    // beforehand and the key step therefore stored nothing.
    auto row = db_.Pool().QueryRow("SELECT value FROM system_settings WHERE key = ?", {"ssh.public_key"});
    if (!row) return core::Fail(core::Wrap(row.error(), "failed to get public key"));
    nlohmann::json config = {
        {"files", nlohmann::json::array(
                      {{{"path", "/etc/dropbear/authorized_keys"}, {"mode", "0644"}, {"contents", row->Text(0)}}})}};
    // The 60 seconds place this template between DEFAULT-MONITORING (0) and DEFAULT-NTP (120) when
    // the templates of one run are sorted by creation time.
    return InsertTemplate(kKeyTemplate, "generic", "AP device SSH public key configuration", config, true, false,
                          core::Now() + std::chrono::seconds(60));
  }

  // Some numbers are written as JSON strings and others as JSON numbers, such as channel_width.
  // The type is part of the stored configuration, so keep it when editing a value.
  nlohmann::json RadioConfig(const std::string& name, const char* protocol, int width, const char* band,
                             const std::string& country) {
    return {{"radios", nlohmann::json::array({{{"name", name},
                                               {"protocol", protocol},
                                               {"channel_width", width},
                                               {"disabled", false},
                                               {"txpower_lvl", "2"},
                                               {"band", band},
                                               {"roam_threshold", "0"},
                                               {"twt", true},
                                               {"mumimo", true},
                                               {"ofdma", true},
                                               {"acl_mode", "0"},
                                               {"acl_num", "0"},
                                               {"wifiVlanID", "0"},
                                               {"country", country},
                                               {"channel", 0},
                                               {"max_sta_num", "128"}}})}};
  }

  // The pass phrase is copied into the configuration when the template is created. Changing the
  // option later does not reach a WiFi template that already exists.
  nlohmann::json WifiConfig(const char* name, const char* ifname, const char* radio, const char* ssid) {
    const nlohmann::json encryption = {{"protocol", "wpa3_mixed"},
                                       {"key", options_.default_wifi_passphrase},
                                       {"ciphers", nlohmann::json::array({"ccmp"})},
                                       {"encryption", "AES"}};
    const nlohmann::json wireless = {{"device", radio},         {"radio", radio},   {"ssid", ssid},
                                     {"hidden", false},         {"isolate", false}, {"authmode", "WPA2PSKWPA3PSK"},
                                     {"encryption", encryption}};
    return {{"interfaces", nlohmann::json::array(
                               {{{"name", name}, {"type", "wireless"}, {"ifname", ifname}, {"wireless", wireless}}})}};
  }

  Status CreateDefaultTemplates() {
    const RegionConfig rc = Region();
    // An empty country code becomes "US" whatever the region is; it is not derived from the region
    // name.
    const std::string country = rc.country_code.empty() ? "US" : rc.country_code;
    log_.Info("開始創建默認模板，當前地區配置", {F("region", rc.region), F("country_code", country)});
    const auto t = core::Now();
    using std::chrono::seconds;

    std::vector<std::string> servers = rc.ntp_servers;
    // Servers given by the caller replace the regional list entirely; the two are never merged.
    if (!servers.empty()) {
      log_.Info("使用前端提供的 NTP 服務器", {F("ntp_servers", Joined(servers, " "))});
    } else {
      servers = GetDefaultNTPServers(rc.region);
      log_.Warn("NTP servers not configured, using defaults for region", {F("region", rc.region)});
    }
    // The list is flattened into one string: {"a", "b"} becomes "a -h b", so the first server has
    // no "-h" before it.
    const std::string server = Joined(servers, " -h ");
    const std::string offset = GetTimezoneOffset(rc.timezone, rc.region);
    // UTC+8 can also be a genuine answer, so the other conditions rule out a match by region or
    // zone. "Asia/Tokyo" with region "mars" warns; with "taiwan" it does not, because the region
    // supplied the offset.
    if (offset == "UTC+8" && !FindRegion(rc.region) && rc.timezone != "UTC+8" && !KnownZone(rc.timezone))
      log_.Warn("未找到對應地區時區，使用台灣時區 UTC+8", {F("timezone", rc.timezone), F("region", rc.region)});
    log_.Info("創建 DEFAULT-NTP 模板", {F("ntp_servers", Joined(servers, " ")), F("server", server)});
    log_.Info("時區轉換結果", {F("timezone", rc.timezone), F("offset", offset)});

    struct Row {
      const char* name;
      const char* type;
      const char* description;
      bool required, is_default;
      core::TimePoint at;
      nlohmann::json config;
      const char* create_error;
    };
    // The array order is only the order of insertion. By timestamp DEFAULT-MONITORING comes first,
    // then DEFAULT-NTP, the radios and the WiFi interfaces, a minute or two apart. New rows should
    // take an unused offset.
    const Row rows[] = {
        {"RADIO_2G", "radios", "2.4GHz radio configuration", false, false, t + seconds(180),
         RadioConfig("radio_2g", "802.11b/g/n/ax", 20, "2G", country), "failed to create RADIO_2G template"},
        {"RADIO_5G", "radios", "5GHz radio configuration", false, false, t + seconds(240),
         RadioConfig("radio_5g", "802.11a/n/ac/ax", 80, "5G", country), "failed to create RADIO_5G template"},
        {"DEFAULT-NTP",
         "generic",
         "Default NTP and timezone configuration",
         true,
         true,
         t + seconds(120),
         {{"ntp",
           {{"enabled", "1"},
            {"enable_server", "0"},
            {"server", server},
            {"timezone", offset},
            {"daylight", "0"},
            {"sync_time", "0"},
            {"time_flag", "0"}}}},
         "failed to create NTP template"},
        {"DEFAULT-MONITORING",
         "monitoring",
         "Default monitoring configuration",
         true,
         true,
         t,
         {{"openwisp-monitoring", nlohmann::json::array({{{"interval", "60"},
                                                          {"monitored_interfaces", "*"},
                                                          {"verbose_mode", false},
                                                          {"required_memory", "0.05"},
                                                          {"max_retries", "5"}}})}},
         "failed to create monitoring template"},
        {"WiFi_2G", "interface", "2.4GHz WiFi interface configuration", false, false, t + seconds(300),
         WifiConfig("main_2g", "ra0", "radio0", "BREVANTI_2G"), "failed to create WiFi_2G template"},
        {"WiFi_5G", "interface", "5GHz WiFi interface configuration", false, false, t + seconds(360),
         WifiConfig("main_5g", "rax0", "radio1", "BREVANTI_5G"), "failed to create WiFi_5G template"},
    };
    // Each row is checked and inserted on its own, so a run that failed halfway is completed by
    // the next. An existing template is kept as it is, even if the region or an option has changed
    // since.
    for (const auto& r : rows) {
      auto taken = NameTaken("templates", r.name);
      if (!taken) return core::Fail(taken.error());
      if (*taken) continue;
      if (auto st = InsertTemplate(r.name, r.type, r.description, r.config, r.required, r.is_default, r.at); !st)
        return core::Fail(core::Wrap(st.error(), r.create_error));
    }
    log_.Info("Creating the default configuration template is complete");
    return core::Ok();
  }

  // Unlike templates, these settings are overwritten on every run, so a value changed by hand
  // returns to the one listed here.
  Status ConfigureSystemSettings() {
    const std::string region = Region().region;
    const std::string language = GetDefaultLanguageForRegion(region);
    if (!FindRegion(region)) log_.Warn("未找到地區對應的語言，使用英語", {F("region", region)});
    const std::pair<const char*, std::string> values[] = {
        {"monitoring.profile", "balanced"},
        {"monitoring.device_report_interval", "120"},
        {"monitoring.health_check_interval", "300"},
        {"monitoring.device_offline_timeout", "600"},
        {"alert.retention_days", "30"},
        {"discovery.enabled", "true"},
        {"discovery.port", "8081"},
        {"jwt.access_token_duration", "24h"},
        {"jwt.refresh_token_duration", "168h"},
        {"system.default_language", language},
    };
    for (const auto& [key, value] : values) {
      std::string k = key;
      // The category is the text before the first dot: "monitoring.profile" goes under
      // "monitoring". The jwt keys are the exception and go under "security".
      const std::string category = k.substr(0, k.find('.')) == "jwt" ? "security" : k.substr(0, k.find('.'));
      if (auto st = UpsertSetting(k, value, category, false); !st)
        return core::Fail(core::Wrap(st.error(), "failed to configure setting " + k));
    }
    return core::Ok();
  }

  orm::DB db_;
  std::shared_ptr<CredentialService> credential_service_;
  std::shared_ptr<TemplateService> template_service_;  // held for callers; no built-in step uses it
  logger::Logger log_;
  InitializationOptions options_;

  mutable std::shared_mutex mu_;  // guards region_ and custom_steps_
  RegionConfig region_;
  std::vector<CustomStep> custom_steps_;
};

}  // namespace

// ordered_json keeps the fields in the order written, where plain json would sort them by key.
// dump() throws if a text field is not valid UTF-8.
std::string InitializationStepJSON(const InitializationStep& step) {
  nlohmann::ordered_json j = {{"name", step.Name},
                              {"description_key", step.DescriptionKey},
                              {"status", step.Status},
                              {"progress", step.Progress}};
  if (!step.Error.empty()) j["error"] = step.Error;
  return j.dump();
}

// The first match wins: text starting with "UTC" is returned unchanged, then the zone table, then
// the region, then UTC+8. So "UTC+05:30" beats region "usa", while "Asia/Tokyo" with "brazil"
// gives UTC-3.
std::string GetTimezoneOffset(const std::string& timezone, const std::string& region) {
  if (timezone.size() >= 3 && timezone.compare(0, 3, "UTC") == 0) return timezone;
  if (!timezone.empty())
    if (auto it = Zones().find(timezone); it != Zones().end()) return it->second;
  if (const auto* r = FindRegion(region)) return r->offset;
  return "UTC+8";
}

std::string GetDefaultLanguageForRegion(const std::string& region) {
  if (const auto* r = FindRegion(region)) return r->language;
  return "en";
}

// Returns a copy that the caller may change. A known region gives three servers, an unknown or
// empty one the two general ones below.
std::vector<std::string> GetDefaultNTPServers(const std::string& region) {
  if (const auto* r = FindRegion(region)) return r->ntp;
  return {"pool.ntp.org", "time.nist.gov"};
}

// A null credential service is accepted here and only makes the key step fail when it has a pair
// to store. The template service may be null.
std::shared_ptr<InitializationService> NewInitializationService(orm::DB db,
                                                                std::shared_ptr<CredentialService> credential_service,
                                                                std::shared_ptr<TemplateService> template_service,
                                                                const logger::Logger& log,
                                                                InitializationOptions options) {
  return std::make_shared<InitializationServiceImpl>(std::move(db), std::move(credential_service),
                                                     std::move(template_service), log, std::move(options));
}

}  // namespace qelvar::services
