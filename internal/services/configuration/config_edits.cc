// ConfigService: an operator's edits of one device's configuration, the simple
// preview and the template conflicts.
//
// Every edit that changes what a device runs first stores the new record, then
// computes the download archive from the stored state and stores its checksum
// (without a second version raise), so that the polled checksum is the MD5 of
// what the next download serves; the history row keeps that archive.
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/services/configuration/config_service.h"
#include "pkg/netjson/document.h"
#include "platform/archive/tar_reader.h"
#include "platform/core/json_writer.h"
#include "platform/core/time.h"

namespace qelvar::services {
namespace {

using logger::F;
using nlohmann::json;

// Carries an operator's change through the stored record, the template links and the device's own
// status. Updating, applying a template and rolling back share one path: change the record and
// raise its version, save it, build the archive, save the checksum, write history and mark the
// device pending. The archive builder receives only the device's UUID and name, so whatever it
// should reflect must be saved before it is called. Applying a configuration only validates and
// marks, reordering only recalculates the checksum, and the preview and conflict calls store
// nothing.
constexpr std::string_view kSystemUser = "system";

// Stored JSON null is treated like absent text. The comparison is exact, so " null" with a space
// is not blank.
bool Blank(std::string_view text) { return text.empty() || text == "null"; }

// A context document as an object; absent or not an object gives {}.
json ObjectOf(const std::optional<std::string>& text) {
  // Text that fails to parse also gives {}, so callers can merge the result without a check but
  // cannot tell broken text from an empty document.
  if (!text || Blank(*text)) return json::object();
  auto parsed = netjson::ParseDocument(*text);
  if (!parsed || !parsed->is_object()) return json::object();
  return *parsed;
}

// Assigns through a reference to the base class, so only the record part is filled and the members
// DeviceConfiguration adds keep their defaults. The record is taken by value so that callers can
// move theirs in.
DeviceConfiguration FromRecord(repository::ConfigRecord r) {
  DeviceConfiguration out;
  static_cast<repository::ConfigRecord&>(out) = std::move(r);
  return out;
}

// Gives the renderer and the merger the few fields they work on. A template without a
// configuration leaves in.config at its default instead of setting it to empty text.
pkgtemplate::TemplateInput InputOf(const models::Template& t) {
  pkgtemplate::TemplateInput in;
  in.uuid = t.UUID;
  in.name = t.Name;
  in.type = t.Type;
  if (!t.Config.empty()) in.config = t.Config.text();
  return in;
}

// Moves the elements, so "from" keeps its length but its contents must not be used afterwards. The
// two vectors must be different ones, because growing the vector being walked would invalidate the
// loop.
template <typename T>
void AppendAll(std::vector<T>& to, std::vector<T>& from) {
  for (T& v : from) to.push_back(std::move(v));
}

}  // namespace

// Both callers run this before they touch a repository, so a refused value leaves nothing written.
// Documents are checked in the order config, context, variables, and the first bad value ends the
// check.
Status ConfigService::CheckSaveValues(const std::optional<std::string>& config,
                                      const std::optional<std::string>& context, const orm::JSON& variables) {
  // The name goes in front of the path, so the message tells which of the three documents holds
  // the bad value.
  const auto check = [](std::string_view name, const json& doc) -> Status {
    if (auto path = netjson::CheckUCIValues(doc)) {
      return core::Fail(
          core::Error(kUnsafeConfigValue, fmt::format("invalid value at {}.{}: text values may not hold NUL, CR or LF "
                                                      "(only \"files\" may span lines)",
                                                      name, *path)));
    }
    return core::Ok();
  };
  // The list holds pointers to the optionals, so the documents, which may be large, are not
  // copied.
  for (const auto& [name, text] :
       {std::pair<std::string_view, const std::optional<std::string>*>{"config", &config}, {"context", &context}}) {
    // One dereference reaches the optional and two reach its text, so the presence test has to
    // come first.
    if (!*text || Blank(**text)) continue;
    auto parsed = netjson::ParseDocument(**text);
    if (!parsed) continue;  // the readers further on report what is not JSON
    if (auto st = check(name, *parsed); !st) return st;
  }
  // Variables arrive already parsed and go straight to the check.
  if (variables.has_value()) return check("variables", variables.get());
  return core::Ok();
}

// Saves the record in three stages: with the request's input, then with the version raised once
// the configuration has been generated, then with the checksum of the archive. A stored version 7
// therefore comes back as 8. The history row, the device status and a last recalculation follow.
Result<DeviceConfiguration> ConfigService::UpdateDeviceConfiguration(std::string_view device_uuid,
                                                                     const UpdateConfigRequest& req) {
  log_.Info("開始更新設備配置",
            {F("device_uuid", device_uuid), F("user_id", req.UserID),
             F("config_size", static_cast<int64_t>(req.Config ? req.Config->size() : 0)),
             F("template_count", static_cast<int64_t>(req.TemplateUUIDs ? req.TemplateUUIDs->size() : 0)),
             F("operation", "update_device_config")});
  if (auto st = CheckSaveValues(req.Config, req.Context, req.Variables); !st) return core::Fail(st.error());
  auto device = device_repo_->GetByUUID(device_uuid);
  if (!device) {
    log_.Error("設備未找到", {F("device_uuid", device_uuid), F("error", device.error())});
    return core::Failf("device not found: {}", device_uuid);
  }
  repository::ConfigRecord record;
  if (auto stored = config_repo_->GetByDeviceUUID(device_uuid)) {
    record = std::move(*stored);
  } else {
    // A device without a record starts at version 1, and the raise further down makes its first
    // completed update version 2.
    record.DeviceUUID = std::string(device_uuid);
    record.Backend = std::string(models::kDefaultBackend);
    record.Status = std::string(models::kConfigPending);
    record.Version = 1;
  }
  if (req.Config) record.Config = *req.Config;
  // An absent context and an empty backend leave the stored values as they are.
  if (req.Context) record.Context = *req.Context;
  if (!req.Backend.empty()) record.Backend = req.Backend;
  if (record.Backend.empty()) record.Backend = std::string(models::kDefaultBackend);
  // Fills in what a stored row may lack: an empty status becomes pending, and version 0 counts as
  // 1.
  if (record.Status.empty()) record.Status = std::string(models::kConfigPending);
  if (record.Version == 0) record.Version = 1;
  // The next steps name the device by its UUID only, so what they are to find has to be stored by
  // now.
  if (auto st = config_repo_->CreateOrUpdate(record); !st) return core::Fail(st.error());

  // An absent list leaves the template links alone. A list that is present but empty is still
  // handed over, so the two are different requests.
  if (req.TemplateUUIDs) {
    if (auto st = config_repo_->UpdateTemplates(device_uuid, *req.TemplateUUIDs, repository::kAppliedByUser); !st) {
      log_.Error("更新模板失敗", {F("device_uuid", device_uuid), F("error", st.error())});
      return core::Fail(st.error());
    }
  }
  json context = ObjectOf(req.Context);
  if (req.Context) {
    log_.Debug("更新設備配置上下文變數",
               {F("device_uuid", device_uuid), F("context_keys", static_cast<int64_t>(context.size()))});
  }
  // The generation the validating wrapper checked: the variables laid over the
  // context. They are not stored, so what they add beyond the context ends
  // with this call; downloads regenerate from the stored context.
  json variables = context;
  if (req.Variables.has_value()) {
    // Variables win over the context key by key at the top level: context {"ssid":"a","vlan":5}
    // with variables {"ssid":"b"} gives ssid "b" and vlan 5. A nested object is replaced whole,
    // not merged.
    for (const auto& [k, v] : req.Variables.get().items()) variables[k] = v;
  }
  // Only success matters here, as the generated document is not used further. Templates that
  // cannot be generated stop the update before the version is raised.
  auto generated = generateFinalConfigurationWithUserConfig(device_uuid, req.TemplateUUIDs, orm::JSON(variables),
                                                            orm::JSON(context), req.Config);
  if (!generated) return core::Fail(core::Wrap(generated.error(), "failed to generate final configuration"));

  // A request without a custom configuration ends with {} stored, while an absent context keeps
  // its stored value.
  record.Config = req.Config ? *req.Config : std::string("{}");
  record.Status = std::string(models::kConfigPending);
  record.Version += 1;
  if (auto st = config_repo_->CreateOrUpdate(record); !st) return core::Fail(st.error());

  // Has to follow the save above: the builder is not given the record, so an earlier call would
  // yield a checksum of the previous state.
  auto download = BuildDownloadArchive(device_uuid, device->Name);
  if (!download) {
    log_.Error("計算 tar.gz 校驗和失敗", {F("device_uuid", device_uuid), F("error", download.error())});
    return core::Fail(core::Wrap(download.error(), "failed to calculate tar.gz checksum"));
  }
  log_.Debug("計算配置校驗和", {F("device_uuid", device_uuid), F("checksum", download->checksum),
                                F("tar_gz_size", static_cast<int64_t>(download->archive.size()))});
  record.Checksum = download->checksum;
  if (auto st = config_repo_->Update(record); !st) return core::Fail(st.error());

  log_.Info("配置已保存，準備保存歷史",
            {F("device_uuid", device_uuid), F("config_id", record.ID), F("version", record.Version),
             F("user_id", req.UserID), F("tar_gz_size", static_cast<int64_t>(download->archive.size()))});
  // The new configuration is already in force at this point, so a failed history row is logged and
  // the update carries on.
  if (auto st = config_repo_->SaveConfigHistoryWithTarGz(record, req.UserID, "Manual update", download->archive); !st) {
    log_.Error("保存配置歷史失敗", {F("device_uuid", device_uuid), F("config_id", record.ID),
                                    F("version", record.Version), F("error", st.error())});
  } else {
    log_.Info("配置歷史保存成功",
              {F("device_uuid", device_uuid), F("config_id", record.ID), F("version", record.Version)});
  }

  // Reads the device again instead of reusing the copy from the start, so the status is set on the
  // current row.
  auto again = device_repo_->GetByUUID(device_uuid);
  if (!again) return core::Fail(again.error());
  again->Config.Status = std::string(models::kConfigPending);
  again->Config.ErrorReason.clear();
  if (auto st = device_repo_->Update(*again); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to update device config status"));
  }
  // The result lists templates only when the request set them, and a failed read gives an empty
  // list instead of failing an update that is already stored.
  if (req.TemplateUUIDs) {
    auto templates = config_repo_->GetConfigTemplates(record.ID);
    record.Templates = templates ? std::move(*templates) : std::vector<models::Template>{};
  }
  // Failure is only a warning, since a checksum for this state was stored above.
  if (auto st = recalculateChecksumForDevice(device_uuid); !st) {
    log_.Warn("無法重新計算 checksum", {F("device_uuid", device_uuid), F("error", st.error())});
  }
  return FromRecord(std::move(record));
}

// Passes the same document as context and as variables, and leaves the options unset so that the
// defaults of the call below apply.
Result<DeviceConfiguration> ConfigService::ApplyTemplate(std::string_view device_uuid, std::string_view template_uuid,
                                                         const orm::JSON& context) {
  ApplyTemplateRequest req;
  req.TemplateUUID = std::string(template_uuid);
  req.Context = context;
  req.Variables = context;
  return ApplyTemplateWithOptions(device_uuid, req);
}

// Tries the template on its own before linking it, so one that does not render never joins the
// device's templates. After the link is made the complete configuration is generated as a second
// test, and only then is the version raised.
Result<DeviceConfiguration> ConfigService::ApplyTemplateWithOptions(std::string_view device_uuid,
                                                                    const ApplyTemplateRequest& req) {
  // The check reads text, so the parsed context is encoded again. There is no custom configuration
  // in this request, hence the first argument.
  if (auto st = CheckSaveValues(
          std::nullopt, req.Context.has_value() ? std::optional(req.Context.Encode()) : std::nullopt, req.Variables);
      !st) {
    return core::Fail(st.error());
  }
  auto device = device_repo_->GetByUUID(device_uuid);
  if (!device) return core::Fail(core::Wrap(device.error(), "device not found"));
  auto tmpl = template_repo_->GetByID(req.TemplateUUID);
  if (!tmpl) return core::Fail(core::Wrap(tmpl.error(), "template not found"));
  repository::ConfigRecord record;
  bool existing = false;
  if (auto stored = config_repo_->GetByDeviceUUID(device_uuid)) {
    record = std::move(*stored);
    existing = true;
  } else {
    record.DeviceUUID = std::string(device_uuid);
    // A new record takes the template's backend, whereas a plain update falls back to the default
    // one.
    record.Backend = tmpl->Backend;
    record.Status = std::string(models::kConfigPending);
    record.Version = 1;
  }
  // These defaults apply only when the request has no options at all. Options that are given
  // replace them as a whole, and fields left unset there take the type's own defaults, not the
  // values written here.
  const ApplyTemplateOptions options =
      req.Options.value_or(ApplyTemplateOptions{.MergeWithExisting = true, .BackupCurrent = true});
  // A record that was never stored has nothing to back up. The backup keeps the documents but an
  // empty archive, and if it fails the template is not applied.
  if (options.BackupCurrent && existing && !record.ID.empty()) {
    if (auto st = config_repo_->SaveConfigHistoryWithTarGz(record, "", "Pre-template backup", ""); !st) {
      return core::Fail(core::Wrap(st.error(), "failed to backup current config"));
    }
  }
  // This one merged set serves three times: for the trial render, for the complete generation and
  // as the context that is stored.
  const json values = mergeTemplateContext(tmpl->DefaultValues.text(), req.Variables, req.Context, &*tmpl);
  if (auto rendered = renderer_->RenderTemplate(InputOf(*tmpl), values); !rendered) {
    return core::Fail(core::Wrap(rendered.error(), "template render failed"));
  }
  // The link below is made by device UUID, so a new record must be stored first. An existing one
  // has not changed yet and needs no write.
  if (!existing) {
    if (auto st = config_repo_->CreateOrUpdate(record); !st)
      return core::Fail(core::Wrap(st.error(), "failed to create config"));
  }
  if (auto st = config_repo_->AddTemplate(device_uuid, tmpl->UUID); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to associate template"));
  }
  // Runs after the link is made, so that the new template takes part. As in the update, only
  // success counts.
  auto generated = generateFinalConfiguration(device_uuid, orm::JSON(values), orm::JSON());
  if (!generated) return core::Fail(core::Wrap(generated.error(), "failed to generate complete configuration"));
  // Cleared in memory here and written by the save below, which comes before the archive is built,
  // so the archive reflects a record without the custom document.
  if (!options.PreserveCustom) {
    record.Config = std::string("{}");
    log_.Info("Cleared custom config (PreserveCustom=false)",
              {F("device_uuid", device_uuid), F("template_uuid", tmpl->UUID)});
  }
  record.Status = std::string(models::kConfigPending);
  record.Version += 1;
  // Anything but an object is replaced, because assigning by key to a JSON list or text throws.
  json context = values.is_object() ? values : json::object();
  // Replaces the entry of an earlier template, so the context describes just the latest one
  // applied. The version is the raised one, which is why this follows the increment.
  context["template_info"] = {{"id", tmpl->UUID},
                              {"name", tmpl->Name},
                              {"description", tmpl->Description},
                              {"type", tmpl->Type},
                              {"version", record.Version},
                              {"applied_at", core::FormatTime(core::Now(), core::kRFC3339Nano)}};
  record.Context = core::ToJson(context);
  if (auto st = config_repo_->CreateOrUpdate(record); !st) return core::Fail(st.error());

  auto download = BuildDownloadArchive(device_uuid, device->Name);
  if (!download) return core::Fail(core::Wrap(download.error(), "failed to calculate tar.gz checksum"));
  record.Checksum = download->checksum;
  if (auto st = config_repo_->Update(record); !st) return core::Fail(st.error());
  // Unlike in the plain update, a failed history row ends the call with an error, before the
  // device is marked pending.
  if (auto st =
          config_repo_->SaveConfigHistoryWithTarGz(record, "", "Applied template: " + tmpl->Name, download->archive);
      !st) {
    return core::Fail(st.error());
  }
  device->Config.Status = std::string(models::kConfigPending);
  device->Config.ErrorReason.clear();
  if (auto st = device_repo_->Update(*device); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to update device config status"));
  }
  if (auto st = recalculateChecksumForDevice(device_uuid); !st) {
    log_.Warn("無法重新計算 checksum", {F("device_uuid", device_uuid), F("error", st.error())});
  }
  return FromRecord(std::move(record));
}

// Checks the stored custom document and notes who applied it and when. It neither raises the
// version nor builds an archive, and the status stays pending, not applied.
Status ConfigService::ApplyConfiguration(std::string_view device_uuid, std::string_view user_id) {
  auto record = config_repo_->GetByDeviceUUID(device_uuid);
  if (!record) return core::Fail(record.error());
  // The failure is recorded on both the record and the device. The results of those writes are
  // ignored so that the caller receives the validation error and not a storage error.
  if (auto invalid = ValidateConfiguration(record->Config.text()); !invalid) {
    record->Status = std::string(models::kConfigError);
    record->ErrorMessage = invalid.error().What();
    (void)config_repo_->Update(*record);
    if (auto device = device_repo_->GetByUUID(device_uuid)) {
      device->Config.Status = std::string(models::kConfigError);
      device->Config.ErrorReason = invalid.error().What();
      (void)device_repo_->Update(*device);
    }
    return invalid;
  }
  record->Status = std::string(models::kConfigPending);
  record->LastApplied = core::Now();
  record->AppliedBy = std::string(user_id);
  // The row is taken from the record in memory, so it already carries the new time and user. If it
  // cannot be written, the record is left unchanged.
  if (auto st = config_repo_->SaveConfigHistoryWithTarGz(*record, user_id, "Applied configuration", ""); !st) return st;
  if (auto st = config_repo_->Update(*record); !st) return st;
  auto device = device_repo_->GetByUUID(device_uuid);
  if (!device) return core::Fail(device.error());
  device->Config.Status = std::string(models::kConfigPending);
  device->Config.ErrorReason.clear();
  return device_repo_->Update(*device);
}

// Works in two steps: parsing into the typed document catches wrong shapes, and the checks on the
// typed form then catch names that clash or do not resolve. Nothing is stored, so callers decide
// what a failure changes.
Status ConfigService::ValidateConfiguration(std::string_view document) {
  const auto size = static_cast<int64_t>(document.size());
  log_.Debug("開始配置驗證", {F("config_size", size), F("operation", "validate_config")});
  netjson::DeviceConfiguration typed;
  if (auto st = typed.UnmarshalJSON(document); !st) {
    log_.Warn("配置 JSON 格式錯誤", {F("config_size", size), F("error", st.error())});
    return core::Fail(core::Wrap(st.error(), "invalid NetJSON format"));
  }
  if (auto st = validateOpenWrtConfig(typed); !st) {
    log_.Warn("OpenWrt 配置驗證失敗", {F("config_size", size), F("validation_error", st.error())});
    return core::Fail(core::Wrap(st.error(), "OpenWrt validation failed"));
  }
  log_.Info("配置驗證成功", {F("config_size", size)});
  return core::Ok();
}

// Stops at the first problem, so the order of the loops decides which one is reported when there
// are several.
Status ConfigService::validateOpenWrtConfig(const netjson::DeviceConfiguration& config) {
  std::set<std::string> names;
  for (const netjson::Interface& i : config.interfaces) {
    // The set refuses a name it already holds. Two interfaces without a name also clash, as both
    // insert empty text.
    if (!names.insert(i.name).second) return core::Failf("duplicate interface name: {}", i.name);
    if (i.type == "wireless" && i.wireless) {
      if (i.wireless->radio.empty()) return core::Fail("wireless interface missing radio reference");
      // Only access points need an SSID here; other modes may leave it empty.
      if (i.wireless->ssid.empty() && i.wireless->mode == "access_point") {
        return core::Fail("access point missing SSID");
      }
    }
  }
  std::set<std::string> radios;
  for (const netjson::Radio& r : config.radios) {
    if (!radios.insert(r.name).second) return core::Failf("duplicate radio name: {}", r.name);
  }
  // Needs a second walk, because a reference can be judged only once every radio name has been
  // collected. It covers any interface with a wireless block, whatever its type, and passes over
  // an empty reference.
  for (const netjson::Interface& i : config.interfaces) {
    if (i.wireless && !i.wireless->radio.empty() && !radios.contains(i.wireless->radio)) {
      return core::Failf("wireless interface references unknown radio: {}", i.wireless->radio);
    }
  }
  return core::Ok();
}

// Brings back the configuration and context of an older version as a new one: returning from
// version 9 to version 4 gives version 10. Template links are not restored, so the archive
// combines the old documents with the templates linked now.
Result<DeviceConfiguration> ConfigService::RollbackConfiguration(std::string_view config_id, int version,
                                                                 std::string_view user_id) {
  auto record = config_repo_->GetByID(config_id);
  if (!record) return core::Fail(record.error());
  auto row = config_repo_->GetConfigHistoryByVersion(config_id, version);
  if (!row) return core::Fail(row.error());
  record->Config = row->Config;
  record->Context = row->Context;
  record->Status = std::string(models::kConfigPending);
  record->Version += 1;
  if (auto st = config_repo_->Update(*record); !st) return core::Fail(st.error());
  // The recorded checksum belongs to archives of an older state of the
  // templates: serve the checksum of what a download gives now.
  auto device = device_repo_->GetByUUID(record->DeviceUUID);
  if (!device) return core::Fail(device.error());
  auto download = BuildDownloadArchive(record->DeviceUUID, device->Name);
  if (!download) return core::Fail(core::Wrap(download.error(), "failed to calculate tar.gz checksum"));
  record->Checksum = download->checksum;
  if (auto st = config_repo_->Update(*record); !st) return core::Fail(st.error());
  device->Config.Status = std::string(models::kConfigPending);
  device->Config.ErrorReason.clear();
  if (auto st = device_repo_->Update(*device); !st) {
    return core::Fail(core::Wrap(st.error(), "failed to update device config status"));
  }
  // The rollback is already stored when this row is written, so a failure is logged and the result
  // still returned.
  if (auto st = config_repo_->SaveConfigHistoryWithTarGz(
          *record, user_id, fmt::format("Rollback to version {}", version), download->archive);
      !st) {
    log_.Error("保存配置歷史失敗", {F("device_uuid", record->DeviceUUID), F("config_id", record->ID),
                                    F("version", record->Version), F("error", st.error())});
  }
  return FromRecord(std::move(*record));
}

// Changes the order of the linked templates without raising the version here. The record was read
// before the change, so the history row carries the checksum from before the reordering and no
// archive.
Status ConfigService::UpdateTemplateOrder(std::string_view device_uuid, const std::map<std::string, int>& orders) {
  auto device = device_repo_->GetByUUID(device_uuid);
  if (!device) return core::Fail(device.error());
  auto record = config_repo_->GetByDeviceUUID(device_uuid);
  if (!record) return core::Fail(record.error());
  if (auto st = config_repo_->UpdateTemplateOrder(record->ID, orders); !st) return st;
  log_.Info("Template order updated, recalculating checksum", {F("device_uuid", device_uuid)});
  if (auto st = config_repo_->SaveConfigHistoryWithTarGz(*record, "", "Updated template order", ""); !st) return st;
  // An error here, although the update and template calls only warn: they have stored a fresh
  // checksum by this point, while nothing has yet stored one for the new order.
  if (auto st = recalculateChecksumForDevice(device_uuid); !st) {
    log_.Error("Failed to recalculate checksum after template order update",
               {F("device_uuid", device_uuid), F("error", st.error())});
    return core::Fail(core::Wrap(st.error(), "failed to recalculate checksum"));
  }
  return core::Ok();
}

// ---------------------------------------------------------------------------
// Simple preview and conflicts

json ConfigService::mergeContext(std::string_view default_values, const orm::JSON& context) {
  // Starts from the template's defaults and lays the context over them: defaults
  // {"vlan":1,"dns":"a"} with context {"vlan":20} give vlan 20 and dns "a". Defaults that do not
  // parse or are not an object count as none.
  json values = json::object();
  if (!Blank(default_values)) {
    auto parsed = netjson::ParseDocument(default_values);
    if (parsed && parsed->is_object()) values = *parsed;
  }
  if (context.has_value()) {
    for (const auto& [k, v] : context.get().items()) values[k] = v;
  }
  return values;
}

// Folds one rendered template into the result so far. Parsing goes into a separate document first,
// so text that fails leaves the base untouched.
Status ConfigService::mergeIntoBase(netjson::DeviceConfiguration& base, std::string_view rendered) {
  netjson::DeviceConfiguration add;
  if (auto st = add.UnmarshalJSON(rendered); !st) return st;
  if (add.general) {
    if (!base.general) {
      base.general = std::move(add.general);
    } else {
      // Later templates win, but only with text that is not empty: a hostname "ap-1" survives a
      // later template with an empty one, so a template cannot clear a field.
      if (!add.general->hostname.empty()) base.general->hostname = add.general->hostname;
      if (!add.general->timezone.empty()) base.general->timezone = add.general->timezone;
      if (!add.general->description.empty()) base.general->description = add.general->description;
    }
  }
  // Appended without matching by name: two templates with "lan" give two.
  AppendAll(base.interfaces, add.interfaces);
  AppendAll(base.routes, add.routes);
  AppendAll(base.radios, add.radios);
  if (add.firewall) {
    // The first firewall is taken whole; from later ones only the three lists are added.
    if (!base.firewall) {
      base.firewall = std::move(add.firewall);
    } else {
      AppendAll(base.firewall->zones, add.firewall->zones);
      AppendAll(base.firewall->rules, add.firewall->rules);
      AppendAll(base.firewall->forwards, add.firewall->forwards);
    }
  }
  return core::Ok();
}

// Folds the given templates in the order of the list, so later ones override earlier general
// settings. The device is loaded only to refuse an unknown UUID; its stored configuration and its
// linked templates play no part.
Result<std::string> ConfigService::PreviewConfiguration(std::string_view device_uuid,
                                                        const std::vector<std::string>& template_uuids,
                                                        const orm::JSON& context) {
  auto device = device_repo_->GetByUUID(device_uuid);
  if (!device) return core::Fail(device.error());
  netjson::DeviceConfiguration merged;
  for (const std::string& uuid : template_uuids) {
    auto tmpl = template_repo_->GetByID(uuid);
    // A template that cannot be found is left out, whereas one that fails to render ends the
    // preview.
    if (!tmpl) continue;
    const json values = mergeContext(tmpl->DefaultValues.text(), context);
    auto rendered = renderer_->RenderTemplate(InputOf(*tmpl), values);
    if (!rendered) return core::Fail(rendered.error());
    if (auto st = mergeIntoBase(merged, *rendered); !st) return core::Fail(st.error());
  }
  return merged.MarshalJSON();
}

// Hands the device's linked templates and their order to the merger, which settles clashes by
// "last_wins". The templates go in as stored; nothing is rendered here first.
Result<pkgtemplate::MergeResult> ConfigService::GetTemplateConflicts(std::string_view device_uuid) {
  auto record = config_repo_->GetByDeviceUUID(device_uuid);
  if (!record) return core::Fail(record.error());
  auto rows = config_repo_->GetTemplatesByConfigID(record->ID);
  if (!rows) return core::Fail(rows.error());
  std::vector<pkgtemplate::TemplateAssociation> links;
  links.reserve(rows->size());
  for (const repository::DeviceConfigTemplateRow& row : *rows) {
    pkgtemplate::TemplateAssociation a;
    a.template_uuid = row.TemplateUUID;
    a.order = row.Order;
    // A row without a loaded template still becomes a link, with just its UUID and order.
    if (row.Template) a.template_ = InputOf(*row.Template);
    links.push_back(std::move(a));
  }
  return pkgtemplate::NewTemplateMerger("last_wins").MergeTemplates(links);
}

// ---------------------------------------------------------------------------
// History

Result<std::string> ConfigService::ExtractUCIFromTarGz(std::string_view archive) {
  // History rows of applied configurations, order changes and backups are written with an empty
  // archive, so this case gets its own message instead of an error from the reader.
  if (archive.empty()) return core::Fail("empty tar.gz data");
  auto entries = archive::ReadTarGz(archive);
  if (!entries) return core::Fail(entries.error());
  std::string out;
  bool found = false;
  for (const archive::TarEntry& e : *entries) {
    // The prefix must match from the first character, so an entry named "./etc/config/network"
    // would be passed over.
    if (e.directory || !e.name.starts_with("etc/config/")) continue;
    // Puts a line break before each heading except the first. A file that already ends in one is
    // therefore followed by an empty line.
    if (!out.empty()) out += '\n';
    out += "# File: " + e.name + "\n" + e.content;
    found = true;
  }
  if (!found) return core::Fail("no UCI configuration found in tar.gz");
  return out;
}

}  // namespace qelvar::services
