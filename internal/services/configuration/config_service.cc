/*
 * Renders the configuration of a device and keeps the stored checksum equal to the MD5 of the
 * archive a download serves. The document is built from templates, group, context and the record's
 * own configuration, then normalised, packed as tar.gz and hashed. A poll first asks whether the
 * stored checksum was verified at the current input versions and renders only if it was not,
 * storing a changed checksum as a new pending version. Rendering reads the stored record, so a new
 * group or template link must be saved before its checksum is computed. Polls at one generation
 * share their template and group inputs under a mutex.
 */
#include "internal/services/configuration/config_service.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/repository/settings_repository.h"
#include "internal/services/configuration/config_text.h"
#include "pkg/config/config_converter.h"
#include "pkg/netjson/document.h"
#include "platform/core/json_writer.h"
#include "platform/crypto/crypto.h"

namespace qelvar::services {
namespace {

using logger::F;
using nlohmann::json;

constexpr std::string_view kFallbackPrefix = "fallback-";

// A stored context as an object; empty or invalid gives none.
orm::JSON ContextObject(const orm::RawJSON& context) {
  // A context that is empty, broken or not an object, such as "[1]", is treated as no context, so
  // a bad value does not keep the device from being rendered.
  if (text::EmptyDocument(context.text())) return {};
  auto parsed = netjson::ParseDocument(context.text());
  if (!parsed || !parsed->is_object()) return {};
  return orm::JSON(*parsed);
}

// The stored status word of a report.
std::string MappedStatus(std::string_view reported) {
  // Only the two known words pass through; any other report becomes pending. A device that sends
  // "running" is stored as pending, and the raw word is seen in the log of ReportConfigStatus
  // alone.
  if (reported == models::kConfigApplied || reported == models::kConfigError) return std::string(reported);
  return std::string(models::kConfigPending);
}

// A figure of the plain monitoring form: 0 for text that is no number, the
// largest or smallest value (infinity for doubles) for one out of range.
double FormDouble(const std::string& text, bool& ok) {
  ok = true;
  if (text.empty()) return 0;
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise be taken for one of this call.
  errno = 0;
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  // strtod skips leading blanks by itself, so the first character is checked separately: " 5" is
  // refused. The end pointer catches the rest, such as "5x", where parsing stops after one
  // character of two.
  if (std::isspace(static_cast<unsigned char>(text[0])) || end != text.c_str() + text.size()) {
    ok = false;
    return 0;
  }
  // ERANGE is also raised for values too small to represent. Requiring infinity keeps those quiet:
  // "1e999" is reported and gives infinity, while a tiny number is just accepted as close to 0.
  if (errno == ERANGE && std::isinf(d)) ok = false;
  return d;
}

int FormInt(const std::string& text, bool& ok) {
  ok = true;
  if (text.empty()) return 0;
  std::string_view digits = text;
  // std::from_chars takes a minus sign but no plus sign, so a leading plus is removed first: "+5"
  // is read as 5. A lone "+" leaves nothing and is refused below.
  if (digits[0] == '+') digits.remove_prefix(1);
  int64_t v = 0;
  // On overflow from_chars still moves ptr past all the digits it matched. So
  // "99999999999999999999" passes the test for trailing text and is clamped further down, while
  // "12x" stops early and is refused with 0.
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ptr != digits.data() + digits.size() ||
      (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    ok = false;
    return 0;
  }
  // Too large even for 64 bits: v was not written, so the sign in the text decides which end is
  // taken. This case is reported through ok; a value that merely exceeds 32 bits is clamped
  // without a warning, 3000000000 to 2147483647.
  if (ec == std::errc::result_out_of_range) {
    ok = false;
    return text[0] == '-' ? std::numeric_limits<int>::min() : std::numeric_limits<int>::max();
  }
  // The store keeps 32-bit counts: larger values take the nearest end.
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// The limits are exclusive and the worst figure decides. A CPU of exactly 90 is still "warning"
// and 91 is "critical"; a disk at 85 is "warning" whatever the other two say. Missing figures
// arrive as 0 and rate as "ok".
std::string RateHealth(double cpu, double memory, double disk) {
  if (cpu > 90 || memory > 95 || disk > 95) return "critical";
  if (cpu > 70 || memory > 80 || disk > 80) return "warning";
  return "ok";
}

}  // namespace

// A record whose checksum starts with this prefix is handled as if it did not exist: reads and
// status reports regenerate it, and StoredConfigID answers "not found" for it.
bool IsFallbackChecksum(std::string_view checksum) { return checksum.starts_with(kFallbackPrefix); }

// The logger is created on the first call and lives until the program ends, so the returned
// reference may be kept. Initialisation of a local static is thread-safe.
const logger::Logger& ConfigServiceLogger() {
  static const logger::Logger log = logger::NewSimpleLogger("config_service");
  return log;
}

// Takes over the repository pointers and the default password. The password goes into each
// converter built by PackNormalized and thereby into the archives, so two services with different
// passwords can give different checksums for one device.
ConfigService::ConfigService(std::shared_ptr<repository::ConfigRepository> config_repo,
                             std::shared_ptr<repository::TemplateRepository> template_repo,
                             std::shared_ptr<repository::DeviceRepository> device_repo,
                             std::shared_ptr<repository::SettingsRepository> settings_repo, const logger::Logger& log,
                             std::string default_system_password)
    : config_repo_(std::move(config_repo)),
      template_repo_(std::move(template_repo)),
      device_repo_(std::move(device_repo)),
      settings_repo_(std::move(settings_repo)),
      renderer_(pkgtemplate::NewRenderer()),
      log_(log.WithModule("config_service")),
      default_system_password_(std::move(default_system_password)) {}

std::shared_ptr<ConfigService> NewConfigService(std::shared_ptr<repository::ConfigRepository> config_repo,
                                                std::shared_ptr<repository::TemplateRepository> template_repo,
                                                std::shared_ptr<repository::DeviceRepository> device_repo,
                                                std::shared_ptr<repository::SettingsRepository> settings_repo,
                                                const logger::Logger& log, std::string default_system_password) {
  return std::make_shared<ConfigService>(std::move(config_repo), std::move(template_repo), std::move(device_repo),
                                         std::move(settings_repo), log, std::move(default_system_password));
}

Result<models::Device> ConfigService::GetDevice(std::string_view uuid) { return device_repo_->GetByUUID(uuid); }

Result<models::Device> ConfigService::GetDeviceByKey(std::string_view key) { return device_repo_->GetByKey(key); }

// ---------------------------------------------------------------------------
// Checksums of documents

Result<DownloadArchive> ConfigService::calculateTarGzChecksumWithData(std::string_view document,
                                                                      std::string_view device_name) {
  json value;  // the normalised text as read back, so the converter need not read it again
  // If normalising fails, `value` must not be relied on. The Result is passed along unopened so
  // that PackNormalized can choose between the normalised text and the original document.
  auto normalized = normalizer_.NormalizeNetJSONConfig(document, &value);
  return PackNormalized(normalized, value, document, device_name);
}

// Both parts of the input travel together: `normalized` says whether `value` can be used. When the
// normaliser failed, the original document is converted instead, so the failure alone does not
// cost the device its download.
Result<DownloadArchive> ConfigService::PackNormalized(const Result<std::string>& normalized, const json& value,
                                                      std::string_view document, std::string_view device_name) {
  const pkgconfig::ConfigConverter converter(pkgconfig::ConverterLogger(), default_system_password_);
  auto archive = normalized ? converter.ConvertToTarGz(*normalized, value, device_name)
                            : converter.ConvertToTarGz(document, device_name);
  if (!archive) return core::Failf("failed to convert configuration to tar.gz: {}", archive.error().What());
  DownloadArchive out;
  // The hash covers the packed bytes, the same ones a download sends. It must be taken before the
  // next line moves the archive away.
  out.checksum = crypto::Md5Hex(*archive);
  out.archive = std::move(*archive);
  return out;
}

// `failed` is set to a step just before that step runs, so after an error it names the step that
// broke. Callers use it to pick their message. After a success it still holds kPack and says
// nothing.
Result<DownloadArchive> ConfigService::RunDownloadPipeline(std::string_view device_uuid, std::string_view device_name,
                                                           DownloadStep& failed, const KnownInputs& known) {
  failed = DownloadStep::kDocument;
  auto document = EffectiveDocument(device_uuid, known);
  if (!document) return core::Fail(document.error());
  failed = DownloadStep::kSerialize;
  bool canonical = false;
  auto parsed = netjson::ParseDocument(*document, canonical);
  if (!parsed) return core::Fail(parsed.error());
  failed = DownloadStep::kPack;
  // The short way needs text that is already in canonical form and holds an object or null.
  // Anything else is serialised again and takes the longer route, so that equal values end in
  // equal archives however their text was laid out.
  if (!canonical || (!parsed->is_object() && !parsed->is_null())) {
    return calculateTarGzChecksumWithData(core::ToJson(*parsed), device_name);
  }
  // The text is core::ToJson of the value read, and reading that gives the
  // value again, so the value is normalised and packed as it is: one parse
  // of the document instead of three.
  json value;
  // The parsed value is handed over by pointer and the size of its text separately, since the text
  // itself is not read again here.
  auto normalized = normalizer_.NormalizeNetJSONConfig(&*parsed, document->size(), &value);
  return PackNormalized(normalized, value, *document, device_name);
}

Result<DownloadArchive> ConfigService::BuildDownloadArchive(std::string_view device_uuid,
                                                            std::string_view device_name) {
  // Left without a value because the first statement of RunDownloadPipeline sets it, before
  // anything there can fail.
  DownloadStep failed;
  auto archive = RunDownloadPipeline(device_uuid, device_name, failed);
  return NamedDownloadFailure(std::move(archive), failed);
}

// For callers that have already loaded the inputs. known.device must be set, since its UUID and
// name are used directly; the record and the shared inputs may be absent, and the pipeline then
// reads the record itself.
Result<DownloadArchive> ConfigService::BuildDownloadArchive(const KnownInputs& known) {
  DownloadStep failed;
  auto archive = RunDownloadPipeline(known.device->UUID, known.device->Name, failed, known);
  return NamedDownloadFailure(std::move(archive), failed);
}

// Turns the failed step into an error kind that callers can test for and puts the text of the kind
// before the cause, as "kind: cause". A successful archive passes through unchanged.
Result<DownloadArchive> ConfigService::NamedDownloadFailure(Result<DownloadArchive> archive, DownloadStep failed) {
  if (archive) return archive;
  const core::ErrorKind& kind = failed == DownloadStep::kDocument    ? kNoEffectiveConfiguration
                                : failed == DownloadStep::kSerialize ? kSerializeFailed
                                                                     : kPackFailed;
  return core::Fail(core::Error(kind, fmt::format("{}: {}", kind.text, archive.error().What())));
}

Result<std::string> ConfigService::calculateDeviceChecksumForDownload(std::string_view device_uuid) {
  log_.Info("🔧 [CHECKSUM-FIX] calculateDeviceChecksumForDownload called", {F("device_uuid", device_uuid)});
  // The device is loaded for its name, which goes into the packing. Hashing under another name
  // could give a checksum that no download of this device matches.
  auto device = device_repo_->GetByUUID(device_uuid);
  if (!device) return core::Fail(device.error());
  DownloadStep failed;
  auto archive = RunDownloadPipeline(device_uuid, device->Name, failed);
  if (!archive) {
    // An error from building the document is passed on as it is; errors from the two later steps
    // get a prefix that says which one failed.
    if (failed == DownloadStep::kDocument) return core::Fail(archive.error());
    return core::Fail(core::Wrap(archive.error(), failed == DownloadStep::kSerialize
                                                      ? "failed to marshal configuration"
                                                      : "failed to calculate tar.gz checksum"));
  }
  log_.Info("🔧 [CHECKSUM-FIX] calculateDeviceChecksumForDownload completed",
            {F("device_uuid", device_uuid), F("checksum", archive->checksum)});
  return archive->checksum;
}

// ---------------------------------------------------------------------------
// Generation

std::vector<std::string> ConfigService::RequiredThenDefault() {
  // Required templates come first, then the default ones not listed yet: required A, B and default
  // B, C give A, B, C. If one of the two queries fails, its templates are left out and the other
  // list is still used.
  std::vector<std::string> out;
  if (auto required = template_repo_->GetRequiredTemplates()) {
    for (const auto& t : *required) out.push_back(t.UUID);
  }
  if (auto defaults = template_repo_->GetDefaultTemplates()) {
    for (const auto& t : *defaults) {
      if (std::find(out.begin(), out.end(), t.UUID) == out.end()) out.push_back(t.UUID);
    }
  }
  return out;
}

// The group's templates, then the record's, each once; `log`: with the log
// lines and, without a record and a group, the required and default ones.
std::vector<std::string> ConfigService::CollectTemplateUUIDs(const models::Device& device,
                                                             const repository::ConfigRecord* record, bool log) {
  std::vector<std::string> out;
  // Keeps the first position of a template that comes from more than one source, so a template of
  // both group and record is placed with the group's.
  const auto add = [&out](const std::string& uuid) {
    if (std::find(out.begin(), out.end(), uuid) == out.end()) out.push_back(uuid);
  };
  if (!device.Group.empty()) {
    if (log) log_.Debug("設備屬於群組，獲取群組模板", {F("device_uuid", device.UUID), F("group_uuid", device.Group)});
    auto group = device_repo_->GetGroupTemplates(device.Group);
    // A failed lookup of the group's templates does not stop the collection; the templates of the
    // record are still added below.
    if (!group) {
      if (log) {
        log_.Warn("獲取群組模板失敗",
                  {F("device_uuid", device.UUID), F("group_uuid", device.Group), F("error", group.error())});
      }
    } else {
      const size_t before = out.size();
      std::string names;
      for (const auto& t : *group) {
        add(t.UUID);
        names += (names.empty() ? "" : ", ") + t.Name;
      }
      // Compares with the size before the loop, so the logged count covers the templates that were
      // newly added and not the repeated ones.
      if (log && out.size() > before) {
        log_.Debug("找到群組模板", {F("device_uuid", device.UUID), F("group_uuid", device.Group), F("templates", names),
                                    F("count", static_cast<int64_t>(out.size() - before))});
      }
    }
  }
  if (record != nullptr) {
    for (const auto& t : record->Templates) add(t.UUID);
  }
  // `log` switches behaviour here as well as logging. The fallback applies only if the device has
  // no record and the group gave nothing, which includes a group whose lookup failed. A record
  // with an empty template list gets no fallback.
  if (log && record == nullptr && out.empty()) {
    log_.Info("設備沒有配置記錄和群組模板，使用必需和默認模板生成配置", {F("device_uuid", device.UUID)});
    for (const std::string& uuid : RequiredThenDefault()) add(uuid);
  }
  return out;
}

Result<std::string> ConfigService::Generate(std::string_view device_uuid,
                                            const std::optional<std::vector<std::string>>& template_uuids,
                                            bool with_fallbacks, const orm::JSON& variables, const orm::JSON& context,
                                            const std::optional<std::string>& user_config) {
  auto device = device_repo_->GetByUUID(device_uuid);
  if (!device) return core::Fail(core::Wrap(device.error(), "device not found"));
  auto record = config_repo_->GetByDeviceUUID(device_uuid);
  // A device without a record can still be rendered, from its group or the fallback templates.
  // Other errors must stop the call, because rendering without the record would silently drop the
  // device's own settings.
  if (!record && !core::Is(record.error(), core::kRecordNotFound)) {
    return core::Fail(core::Wrap(record.error(), "failed to get device config"));
  }
  PreviewConfigDetailedRequest req;
  req.DeviceUUID = std::string(device_uuid);
  // Three cases are kept apart: a given list is used as it is, an empty one included; without a
  // list the templates are collected; and if that finds none, the field stays unset instead of
  // becoming an empty list.
  if (template_uuids) {
    req.TemplateUUIDs = *template_uuids;  // as given, even when empty
  } else {
    std::vector<std::string> uuids = CollectTemplateUUIDs(*device, record ? &*record : nullptr, with_fallbacks);
    if (!uuids.empty()) req.TemplateUUIDs = std::move(uuids);
  }
  req.UseDeviceContext = true;
  req.Variables = variables;
  req.Context = context;
  // Set only when the caller passes a configuration, for instance an edit that has not been
  // stored. Otherwise the request carries none.
  if (user_config) req.DeviceConfig = *user_config;
  auto res = PreviewConfigurationDetailed(req);
  if (!res) return core::Fail(core::Wrap(res.error(), "failed to generate configuration preview"));
  return res->NetJSONConfig;
}

Result<std::string> ConfigService::generateFinalConfiguration(std::string_view device_uuid, const orm::JSON& variables,
                                                              const orm::JSON& context) {
  return Generate(device_uuid, std::nullopt, /*with_fallbacks=*/true, variables, context, std::nullopt);
}

Result<std::string> ConfigService::generateFinalConfigurationWithUserConfig(
    std::string_view device_uuid, const std::optional<std::vector<std::string>>& template_uuids,
    const orm::JSON& variables, const orm::JSON& context, const std::optional<std::string>& user_config) {
  // A list built here comes silently and without the required and default fallback.
  return Generate(device_uuid, template_uuids, /*with_fallbacks=*/false, variables, context, user_config);
}

Result<std::string> ConfigService::GetDeviceConfigurationByID(std::string_view device_uuid) {
  return EffectiveDocument(device_uuid, {});
}

Result<std::string> ConfigService::EffectiveDocument(std::string_view device_uuid, const KnownInputs& known) {
  PreviewConfigDetailedRequest req;
  req.DeviceUUID = std::string(device_uuid);
  req.UseDeviceContext = true;
  // Inputs the caller already holds are passed on as pointers. They must stay valid until
  // PreviewConfigurationDetailed returns.
  req.StoredDevice = known.device;
  req.Shared = known.shared;
  // A known record is copied, so the code below can treat both sources alike and no second read is
  // needed.
  auto record = known.record != nullptr ? Result<repository::ConfigRecord>(*known.record)
                                        : config_repo_->GetByDeviceUUID(device_uuid);
  if (!record) {
    log_.Info("設備沒有配置記錄，自動包含必需和默認模板", {F("device_uuid", device_uuid)});
    std::vector<std::string> uuids = RequiredThenDefault();
    // Leaves the field unset if there are no required or default templates, as Generate does when
    // it collects none.
    if (!uuids.empty()) {
      log_.Info("為新設備創建初始配置記錄",
                {F("device_uuid", device_uuid), F("template_count", static_cast<int64_t>(uuids.size()))});
      req.TemplateUUIDs = std::move(uuids);
    }
  } else {
    std::vector<std::string> uuids;
    for (const auto& t : record->Templates) uuids.push_back(t.UUID);
    // Set even when the list is empty. A record that lists no templates therefore stays without
    // them, unlike a device without a record, which gets the required and default ones.
    req.TemplateUUIDs = std::move(uuids);
    if (!text::EmptyDocument(record->Config.text())) req.DeviceConfig = record->Config.text();
    req.Context = ContextObject(record->Context);
    // Points into the local `record`, which outlives the call just below. The request must not be
    // kept beyond this function.
    req.StoredRecord = &*record;
  }
  auto res = PreviewConfigurationDetailed(req);
  if (res) return res->NetJSONConfig;
  // Second attempt when the detailed preview fails: the templates are collected afresh, group
  // included, and no extra variables or context are passed. The caller sees an error only if this
  // fails too, and then it is this one.
  return generateFinalConfiguration(device_uuid, {}, {});
}

std::vector<std::string> ConfigService::getConfigTypes(const models::Template& tmpl) {
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"general", "General"}, {"system", "System"}, {"interfaces", "Interfaces"}, {"wireless", "Wireless"},
      {"switch", "Switch"},   {"radios", "Radios"}, {"dns_servers", "DNS"},       {"ntp_servers", "NTP"},
      {"led", "LED"},         {"files", "Files"},   {"firewall", "Firewall"},     {"vlans", "VLANs"},
      {"routes", "Routes"},   {"rules", "Rules"},   {"switches", "Switches"},
  };
  // The labels follow the order of the table and not that of the document:
  // {"radios":[],"general":{}} gives General, Radios. A key counts when it is present, even with
  // an empty value. A config that does not parse gives an empty list.
  std::vector<std::string> out;
  auto parsed = netjson::ParseDocument(tmpl.Config.text());
  if (!parsed || !parsed->is_object()) return out;
  for (const auto& [key, label] : kLabels) {
    if (parsed->contains(key)) out.emplace_back(label);
  }
  return out;
}

