// Template export and import: one JSON file of every live template with its
// variables, read back in "replace" or "incremental" mode inside one write
// transaction. Templates travel by name; the import refreshes no device.
#include <exception>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/services/templates/template_service.h"
#include "platform/core/json_writer.h"
#include "platform/core/uuid.h"
#include "platform/sql/sql.h"

namespace qelvar::services {

using json = nlohmann::json;

namespace {

void WriteExported(core::JsonWriter& w, const ExportedTemplate& t) {
  w.BeginObject();
  w.Key("name").String(t.Name);
  w.Key("description").String(t.Description);
  w.Key("type").String(t.Type);
  w.Key("backend").String(t.Backend);
  w.Key("config");
  if (t.Config.empty()) {
    w.Null();
  } else {
    w.Raw(t.Config);
  }
  if (!t.DefaultValues.empty()) w.Key("default_values").Raw(t.DefaultValues);
  w.Key("required").Bool(t.Required);
  w.Key("default").Bool(t.Default);
  w.Key("enabled").Bool(t.Enabled);
  if (!t.Tags.empty()) w.Key("tags").Raw(t.Tags);
  w.Key("notes").String(t.Notes);
  if (!t.Variables.empty()) {
    w.Key("variables").BeginArray();
    for (const auto& v : t.Variables) w.Raw(orm::ToJson(v));
    w.EndArray();
  }
  w.EndObject();
}

core::Result<models::TemplateVariable> DecodeVariable(const json& e) {
  if (!e.is_object()) return core::Fail("json: cannot unmarshal into models.TemplateVariable");
  models::TemplateVariable v;
  auto text = [&](const char* key, std::string& out) -> core::Status {
    auto it = e.find(key);
    if (it == e.end() || it->is_null()) return core::Ok();
    if (!it->is_string()) return core::Failf("json: cannot unmarshal into field {} of type string", key);
    out = it->get<std::string>();
    return core::Ok();
  };
  for (auto [key, field] : {std::pair<const char*, std::string*>{"name", &v.Name},
                            {"key", &v.Key},
                            {"type", &v.Type},
                            {"default", &v.Default},
                            {"description", &v.Description},
                            {"regex", &v.Regex}}) {
    if (auto st = text(key, *field); !st) return core::Unexpected(st.error());
  }
  if (auto it = e.find("required"); it != e.end() && !it->is_null()) {
    if (!it->is_boolean()) return core::Fail("json: cannot unmarshal into field required of type bool");
    v.Required = it->get<bool>();
  }
  if (auto it = e.find("choices"); it != e.end() && !it->is_null()) v.Choices = orm::RawJSON(it->dump());
  for (auto [key, field] :
       {std::pair<const char*, std::optional<double>*>{"min_value", &v.MinValue}, {"max_value", &v.MaxValue}}) {
    auto it = e.find(key);
    if (it == e.end() || it->is_null()) continue;
    if (!it->is_number()) return core::Failf("json: cannot unmarshal into field {} of type float64", key);
    *field = it->get<double>();
  }
  for (auto [key, field] :
       {std::pair<const char*, core::TimePoint*>{"created_at", &v.CreatedAt}, {"updated_at", &v.UpdatedAt}}) {
    auto it = e.find(key);
    if (it == e.end() || !it->is_string()) continue;
    if (auto t = core::ParseTime(core::kRFC3339Nano, it->get<std::string>())) *field = *t;
  }
  return v;
}

core::Result<ExportedTemplate> DecodeExported(const json& e) {
  if (!e.is_object()) return core::Fail("json: cannot unmarshal into ExportedTemplate");
  ExportedTemplate t;
  for (auto [key, field] : {std::pair<const char*, std::string*>{"name", &t.Name},
                            {"description", &t.Description},
                            {"type", &t.Type},
                            {"backend", &t.Backend},
                            {"notes", &t.Notes}}) {
    auto it = e.find(key);
    if (it == e.end() || it->is_null()) continue;
    if (!it->is_string()) return core::Failf("json: cannot unmarshal into field {} of type string", key);
    *field = it->get<std::string>();
  }
  for (auto [key, field] : {std::pair<const char*, std::string*>{"config", &t.Config},
                            {"default_values", &t.DefaultValues},
                            {"tags", &t.Tags}}) {
    auto it = e.find(key);
    if (it != e.end() && !it->is_null()) *field = it->dump();
  }
  for (auto [key, field] :
       {std::pair<const char*, bool*>{"required", &t.Required}, {"default", &t.Default}, {"enabled", &t.Enabled}}) {
    auto it = e.find(key);
    if (it == e.end() || it->is_null()) continue;
    if (!it->is_boolean()) return core::Failf("json: cannot unmarshal into field {} of type bool", key);
    *field = it->get<bool>();
  }
  if (auto it = e.find("variables"); it != e.end() && !it->is_null()) {
    if (!it->is_array()) return core::Fail("json: cannot unmarshal into field variables");
    for (const auto& v : *it) {
      auto var = DecodeVariable(v);
      if (!var) return core::Unexpected(var.error());
      t.Variables.push_back(std::move(*var));
    }
  }
  return t;
}

}  // namespace

std::string TemplateExportData::ToJson() const {
  std::string out;
  core::JsonWriter w(out);
  w.BeginObject();
  w.Key("version").String("1.0");
  w.Key("exported_at").String(core::FormatTime(ExportedAt, core::kRFC3339Nano));
  w.Key("templates").BeginArray();
  for (const auto& t : Templates) WriteExported(w, t);
  w.EndArray();
  w.EndObject();
  return out;
}

std::string ImportResult::ToJson() const {
  std::string text;
  core::JsonWriter w(text);
  w.BeginObject();
  w.Key("imported").Int(Imported);
  w.Key("skipped").Int(Skipped);
  w.Key("errors").Int(Errors);
  if (!Details.empty()) w.Key("details").Value(json(Details));
  w.EndObject();
  return text;
}

core::Result<const json*> ReadImportBody(const json& body, std::string_view list_key, std::string& mode) {
  if (!body.is_object()) return core::Fail("request body is not a JSON object");
  auto m = body.find("mode");
  if (m == body.end() || !m->is_string() || (*m != "replace" && *m != "incremental")) {
    return core::Fail("mode must be \"replace\" or \"incremental\"");
  }
  mode = m->get<std::string>();
  auto list = body.find(list_key);
  if (list == body.end() || !list->is_array()) return core::Failf("{} must be a list", list_key);
  return &*list;
}

core::Status DecodeImportTemplatesRequest(const json& body, std::string& mode,
                                          std::vector<ExportedTemplate>& templates) {
  auto list = ReadImportBody(body, "templates", mode);
  if (!list) return core::Unexpected(list.error());
  // A malformed entry still counts as one, so that the import reports it.
  for (const auto& e : **list) {
    auto t = DecodeExported(e);
    if (!t) {
      ExportedTemplate broken;
      broken.Name = e.is_object() && e.contains("name") && e["name"].is_string() ? e["name"].get<std::string>() : "";
      broken.Config = "\x01" + t.error().What();  // marks the fault; never valid JSON
      templates.push_back(std::move(broken));
      continue;
    }
    templates.push_back(std::move(*t));
  }
  return core::Ok();
}

core::Result<int> TemplateService::InUseCount(std::string_view uuid) {
  if (!config_repo_) return 0;
  // Counted by the database: the records themselves (a device row each) are
  // not needed, and the import asks this under the writer lock.
  auto count = config_repo_->CountConfigsByTemplateUUID(uuid);
  if (!count) return core::Unexpected(count.error());
  return static_cast<int>(*count);
}

core::Result<TemplateExportData> TemplateService::ExportTemplates() {
  log_.Info("開始導出所有模板");
  auto all = repo_->GetAll();
  if (!all) {
    log_.Error("獲取模板列表失敗", {{"error", all.error()}});
    return core::Unexpected(core::Wrap(all.error(), "failed to get templates"));
  }
  TemplateExportData out;
  out.ExportedAt = core::Now();
  for (const auto& t : *all) {
    ExportedTemplate e;
    e.Name = t.Name;
    e.Description = t.Description;
    e.Type = t.Type;
    e.Backend = t.Backend;
    e.Config = t.Config.text();
    e.DefaultValues = t.DefaultValues.text() == "null" ? std::string() : t.DefaultValues.text();
    e.Required = t.Required;
    e.Default = t.Default;
    e.Enabled = t.Enabled;
    e.Tags = t.Tags.text() == "null" ? std::string() : t.Tags.text();
    e.Notes = t.Notes;
    if (auto vars = repo_->GetTemplateVariables(t.UUID); vars) {
      e.Variables = std::move(*vars);
    } else {
      log_.Warn("獲取模板變數失敗", {{"template_uuid", t.UUID}, {"error", vars.error()}});
    }
    out.Templates.push_back(std::move(e));
  }
  log_.Info("模板導出完成", {{"template_count", static_cast<int64_t>(out.Templates.size())}});
  return out;
}

// One template import under way: its entries, what it read of the stored
// templates, its transaction, and what it holds until the commit.
struct TemplateService::ImportRun {
  using NewRow = repository::TemplateRepository::NewTemplateRow;