Result<DeviceConfiguration> ConfigService::generateDefaultConfig(std::string_view device_uuid) {
  auto device = device_repo_->GetByUUID(device_uuid);
  if (!device) return core::Fail(device.error());
  if (!device->Group.empty()) {
    log_.Info("設備配置將關聯到群組", {F("device_uuid", device_uuid), F("group_uuid", device->Group)});
  }
  const std::vector<std::string> uuids = RequiredThenDefault();
  const auto count = static_cast<int64_t>(uuids.size());
  // An empty list is not the same as none: left unset, Generate collects the templates itself,
  // here from the group or an existing record. An empty list would render without templates.
  std::optional<std::vector<std::string>> list;
  if (!uuids.empty()) list = uuids;
  auto document = generateFinalConfigurationWithUserConfig(device_uuid, list, {}, {}, std::nullopt);
  if (!document) {
    // A failed rendering does not stop the creation of the record. It goes on with an empty
    // document, so the device gets a record whose checksum can be brought up to date later.
    log_.Error("Failed to generate final config during registration",
               {F("error", document.error()), F("device_uuid", device_uuid), F("template_count", count)});
    document = std::string("{}");
  }

  DeviceConfiguration record;
  record.DeviceUUID = std::string(device_uuid);
  record.GroupUUID = device->Group;
  record.Backend = std::string(models::kDefaultBackend);
  record.Status = std::string(models::kConfigPending);
  // The device's own layer starts empty: the required and default templates
  // are layers of their own (and associated below), so a later edit of one
  // reaches the device instead of a copy frozen into its own configuration.
  record.Config = std::string("{}");
  record.Context = "{}";
  record.Version = 1;
  // A first checksum, computed from the document just generated so that the record can be stored
  // with one. The final value is computed further down, when the pipeline can read the stored
  // record and its templates.
  auto archive = calculateTarGzChecksumWithData(*document, device->Name);
  if (!archive) {
    log_.Error("Failed to calculate tar.gz checksum during registration", {F("error", archive.error())});
    return core::Fail(core::Wrap(archive.error(), "failed to calculate tar.gz checksum"));
  }
  record.Checksum = archive->checksum;
  // A record that is there already (registration's fallback record) is rewritten in place.
  if (auto st = config_repo_->CreateOrUpdate(record); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to save config"));
  }
  // The record has to exist before templates are associated with it. If the association fails this
  // is only logged; the checksum below is then computed from what is really stored.
  if (!uuids.empty()) {
    if (auto st = config_repo_->UpdateTemplates(device_uuid, uuids, repository::kAppliedBySystem); !st) {
      log_.Error("Failed to associate templates with config",
                 {F("device_uuid", device_uuid), F("template_count", count), F("error", st.error())});
    } else {
      log_.Info("Successfully associated templates with config",
                {F("device_uuid", device_uuid), F("template_count", count)});
    }
  }
  // The stored checksum is the download's, now that the record and its
  // templates are stored.
  auto download = calculateDeviceChecksumForDownload(device_uuid);
  // The record is already saved, so an error here keeps the first checksum and the call still
  // succeeds.
  if (!download) {
    log_.Error("Failed to recalculate checksum after template association",
               {F("device_uuid", device_uuid), F("error", download.error())});
  } else if (*download != record.Checksum) {
    const std::string old = record.Checksum;
    record.Checksum = *download;
    if (auto st = config_repo_->Update(record); !st) {
      log_.Error("Failed to update recalculated checksum", {F("device_uuid", device_uuid), F("error", st.error())});
    } else {
      log_.Info("Updated checksum after template association",
                {F("device_uuid", device_uuid), F("old_checksum", text::Prefix8(old)),
                 F("new_checksum", text::Prefix8(record.Checksum))});
    }
  }
  log_.Info("Successfully created and saved config",
            {F("device_uuid", device_uuid), F("template_count", count), F("checksum", record.Checksum)});
  return record;
}

// ---------------------------------------------------------------------------
// The record read

Result<DeviceConfiguration> ConfigService::GetDeviceConfiguration(std::string_view device_uuid) {
  return getDeviceConfiguration(device_uuid, /*read_only=*/false);
}

Result<DeviceConfiguration> ConfigService::GetDeviceConfigurationReadOnly(std::string_view device_uuid) {
  return getDeviceConfiguration(device_uuid, /*read_only=*/true);
}

void ConfigService::StoreAttachedGroup(DeviceConfiguration& record, std::string_view stored_group) {
  // Avoids a write on the common read where the group has not changed.
  if (record.GroupUUID == stored_group) return;
  // The download follows the stored record's group: store the group first.
  if (auto st = config_repo_->CreateOrUpdate(record); !st) {
    log_.Error("配置校驗和更新失敗", {F("device_uuid", record.DeviceUUID), F("error", st.error())});
  }
}

// Moves a record to the group the device now names. Returns false only when the new checksum could
// not be computed; the caller then hands the record back without tag matching or a further check.
// Failed writes are logged and still return true.
bool ConfigService::ReassignGroup(DeviceConfiguration& record, const models::Device& device) {
  const std::string old_group = record.GroupUUID;
  record.GroupUUID = device.Group;
  // The move counts as a new version by itself, even if both groups render the same archive and
  // the checksum stays.
  record.Version += 1;
  const auto store_failed = [&](const core::Error& e) {
    log_.Error("群組變更時配置更新失敗",
               {F("device_uuid", device.UUID), F("old_group", old_group), F("new_group", device.Group), F("error", e)});
  };
  // The record is stored with its new group before the download checksum is
  // computed, since the download reads the stored group.
  if (auto st = config_repo_->CreateOrUpdate(record); !st) {
    store_failed(st.error());
  } else {
    auto download = calculateDeviceChecksumForDownload(device.UUID);
    if (!download) {
      log_.Error("群組變更時 tar.gz 校驗和計算失敗", {F("device_uuid", device.UUID), F("error", download.error())});
      return false;
    }
    // The record was stored above with the old checksum, so a second write is needed only when the
    // new group renders differently.
    if (*download != record.Checksum) {
      record.Checksum = *download;
      if (auto st = config_repo_->Update(record); !st) store_failed(st.error());
    }
    // The history row is written after the checksum is settled, so it carries the new one. No
    // archive is passed along with it.
    if (auto st = config_repo_->SaveConfigHistoryWithTarGz(record, "", "Group assignment updated", {}); !st) {
      log_.Error("保存配置歷史失敗",
                 {F("config_id", record.ID), F("device_uuid", device.UUID), F("error", st.error())});
    }
  }
  log_.Info("設備群組變更，配置已更新",
            {F("device_uuid", device.UUID), F("old_group", old_group), F("new_group", device.Group)});
  return true;
}