  ImportRun(std::string_view mode, const std::vector<ExportedTemplate>& templates, std::string_view user_id)
      : mode(mode),
        templates(templates),
        user_id(user_id),
        entry_lines(templates.size()),
        entry_details(templates.size()) {}

  // SQLite may give up the whole transaction on some failures; then nothing
  // the import wrote stands and it must not report success.
  bool gone() const { return tx->RolledBack(); }

  std::string_view mode;
  const std::vector<ExportedTemplate>& templates;
  std::string_view user_id;
  ImportResult result;
  std::vector<core::Status> checks;       // each entry's configuration
  std::unordered_set<std::string> names;  // every name the file carries
  std::vector<std::string> uuids;         // each entry's, should it become a new template

  // What every decision rests on (ReadStoredTemplates).
  std::vector<models::Template> all;
  std::unordered_map<std::string, int> used_by;  // replace: devices per stored template
  std::unordered_set<std::string> live_names;    // incremental: the names stored

  std::unique_ptr<orm::TxHandle> tx;
  // Replace: the stored templates by name, less those the clearing pass deleted.
  std::unordered_map<std::string, models::Template> existing;

  // Every line of the writes is held and written after the commit, in the
  // order of the events: the clearing pass's, then each entry's. An import
  // that fails writes none of them (its error is logged by the caller).
  // Details are kept per entry too, since new templates are stored in
  // batches after later entries may already have been decided.
  logger::HeldLines clearing_lines;
  std::vector<logger::HeldLines> entry_lines;
  std::vector<std::vector<std::string>> entry_details;