void ConfigService::RefreshChecksum(DeviceConfiguration& record, const models::Device& device, bool read_only,
                                    bool with_document, const repository::ConfigRepository::InputVersions* versions,
                                    const repository::ConfigRecord* rendering) {
  const std::string_view uuid = device.UUID;
  // The rendered document stays what the generation gives; the checksum is
  // the download's, the one agents compare with. A caller that reads only the
  // checksum spares the generation: the download renders on its own.
  std::optional<Result<std::string>> document;
  if (with_document) {
    const orm::JSON context = ContextObject(record.Context);
    orm::JSON variables;
    // Variables sit inside the context under "variables" and count only if they form an object.
    // The whole context is passed on as well, not just this part.
    if (context.has_value()) {
      auto it = context.get().find("variables");
      if (it != context.get().end() && it->is_object()) variables = orm::JSON(*it);
    }
    document = generateFinalConfiguration(uuid, variables, context);
    // Without a document the record is left as stored and unverified: no checksum is compared and
    // no version raised.
    if (!*document) return;
  }
  // With versions the rendering goes through RenderAt and may use the record the caller has
  // already read; without them the archive is built from the stored state.
  auto download = versions != nullptr ? RenderAt(device, versions, rendering) : BuildDownloadArchive(uuid, device.Name);
  if (!download) {
    log_.Error("設備 tar.gz 校驗和計算失敗", {F("device_uuid", uuid), F("error", download.error())});
    return;
  }
  // True when the stored checksum already is the download's. On a mismatch it stays false in
  // read-only mode, and in write mode until the new checksum has been committed.
  record.ChecksumVerified = download->checksum == record.Checksum;
  if (download->checksum != record.Checksum) {
    if (read_only) {
      log_.Debug("配置 checksum 不一致（只讀模式，不自動更新）",
                 {F("device_uuid", uuid), F("stored_checksum", record.Checksum),
                  F("calculated_checksum", download->checksum)});
    } else {
      // Checksum, status and version change together, so that a new checksum is stored as a new
      // pending version. These fields are set before the commit; if it fails, the unset
      // ChecksumVerified tells the caller that they were not stored.
      record.Checksum = download->checksum;
      record.Status = std::string(models::kConfigPending);
      record.Version += 1;
      // The record, its history row and the device's status in one commit,
      // so a poll waits for the writer lock once.
      Status history, status;
      Status stored = device_repo_->DB().Transaction([&](orm::DB& session) -> Status {
        // Both repositories are built on the session of the transaction. Writing through the
        // members config_repo_ and device_repo_ would go outside it and lose the single commit.
        repository::ConfigRepository configs(session, {.packaged = config_repo_->Packaged()});
        repository::DeviceRepository devices(session, {.packaged = device_repo_->Packaged()});
        if (auto st = configs.CreateOrUpdate(record); !st) return st;
        // The results for history and device status are kept outside the lambda and not returned
        // from it. Only a failed write of the record makes the transaction fail; the other two are
        // logged after the commit.
        history = configs.SaveConfigHistoryWithTarGz(
            record, "system", "Configuration updated via group/template change", download->archive);
        status = devices.UpdateConfigStatus(uuid, models::kConfigPending);
        return core::Ok();
      });
      if (!stored) {
        log_.Error("配置校驗和更新失敗", {F("device_uuid", uuid), F("error", stored.error())});
      } else {
        record.ChecksumVerified = true;
        if (const Status& h = history; !h) {
          log_.Error("保存配置歷史失敗", {F("config_id", record.ID), F("device_uuid", uuid), F("error", h.error())});
        }
        if (const Status& s = status; !s) {
          log_.Warn("無法更新設備配置狀態", {F("device_uuid", uuid), F("error", s.error())});
        } else {
          log_.Info("設備配置狀態已更新為 pending", {F("device_uuid", uuid), F("device_name", device.Name),
                                                     F("reason", "checksum changed during config fetch")});
        }
      }
    }
  }
  // The first star opens the optional, the second the Result, which was checked above. The
  // document is handed out even if the checksum could not be stored.
  if (document) record.RenderedConfig = std::move(**document);
}

Result<std::string> ConfigService::StoredConfigID(std::string_view device_uuid) {
  auto stored = config_repo_->GetByDeviceUUID(device_uuid);
  if (!stored) return core::Fail(stored.error());
  // To the caller a fallback record looks like a missing one, so its ID is not used before a real
  // configuration has been generated.
  if (IsFallbackChecksum(stored->Checksum)) return core::Fail(core::Error(core::kRecordNotFound, "config not found"));
  return std::move(stored->ID);
}

Result<DeviceConfiguration> ConfigService::getDeviceConfiguration(std::string_view device_uuid, bool read_only) {
  return ReadConfiguration(device_uuid, read_only, /*with_document=*/true);
}

// Gives the reduced record only if every template it lists can be had from the shared inputs. A
// nullopt is no error; it tells ReadConfiguration to do the full read. `rows` may already be
// filled at that point.
std::optional<repository::ConfigRecord> ConfigService::LeanRecord(SharedRenderingInputs& shared,
                                                                  std::string_view device_uuid,
                                                                  std::vector<std::pair<std::string, int>>* rows) {
  auto lean = config_repo_->GetRenderingRecord(device_uuid, rows);
  if (!lean) return std::nullopt;
  // The check also loads the templates that the shared set does not hold yet. A record without
  // templates passes, since all_of is true for an empty range.
  const bool listed = std::all_of(lean->Templates.begin(), lean->Templates.end(),
                                  [&](const models::Template& t) { return shared.TemplateByID(t.UUID).has_value(); });
  if (!listed) return std::nullopt;
  return std::move(*lean);
}