  // New templates not stored yet, with the entry each came from.
  std::vector<NewRow> batch;
  std::vector<size_t> batch_entries;
  std::unordered_set<std::string> batch_names;
};

namespace {

// Each configuration is checked before the transaction, which holds the
// writer lock and should hold it only for the reads and writes. An entry the
// request could not decode carries its fault instead (DecodeImportTemplatesRequest).
std::vector<core::Status> CheckConfigs(const std::vector<ExportedTemplate>& templates) {
  std::vector<core::Status> checks;
  checks.reserve(templates.size());
  for (const auto& t : templates) {
    checks.push_back(t.Config.starts_with('\x01') ? core::Fail(t.Config.substr(1))
                                                  : TemplateService::validateTemplateConfig(t.Config));
  }
  return checks;
}

std::unordered_set<std::string> NamesOf(const std::vector<ExportedTemplate>& templates) {
  std::unordered_set<std::string> names;
  for (const auto& t : templates) names.insert(t.Name);
  return names;
}

// A new template's UUID is drawn before the lock, for every entry that may
// become one.
core::Status DrawUUIDs(std::vector<std::string>& uuids, size_t count) {
  uuids.resize(count);
  for (auto& uuid : uuids) {
    if (auto made = core::AssignUUID(uuid); !made) return core::Fail(made.error());
  }
  return core::Ok();
}

// The columns an entry sets on a stored template and on a new one alike.
void TakeEntryColumns(models::Template& t, const ExportedTemplate& entry) {
  t.Description = entry.Description;
  t.Type = entry.Type;
  t.Config = orm::RawJSON(entry.Config);
  t.DefaultValues = orm::RawJSON(entry.DefaultValues);
  t.Required = entry.Required;
  t.Default = entry.Default;
  t.Enabled = entry.Enabled;
  t.Tags = orm::RawJSON(entry.Tags);
  t.Notes = entry.Notes;
}

void AppendEntryDetails(ImportResult& result, std::vector<std::vector<std::string>>& entry_details) {
  for (auto& details : entry_details) {
    for (auto& d : details) result.Details.push_back(std::move(d));
  }
}

}  // namespace

core::Result<ImportResult> TemplateService::ImportTemplates(std::string_view mode,
                                                            const std::vector<ExportedTemplate>& templates,
                                                            std::string_view user_id) {
  log_.Info("開始導入模板",
            {{"mode", mode}, {"template_count", static_cast<int64_t>(templates.size())}, {"user_id", user_id}});
  ImportRun run(mode, templates, user_id);
  run.checks = CheckConfigs(templates);
  run.names = NamesOf(templates);
  if (auto st = DrawUUIDs(run.uuids, templates.size()); !st) return core::Unexpected(st.error());

  const uint64_t epoch = sql::WatchedWriteEpoch();
  if (auto st = ReadStoredTemplates(run, nullptr); !st) return core::Unexpected(st.error());

  auto begun = repo_->BeginTransaction();
  if (!begun) return core::Unexpected(core::Wrap(begun.error(), "failed to begin import transaction"));
  run.tx = std::move(*begun);
  const auto fail = [&](core::Error err) -> core::Result<ImportResult> {
    (void)run.tx->Rollback();
    return core::Unexpected(std::move(err));
  };
  // A watched write ended between the reads and the transaction: read again.
  if (sql::WatchedWriteEpoch() != epoch) {
    const auto earlier = std::move(run.used_by);
    if (auto st = ReadStoredTemplates(run, &earlier); !st) return fail(st.error());
  }

  try {
    if (mode == "replace") {
      if (auto st = DeleteUnlistedTemplates(run); !st) return fail(st.error());
    }
    for (size_t index = 0; index < templates.size(); ++index) {
      if (auto st = ImportEntry(run, index); !st) return fail(st.error());
    }
    if (auto st = StoreNewBatch(run); !st) return fail(st.error());
  } catch (...) {
    (void)run.tx->Rollback();
    throw;
  }

  AppendEntryDetails(run.result, run.entry_details);
  if (auto st = run.tx->Commit(); !st) {
    return core::Unexpected(core::Wrap(st.error(), "failed to commit import transaction"));
  }
  logger::WriteHeld(run.clearing_lines);
  for (const auto& lines : run.entry_lines) logger::WriteHeld(lines);
  log_.Audit("模板導入完成", {{"mode", mode},
                              {"imported", run.result.Imported},
                              {"skipped", run.result.Skipped},
                              {"errors", run.result.Errors},
                              {"user_id", user_id}});
  return std::move(run.result);
}

// The reads, before the transaction: the writer lock is then held only for
// the writes. Usage is counted per stored template, once. Every write that
// could change what they found moves the watched-write epoch; if one ended
// before the transaction began, they are read again inside it. That second
// read is given the first one's counts (`earlier`): a template whose use has
// neither begun nor ended since keeps its count, since counting a template
// that thousands of devices hold is the dear part and the writer lock is held
// meanwhile. Every decision rests on the second read.
core::Status TemplateService::ReadStoredTemplates(ImportRun& run, const std::unordered_map<std::string, int>* earlier) {
  run.all.clear();
  run.used_by.clear();
  run.live_names.clear();
  if (run.mode == "replace") {
    auto got = repo_->GetAll();
    if (!got) return core::Fail(core::Wrap(got.error(), "failed to get existing templates"));
    run.all = std::move(*got);
    for (const auto& t : run.all) {
      if (run.used_by.contains(t.UUID)) continue;
      auto used = StoredUsage(t.UUID, earlier);
      if (!used) return core::Fail(used.error());
      run.used_by[t.UUID] = *used;
    }
  } else if (auto got = repo_->GetAll(); got) {
    // A failed read finds no template, as a failed lookup by name did.
    for (const auto& t : *got) run.live_names.insert(t.Name);
  }
  return core::Ok();
}

core::Result<int> TemplateService::StoredUsage(const std::string& uuid,
                                               const std::unordered_map<std::string, int>* earlier) {
  if (earlier != nullptr && config_repo_) {
    if (auto known = earlier->find(uuid); known != earlier->end()) {
      auto in_use = config_repo_->HasConfigsByTemplateUUID(uuid);
      if (!in_use) return core::Fail(core::Wrap(in_use.error(), "failed to check template usage"));
      if (*in_use == (known->second > 0)) return known->second;
    }
  }
  auto used = InUseCount(uuid);
  if (!used) return core::Fail(core::Wrap(used.error(), "failed to check template usage"));
  return *used;
}

core::Status TemplateService::DeleteUnlistedTemplates(ImportRun& run) {
  logger::HoldLines hold(&run.clearing_lines);
  for (const auto& t : run.all) run.existing.emplace(t.Name, t);
  int deleted = 0, kept = 0;
  for (const auto& t : run.all) {
    if (run.names.contains(t.Name)) continue;
    const int used = run.used_by.at(t.UUID);
    if (used > 0) {
      ++kept;
      run.result.Details.push_back(
          fmt::format("Template '{}' is in use by {} device(s) and not in import list, kept", t.Name, used));
      log_.Info("保留使用中且不在導入列表中的模板", {{"template_name", t.Name}, {"device_count", used}});
      continue;
    }
    if (auto st = repo_->DeleteTemplateTx(run.tx->db(), t.UUID); !st) {
      log_.Warn("刪除模板失敗", {{"template_uuid", t.UUID}, {"template_name", t.Name}, {"error", st.error()}});
      if (run.gone()) return core::Fail(core::Wrap(st.error(), "import transaction was rolled back"));
      continue;
    }
    ++deleted;
    run.existing.erase(t.Name);
  }
  if (deleted > 0)
    log_.Info("已刪除未使用且不在導入列表中的模板", {{"deleted_count", deleted}, {"skipped_count", kept}});
  if (kept > 0) run.result.Details.push_back(fmt::format("Note: {} template(s) were in use and kept", kept));
  return core::Ok();
}

core::Status TemplateService::ImportEntry(ImportRun& run, size_t index) {
  const std::string& name = run.templates[index].Name;
  // An entry named like one still in the batch learns that one's outcome first.
  if (run.batch_names.contains(name)) {
    if (auto st = StoreNewBatch(run); !st) return st;
  }
  logger::HoldLines hold(&run.entry_lines[index]);
  if (run.mode == "incremental") {
    if (run.live_names.contains(name)) {
      ++run.result.Skipped;
      run.entry_details[index].push_back("Skipped existing template: " + name);
      log_.Debug("跳過已存在的模板", {{"name", name}});
      return core::Ok();
    }
  } else if (auto it = run.existing.find(name); it != run.existing.end()) {
    return UpdateStoredTemplate(run, index, it->second);
  }
  QueueNewTemplate(run, index);
  return core::Ok();
}

core::Status TemplateService::UpdateStoredTemplate(ImportRun& run, size_t index, const models::Template& stored) {
  const ExportedTemplate& entry = run.templates[index];
  const std::string& name = entry.Name;
  std::vector<std::string>& details = run.entry_details[index];
  const int used = run.used_by.at(stored.UUID);
  if (used > 0) {
    ++run.result.Skipped;
    details.push_back(fmt::format("Skipped template '{}' (in use by {} device(s))", name, used));
    log_.Info("跳過使用中的模板", {{"name", name}, {"device_count", used}});
    return core::Ok();
  }
  // The writes keep their order: the batch goes first.
  if (auto st = StoreNewBatch(run); !st) return st;
  models::Template t = stored;
  TakeEntryColumns(t, entry);
  t.Backend = entry.Backend;
  t.ModifiedBy = run.user_id;
  if (auto st = repo_->UpdateTx(run.tx->db(), t); !st) {
    if (run.gone()) return core::Fail(core::Wrap(st.error(), "import transaction was rolled back"));
    ++run.result.Errors;
    details.push_back(fmt::format("Failed to update template '{}': {}", name, st.error().What()));
    log_.Error("更新模板失敗", {{"name", name}, {"error", st.error()}});
    return core::Ok();
  }
  ++run.result.Imported;
  details.push_back("Updated template: " + name);
  log_.Info("更新模板", {{"name", name}, {"uuid", t.UUID}});
  return core::Ok();
}

void TemplateService::QueueNewTemplate(ImportRun& run, size_t index) {
  const ExportedTemplate& entry = run.templates[index];
  const std::string& name = entry.Name;
  if (const core::Status& check = run.checks[index]; !check) {
    ++run.result.Errors;
    run.entry_details[index].push_back(fmt::format("Failed to import template '{}': {}", name, check.error().What()));
    log_.Warn("模板配置驗證失敗", {{"name", name}, {"error", check.error()}});
    return;
  }
  ImportRun::NewRow& row = run.batch.emplace_back();
  models::Template& t = row.tmpl;
  t.UUID = run.uuids[index];
  t.Name = name;
  TakeEntryColumns(t, entry);
  t.Backend = entry.Backend.empty() ? "netjsonconfig.OpenWrt" : entry.Backend;
  t.CreatedBy = run.user_id;
  t.ModifiedBy = run.user_id;
  t.Version = 1;
  for (const auto& v : entry.Variables) {
    models::TemplateVariable& var = row.variables.emplace_back(v);
    var.ID = 0;
  }
  run.batch_entries.push_back(index);
  run.batch_names.insert(name);
}

core::Status TemplateService::StoreNewBatch(ImportRun& run) {
  if (run.batch.empty()) return core::Ok();
  if (auto st = repo_->CreateAllTx(run.tx->db(), run.batch); !st) return st;
  for (size_t r = 0; r < run.batch.size(); ++r) {
    if (auto st = TellCreated(run, run.batch[r], run.batch_entries[r]); !st) return st;
  }
  run.batch.clear();
  run.batch_entries.clear();
  run.batch_names.clear();
  return core::Ok();
}

core::Status TemplateService::TellCreated(ImportRun& run, repository::TemplateRepository::NewTemplateRow& row,
                                          size_t index) {
  const std::string& name = run.templates[index].Name;
  logger::HeldLines& lines = run.entry_lines[index];
  lines.insert(lines.end(), std::make_move_iterator(row.created_lines.begin()),
               std::make_move_iterator(row.created_lines.end()));
  logger::HoldLines hold(&lines);
  if (!row.created) {
    if (run.gone()) return core::Fail(core::Wrap(row.created.error(), "import transaction was rolled back"));
    ++run.result.Errors;
    run.entry_details[index].push_back(
        fmt::format("Failed to create template '{}': {}", name, row.created.error().What()));
    log_.Error("創建模板失敗", {{"name", name}, {"error", row.created.error()}});
    return core::Ok();
  }
  run.live_names.insert(name);  // a later entry of the same name finds this one
  for (size_t j = 0; j < row.variables.size(); ++j) {
    lines.insert(lines.end(), std::make_move_iterator(row.variable_lines[j].begin()),
                 std::make_move_iterator(row.variable_lines[j].end()));
    if (const core::Status& st = row.variable_created[j]; !st) {
      log_.Warn("創建模板變數失敗", {{"template_uuid", row.tmpl.UUID},
                                     {"variable_name", run.templates[index].Variables[j].Name},
                                     {"error", st.error()}});
      if (run.gone()) return core::Fail(core::Wrap(st.error(), "import transaction was rolled back"));
    }
  }
  ++run.result.Imported;
  run.entry_details[index].push_back("Successfully imported template: " + name);
  log_.Info("成功導入模板", {{"name", name}, {"uuid", row.tmpl.UUID}});
  return core::Ok();
}

}  // namespace qelvar::services