// Keeps one shared set, for the generation asked for last. The lock covers just the lookup and the
// swap. Callers hold the set through a shared_ptr, so a poll still rendering at the older
// generation keeps its own set after the swap.
std::shared_ptr<SharedRenderingInputs> ConfigService::SharedAt(int64_t generation) {
  std::lock_guard lock(shared_mu_);
  if (!shared_ || shared_->Generation() != generation) {
    shared_ = std::make_shared<SharedRenderingInputs>(*template_repo_, *device_repo_, *config_repo_, generation);
  }
  return shared_;
}

Result<DeviceConfiguration> ConfigService::ReadConfiguration(
    std::string_view device_uuid, bool read_only, bool with_document,
    const repository::ConfigRepository::InputVersions* versions) {
  // A caller that gives no versions also gets no shared inputs, and everything below is then read
  // from the repositories.
  const std::shared_ptr<SharedRenderingInputs> shared = versions != nullptr ? SharedAt(versions->generation) : nullptr;
  log_.Debug("獲取設備配置", {F("device_uuid", device_uuid), F("operation", "get_device_config")});
  // With the shared inputs the record is read lean when every template it
  // lists is among them; the full read otherwise (it reports what is missing).
  std::optional<repository::ConfigRecord> rendering;
  std::vector<std::pair<std::string, int>> rows;
  Result<repository::ConfigRecord> stored = core::Fail(core::kRecordNotFound);
  if (shared) {
    if (auto lean = LeanRecord(*shared, device_uuid, &rows)) {
      // A copy, because the other one is moved into the record being returned and then changed.
      // RefreshChecksum needs the record as it was read for the rendering.
      rendering = *lean;
      stored = std::move(*lean);
    }
  }
  if (!rendering) stored = config_repo_->GetByDeviceUUID(device_uuid);
  // Registration's fallback record holds no checksum of any archive: it is
  // regenerated like a missing one.
  if (!stored || IsFallbackChecksum(stored->Checksum)) {
    log_.Debug("設備配置不存在，生成默認配置", {F("device_uuid", device_uuid)});
    // The new record is returned as generated: without a rendered document, attached group or
    // tag-matched templates, which the code below would add.
    return generateDefaultConfig(device_uuid);
  }
  DeviceConfiguration record;
  // Moves just the part both types share. The fields that exist only in DeviceConfiguration are
  // filled step by step below.
  static_cast<repository::ConfigRecord&>(record) = std::move(*stored);

  if (!rendering) {
    auto found = config_repo_->GetTemplatesByConfigID(record.ID);
    if (!found) return core::Fail(found.error());
    // LeanRecord may have filled the rows and then given up on a template it could not find.
    // Without clearing, the associations would be listed twice.
    rows.clear();
    for (const auto& row : *found) rows.emplace_back(row.TemplateUUID, row.Order);
  }
  // The list is rebuilt from the association rows, so each template gets the position it has on
  // this device and its labels. An association whose template cannot be loaded is skipped with a
  // warning.
  record.Templates.clear();
  for (const auto& [template_uuid, order] : rows) {
    auto t = shared ? shared->TemplateByID(template_uuid) : template_repo_->GetByUUID(template_uuid);
    if (!t) {
      log_.Warn("Template not found for association", {F("template_uuid", template_uuid), F("error", t.error())});
      continue;
    }
    // The order belongs to the association, not to the template: the same template can come first
    // on one device and last on another.
    t->Order = order;
    t->ConfigTypes = getConfigTypes(*t);
    log_.Debug("Template added to device config",
               {F("template_uuid", t->UUID), F("template_name", t->Name), F("order", t->Order)});
    record.Templates.push_back(std::move(*t));
  }

  auto device = device_repo_->GetByUUID(device_uuid);
  // Without the device there is no name or group to render with, so the record is returned as
  // stored and its checksum is not checked.
  if (!device) return record;

  // Kept because the next lines overwrite GroupUUID. StoreAttachedGroup compares the two to decide
  // whether a write is needed.
  const std::string stored_group = record.GroupUUID;
  if (!device->Group.empty()) {
    auto group = shared ? shared->Group(device->Group) : device_repo_->GetGroupByUUID(device->Group);
    if (group) {
      record.Group = std::move(*group);
      record.GroupUUID = device->Group;
    } else {
      log_.Warn("Failed to load group for device",
                {F("device_uuid", device_uuid), F("group_uuid", device->Group), F("error", group.error())});
    }
  } else {
    // A device without a group takes the group away from the record too. The fields are then
    // equal, so this goes the way of StoreAttachedGroup and not of ReassignGroup.
    record.GroupUUID.clear();
  }
  if (record.GroupUUID != device->Group) {
    // The device's group could not be loaded and the record was built for another.
    if (!ReassignGroup(record, *device)) return record;
  } else if (!read_only) {
    // Stored before RefreshChecksum runs at the end, since the rendering follows the group in the
    // stored record.
    StoreAttachedGroup(record, stored_group);
  }

  if (const std::vector<std::string> tags = text::SplitFields(device->Tags); !tags.empty()) {
    log_.Info("查找與設備 tags 匹配的模板",
              {F("device_uuid", device_uuid), F("device_name", device->Name), F("device_tags", json(tags))});
    auto matched = shared ? shared->TemplatesByTags(tags) : template_repo_->GetTemplatesByTags(tags);
    if (!matched) {
      log_.Error("查詢 tag 匹配模板失敗", {F("device_uuid", device_uuid), F("error", matched.error())});
    } else if (!matched->empty()) {
      record.TagMatchedTemplates.clear();
      for (auto& t : *matched) {
        // Required and default templates are left out of this list, and so are those the record
        // already holds. The rest are kept apart from record.Templates, so a match by tag does not
        // associate the template with the device.
        if (t.Required || t.Default) continue;
        const bool held = std::any_of(record.Templates.begin(), record.Templates.end(),
                                      [&](const models::Template& r) { return r.UUID == t.UUID; });
        if (held) continue;
        t.ConfigTypes = getConfigTypes(t);
        record.TagMatchedTemplates.push_back(std::move(t));
      }
      log_.Info("找到並添加 tag-matched 模板",
                {F("device_uuid", device_uuid), F("count", static_cast<int64_t>(record.TagMatchedTemplates.size()))});
    }
  }

  log_.Info("返回配置前的狀態",
            {F("device_uuid", device_uuid), F("has_group", record.Group.has_value()), F("group_uuid", record.GroupUUID),
             F("tag_matched_templates_count", static_cast<int64_t>(record.TagMatchedTemplates.size()))});
  if (record.Group) {
    log_.Info("Group 詳細信息", {F("group_name", record.Group->Name),
                                 F("template_count", static_cast<int64_t>(record.Group->Templates.size()))});
  }
  // Comes last because it renders from the group stored above. It returns nothing; a failure shows
  // as ChecksumVerified not being set.
  RefreshChecksum(record, *device, read_only, with_document, versions, rendering ? &*rendering : nullptr);
  log_.Debug("返回設備配置及渲染結果", {F("device_uuid", device_uuid)});
  return record;
}

// ---------------------------------------------------------------------------
// Checksums and reports

// Bumped with every change of how documents become archives that the probe
// below may not show (the merge, the normaliser), so a new build re-verifies.
constexpr std::string_view kRenderingFormat = "rendering-1";

// Stands for the inputs that are not in the database. The probe is packed once per service object
// and the result kept, so a verified checksum stored under another format or password does not
// match and the device is rendered again.
const std::string& ConfigService::Fingerprint() {
  std::call_once(fingerprint_once_, [this] {
    // The probe's archive carries what comes from outside the database: the
    // converter and the configured system password (never stored as such).
    auto probe = calculateTarGzChecksumWithData(R"({"general":{"hostname":"probe"}})", "probe");
    // If the probe cannot be packed, a fixed word takes its place. The fingerprint is then still
    // stable within this service, and checksums can be recorded.
    fingerprint_ = crypto::Md5Hex(fmt::format("{}\n{}", kRenderingFormat, probe ? probe->checksum : "no-probe"));
  });
  return fingerprint_;
}

void ConfigService::RecordVerified(std::string_view device_uuid, std::string_view checksum,
                                   const repository::ConfigRepository::InputVersions& versions) {
  RecordVerified(device_uuid, checksum, versions, *config_repo_);
}

// The repository is a parameter so that a caller inside a transaction can pass one bound to its
// session. The overload above uses the service's own.
void ConfigService::RecordVerified(std::string_view device_uuid, std::string_view checksum,
                                   const repository::ConfigRepository::InputVersions& versions,
                                   repository::ConfigRepository& repo) {
  // A failure costs only time: the checksum itself is stored, and the next poll finds no verified
  // row and renders again. That is why it is logged and not returned.
  if (auto st = repo.RecordVerifiedChecksum(device_uuid, checksum, versions, Fingerprint()); !st) {
    log_.Warn("記錄已驗證 checksum 失敗", {F("device_uuid", device_uuid), F("error", st.error())});
  }
}

Result<std::string> ConfigService::GetConfigChecksum(std::string_view device_uuid, bool* verified) {
  // Reset first, so that the error returns below leave a definite false in the caller's variable.
  if (verified != nullptr) *verified = false;
  auto state = config_repo_->GetChecksumState(device_uuid, Fingerprint());
  // A missing record is an expected state and is generated below. Any other error ends the poll,
  // since nothing is known about the stored checksum then.
  const bool missing = !state && core::Is(state.error(), core::kRecordNotFound);
  if (!state && !missing) return core::Fail(core::Wrap(state.error(), "failed to get config"));
  // A checksum verified at the current versions of the rendering inputs is
  // the download's: no writer since has changed what renders.
  if (state && state->verified && !state->checksum.empty() && !IsFallbackChecksum(state->checksum)) {
    if (verified != nullptr) *verified = true;
    return std::move(state->checksum);
  }
  // Otherwise the write-mode read brings the record in line with the inputs
  // (a missing or fallback record is generated first, then read again).
  for (int pass = 0; pass < 2; ++pass) {
    // No document is asked for, which spares one generation per poll. The versions read above go
    // along, so the rendering can use the shared inputs of that generation.
    auto record = ReadConfiguration(device_uuid, /*read_only=*/false, /*with_document=*/false,
                                    state ? &state->versions : nullptr);
    if (!record) {
      return core::Fail(core::Wrap(
          record.error(), missing && pass == 0 ? "failed to generate default config" : "failed to get config"));
    }
    // Not verified means that the record was just generated, or that rendering or storing failed.
    // The second pass reads again; after that the loop ends and the stored checksum is used.
    if (!record->ChecksumVerified) continue;
    // Versions read before this rendering: a write during it leaves the row stale.
    if (state) RecordVerified(device_uuid, record->Checksum, state->versions);
    // Without a state there were no versions to record against, so the checksum is returned but
    // not reported as verified.
    if (verified != nullptr) *verified = state.has_value();
    return std::move(record->Checksum);
  }
  // Reached when neither pass could confirm the checksum. The stored one is served as it is, with
  // `verified` left false; an empty one is an error, because a device has nothing to compare with
  // it.
  auto checksum = config_repo_->GetChecksumByDeviceUUID(device_uuid);
  if (!checksum) return core::Fail(core::Wrap(checksum.error(), "failed to get config"));
  if (checksum->empty()) {
    log_.Warn("配置存在但 checksum 為空，需要修復", {F("device_uuid", device_uuid)});
    return core::Fail("checksum not available");
  }
  return checksum;
}

Status ConfigService::recalculateChecksumForDevice(std::string_view device_uuid) {
  auto device = device_repo_->GetByUUID(device_uuid);
  if (!device) return core::Fail(core::Wrap(device.error(), "failed to get device"));
  // The versions are read before the record and the rendering. If another writer gets in between,
  // the checksum is recorded against the older versions and the next poll renders again; read
  // afterwards, the versions could vouch for an outdated checksum.
  auto state = config_repo_->GetChecksumState(device_uuid, Fingerprint());
  auto record = config_repo_->GetByDeviceUUID(device_uuid);
  if (!record) return core::Fail(core::Wrap(record.error(), "failed to get config"));
  auto download = calculateDeviceChecksumForDownload(device_uuid);
  if (!download) return core::Fail(core::Wrap(download.error(), "failed to calculate device checksum"));
  // An unchanged checksum makes no new version and leaves the status alone; it is only recorded as
  // verified.
  if (*download == record->Checksum) {
    if (state) RecordVerified(device_uuid, *download, state->versions);
    return core::Ok();
  }
  const std::string old = record->Checksum;
  record->Checksum = *download;
  record->Status = std::string(models::kConfigPending);
  record->Version += 1;
  if (auto st = config_repo_->Update(*record); !st)
    return core::Fail(core::Wrap(st.error(), "failed to update config"));
  // Recorded only after the update succeeded, so that a checksum is not marked as verified while
  // the record still holds the old one.
  if (state) RecordVerified(device_uuid, *download, state->versions);
  // The checksum is already stored, so a failure to mark the device is a warning and the call
  // still succeeds.
  if (auto st = device_repo_->UpdateConfigStatus(device_uuid, models::kConfigPending); !st) {
    log_.Warn("無法更新設備配置狀態", {F("device_uuid", device_uuid), F("error", st.error())});
  }
  log_.Info("[CHECKSUM-UPDATE] 配置 checksum 已更新",
            {F("device_uuid", device_uuid), F("old_checksum", text::Prefix8(old)),
             F("new_checksum", text::Prefix8(*download))});
  return core::Ok();
}

Status ConfigService::ReportConfigStatus(std::string_view device_uuid, std::string_view status,
                                         std::string_view message) {
  log_.Debug("開始處理配置狀態報告", {F("device_uuid", device_uuid), F("status", status), F("message", message)});
  auto device = device_repo_->GetByUUID(device_uuid);
  if (!device) {
    log_.Error("查找設備失敗", {F("device_uuid", device_uuid), F("error", device.error())});
    return core::Fail(device.error());
  }
  std::string config_id;
  int version = 0;
  auto record = config_repo_->GetByDeviceUUID(device_uuid);
  if (!record && !core::Is(record.error(), core::kRecordNotFound)) return core::Fail(record.error());
  // The status needs a record to be stored on. A missing or fallback one is generated first, and
  // the report is then booked on the new record and its version.
  if (!record || IsFallbackChecksum(record->Checksum)) {
    auto created = generateDefaultConfig(device_uuid);
    if (!created) return core::Fail(created.error());
    config_id = created->ID;
    version = created->Version;
  } else {
    config_id = record->ID;
    version = record->Version;
  }
  const std::string mapped = MappedStatus(status);
  if (mapped == models::kConfigError) {
    log_.Warn("設備報告配置錯誤",
              {F("device_uuid", device_uuid), F("device_name", device->Name), F("error_message", message)});
  } else if (mapped == models::kConfigApplied) {
    log_.Info("設備報告配置已應用",
              {F("device_uuid", device_uuid), F("device_name", device->Name), F("config_version", version)});
  } else {
    log_.Debug("設備配置狀態設為pending",
               {F("device_uuid", device_uuid), F("device_name", device->Name), F("raw_status", status)});
  }
  // The record is updated before the device. If this fails the device is not touched, so the
  // device row does not run ahead of the record.
  if (auto st = config_repo_->UpdateConfigStatus(config_id, mapped, message); !st) {
    log_.Error("更新配置狀態失敗",
               {F("device_uuid", device_uuid), F("config_id", config_id), F("status", mapped), F("error", st.error())});
    return st;
  }
  device->Config.Status = mapped;
  // Set for each report and not just for errors, so an "applied" with an empty message clears the
  // reason left by an earlier failure.
  device->Config.ErrorReason = std::string(message);
  if (auto st = device_repo_->Update(*device); !st) {
    log_.Error("更新設備配置狀態失敗", {F("device_uuid", device_uuid), F("status", mapped), F("error", st.error())});
    return core::Fail(core::Wrap(st.error(), "failed to update device config status"));
  }
  log_.Info("配置狀態更新成功", {F("device_uuid", device_uuid), F("device_name", device->Name), F("status", mapped)});
  return core::Ok();
}

Status ConfigService::UpdateDeviceFirmwareVersion(std::string_view device_uuid, std::string_view version) {
  auto device = device_repo_->GetByUUID(device_uuid);
  if (!device) return core::Fail(core::Wrap(device.error(), "failed to get device"));
  // Reads the device, changes one field and writes the device back, so the device must exist
  // beforehand.
  device->FirmwareVersion = std::string(version);
  if (auto st = device_repo_->Update(*device); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to update device firmware version"));
  }
  return core::Ok();
}

Status ConfigService::UpdateMonitoringStatusFromForm(std::string_view device_uuid,
                                                     const std::map<std::string, std::vector<std::string>>& form) {
  // A field sent more than once counts with its first value. A missing field becomes an empty
  // text, which the parsers turn into 0 without a warning.
  const auto first = [&form](const char* name) -> std::string {
    auto it = form.find(name);
    return it == form.end() || it->second.empty() ? std::string() : it->second.front();
  };
  // An unreadable figure does not reject the form: the warning is logged and the parser's
  // substitute is stored. A cpu of "abc" is logged and counted as 0, so the other figures are not
  // lost.
  const auto number = [&](const char* name, const char* warning) {
    bool ok = true;
    const std::string value = first(name);
    const double d = FormDouble(value, ok);
    if (!ok) log_.Warn(warning, {F("value", value)});
    return d;
  };
  const auto integer = [&](const char* name, const char* warning) {
    bool ok = true;
    const std::string value = first(name);
    const int v = FormInt(value, ok);
    if (!ok) log_.Warn(warning, {F("value", value)});
    return v;
  };
  const double cpu = number("cpu", "Invalid CPU usage value");
  const double memory = number("memory", "Invalid memory usage value");
  const double disk = number("disk", "Invalid disk usage value");
  const int clients = integer("wifi_clients", "Invalid wifi clients value");
  const int signal = integer("signal_strength", "Invalid signal strength value");
  // The figures are stored first and must succeed. The health rating after it is derived from the
  // same figures, and a failure to store it is only logged.
  if (auto st = device_repo_->UpdateMonitoringStatusFromForm(device_uuid, cpu, memory, disk, clients, signal); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to update monitoring status"));
  }
  const std::string health = RateHealth(cpu, memory, disk);
  if (auto st = device_repo_->UpdateHealthStatus(device_uuid, health); !st) {
    log_.Warn("Failed to update device health status",
              {F("device_uuid", device_uuid), F("health_status", health), F("error", st.error())});
  }
  return core::Ok();
}

// ---------------------------------------------------------------------------
// History

Result<std::vector<models::ConfigHistory>> ConfigService::GetConfigHistory(std::string_view device_uuid, int limit) {
  // The history calls from here on go straight to the repository. The limit, unknown ids and empty
  // lists are not checked at this level.
  return config_repo_->GetConfigHistory(device_uuid, limit);
}

Status ConfigService::DeleteConfigHistory(uint64_t id) { return config_repo_->DeleteConfigHistory(id); }

Status ConfigService::BatchDeleteConfigHistory(const std::vector<uint64_t>& ids) {
  return config_repo_->BatchDeleteConfigHistory(ids);
}

Status ConfigService::SaveConfigHistoryWithTarGz(const models::Config& config, std::string_view user_id,
                                                 std::string_view note, std::string_view archive) {
  return config_repo_->SaveConfigHistoryWithTarGz(config, user_id, note, archive);
}

std::string ConfigService::ConvertToUCI(const json&) {
  return "# NetJSON to UCI conversion not available\n# Please view UCI configuration from tar.gz data";
}

}  // namespace qelvar::services
