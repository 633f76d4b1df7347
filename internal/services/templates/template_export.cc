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
  for (auto [key, field] : {std::pair<const char*, std::optional<double>*>{"min_value", &v.MinValue},
                            {"max_value", &v.MaxValue}}) {
    auto it = e.find(key);
    if (it == e.end() || it->is_null()) continue;
    if (!it->is_number()) return core::Failf("json: cannot unmarshal into field {} of type float64", key);
    *field = it->get<double>();
  }
  for (auto [key, field] : {std::pair<const char*, core::TimePoint*>{"created_at", &v.CreatedAt},
                            {"updated_at", &v.UpdatedAt}}) {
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

core::Result<ImportResult> TemplateService::ImportTemplates(std::string_view mode,
                                                            const std::vector<ExportedTemplate>& templates,
                                                            std::string_view user_id) {
  log_.Info("開始導入模板", {{"mode", mode},
                             {"template_count", static_cast<int64_t>(templates.size())},
                             {"user_id", user_id}});
  ImportResult result;
  // Each configuration is checked before the transaction, which holds the
  // writer lock and should hold it only for the reads and writes.
  std::vector<core::Status> checks;
  checks.reserve(templates.size());
  for (const auto& t : templates) {
    checks.push_back(t.Config.starts_with('\x01') ? core::Fail(t.Config.substr(1)) : validateTemplateConfig(t.Config));
  }
  std::unordered_set<std::string> names;
  for (const auto& t : templates) names.insert(t.Name);

  // The reads, before the transaction: the writer lock is then held only for
  // the writes. Usage is counted per stored template, once. Every write that
  // could change what they found moves the watched-write epoch; if one ended
  // before the transaction began, they are read again inside it. That second
  // read is given the first one's counts (`earlier`): a template whose use
  // has neither begun nor ended since keeps its count, since counting a
  // template that thousands of devices hold is the dear part and the writer
  // lock is held meanwhile. Every decision rests on the second read.
  std::vector<models::Template> all;
  std::unordered_map<std::string, int> used_by;
  std::unordered_set<std::string> live_names;
  const auto read_stored = [&](const std::unordered_map<std::string, int>* earlier) -> core::Status {
    all.clear();
    used_by.clear();
    live_names.clear();
    if (mode == "replace") {
      const auto earlier_end = earlier != nullptr ? earlier->end() : std::unordered_map<std::string, int>::const_iterator();
      auto got = repo_->GetAll();
      if (!got) return core::Fail(core::Wrap(got.error(), "failed to get existing templates"));
      all = std::move(*got);
      for (const auto& t : all) {
        if (used_by.contains(t.UUID)) continue;
        const auto known = earlier != nullptr ? earlier->find(t.UUID) : earlier_end;
        if (config_repo_ && known != earlier_end) {
          auto in_use = config_repo_->HasConfigsByTemplateUUID(t.UUID);
          if (!in_use) return core::Fail(core::Wrap(in_use.error(), "failed to check template usage"));
          if (*in_use == (known->second > 0)) {
            used_by[t.UUID] = known->second;
            continue;
          }
        }
        auto used = InUseCount(t.UUID);
        if (!used) return core::Fail(core::Wrap(used.error(), "failed to check template usage"));
        used_by[t.UUID] = *used;
      }
    } else if (auto got = repo_->GetAll(); got) {
      // A failed read finds no template, as a failed lookup by name did.
      for (const auto& t : *got) live_names.insert(t.Name);
    }
    return core::Ok();
  };
  // A new template's UUID is drawn before the lock, for every entry that may
  // become one.
  std::vector<std::string> uuids(templates.size());
  for (auto& uuid : uuids) {
    if (auto made = core::AssignUUID(uuid); !made) return core::Fail(made.error());
  }

  const uint64_t epoch = sql::WatchedWriteEpoch();
  if (auto st = read_stored(nullptr); !st) return core::Unexpected(st.error());

  auto begun = repo_->BeginTransaction();
  if (!begun) return core::Unexpected(core::Wrap(begun.error(), "failed to begin import transaction"));
  std::unique_ptr<orm::TxHandle> tx = std::move(*begun);
  orm::DB& db = tx->db();
  const auto fail = [&](core::Error err) -> core::Result<ImportResult> {
    (void)tx->Rollback();
    return core::Unexpected(std::move(err));
  };
  // SQLite may give up the whole transaction on some failures; then nothing
  // the import wrote stands and it must not report success.
  const auto gone = [&]() { return tx->RolledBack(); };
  if (sql::WatchedWriteEpoch() != epoch) {
    const auto earlier = std::move(used_by);
    if (auto st = read_stored(&earlier); !st) return fail(st.error());
  }

  // Every line from here to the commit is held and written after it, in the
  // order of the events: the clearing pass's, then each entry's. An import
  // that fails writes none of them (its error is logged by the caller).
  // Details are kept per entry too, since new templates are stored in
  // batches (flush_new) after later entries may already have been decided.
  logger::HeldLines clearing_lines;
  std::vector<logger::HeldLines> entry_lines(templates.size());
  std::vector<std::vector<std::string>> entry_details(templates.size());
  using NewRow = repository::TemplateRepository::NewTemplateRow;
  std::vector<NewRow> batch;
  std::vector<size_t> batch_entries;
  std::unordered_set<std::string> batch_names;
  // Stores the batch and tells each of its entries' outcomes in its own slot.
  const auto flush_new = [&]() -> core::Status {
    if (batch.empty()) return core::Ok();
    if (auto st = repo_->CreateAllTx(db, batch); !st) return st;
    for (size_t r = 0; r < batch.size(); ++r) {
      NewRow& row = batch[r];
      const size_t index = batch_entries[r];
      const std::string& name = templates[index].Name;
      logger::HeldLines& lines = entry_lines[index];
      lines.insert(lines.end(), std::make_move_iterator(row.created_lines.begin()),
                   std::make_move_iterator(row.created_lines.end()));
      logger::HoldLines hold(&lines);
      if (!row.created) {
        if (gone()) return core::Fail(core::Wrap(row.created.error(), "import transaction was rolled back"));
        ++result.Errors;
        entry_details[index].push_back(
            fmt::format("Failed to create template '{}': {}", name, row.created.error().What()));
        log_.Error("創建模板失敗", {{"name", name}, {"error", row.created.error()}});
        continue;
      }
      live_names.insert(name);  // a later entry of the same name finds this one
      for (size_t j = 0; j < row.variables.size(); ++j) {
        lines.insert(lines.end(), std::make_move_iterator(row.variable_lines[j].begin()),
                     std::make_move_iterator(row.variable_lines[j].end()));
        if (const core::Status& st = row.variable_created[j]; !st) {
          log_.Warn("創建模板變數失敗", {{"template_uuid", row.tmpl.UUID},
                                         {"variable_name", templates[index].Variables[j].Name},
                                         {"error", st.error()}});
          if (gone()) return core::Fail(core::Wrap(st.error(), "import transaction was rolled back"));
        }
      }
      ++result.Imported;
      entry_details[index].push_back("Successfully imported template: " + name);
      log_.Info("成功導入模板", {{"name", name}, {"uuid", row.tmpl.UUID}});
    }
    batch.clear();
    batch_entries.clear();
    batch_names.clear();
    return core::Ok();
  };

  try {
    std::unordered_map<std::string, models::Template> existing;
    if (mode == "replace") {
      logger::HoldLines hold(&clearing_lines);
      for (const auto& t : all) existing.emplace(t.Name, t);
      int deleted = 0, kept = 0;
      for (const auto& t : all) {
        if (names.contains(t.Name)) continue;
        const int used = used_by.at(t.UUID);
        if (used > 0) {
          ++kept;
          result.Details.push_back(
              fmt::format("Template '{}' is in use by {} device(s) and not in import list, kept", t.Name, used));
          log_.Info("保留使用中且不在導入列表中的模板", {{"template_name", t.Name}, {"device_count", used}});
          continue;
        }
        if (auto st = repo_->DeleteTemplateTx(db, t.UUID); !st) {
          log_.Warn("刪除模板失敗", {{"template_uuid", t.UUID}, {"template_name", t.Name}, {"error", st.error()}});
          if (gone()) return fail(core::Wrap(st.error(), "import transaction was rolled back"));
          continue;
        }
        ++deleted;
        existing.erase(t.Name);
      }
      if (deleted > 0) log_.Info("已刪除未使用且不在導入列表中的模板", {{"deleted_count", deleted}, {"skipped_count", kept}});
      if (kept > 0) result.Details.push_back(fmt::format("Note: {} template(s) were in use and kept", kept));
    }

    for (size_t index = 0; index < templates.size(); ++index) {
      const ExportedTemplate& entry = templates[index];
      const std::string& name = entry.Name;
      // An entry named like one still in the batch learns that one's outcome first.
      if (batch_names.contains(name)) {
        if (auto st = flush_new(); !st) return fail(st.error());
      }
      logger::HoldLines hold(&entry_lines[index]);
      std::vector<std::string>& details = entry_details[index];
      if (mode == "incremental") {
        if (live_names.contains(name)) {
          ++result.Skipped;
          details.push_back("Skipped existing template: " + name);
          log_.Debug("跳過已存在的模板", {{"name", name}});
          continue;
        }
      } else if (auto it = existing.find(name); it != existing.end()) {
        const int used = used_by.at(it->second.UUID);
        if (used > 0) {
          ++result.Skipped;
          details.push_back(fmt::format("Skipped template '{}' (in use by {} device(s))", name, used));
          log_.Info("跳過使用中的模板", {{"name", name}, {"device_count", used}});
          continue;
        }
        // The writes keep their order: the batch goes first.
        if (auto st = flush_new(); !st) return fail(st.error());
        models::Template t = it->second;
        t.Description = entry.Description;
        t.Type = entry.Type;
        t.Backend = entry.Backend;
        t.Config = orm::RawJSON(entry.Config);
        t.DefaultValues = orm::RawJSON(entry.DefaultValues);
        t.Required = entry.Required;
        t.Default = entry.Default;
        t.Enabled = entry.Enabled;
        t.Tags = orm::RawJSON(entry.Tags);
        t.Notes = entry.Notes;
        t.ModifiedBy = user_id;
        if (auto st = repo_->UpdateTx(db, t); !st) {
          if (gone()) return fail(core::Wrap(st.error(), "import transaction was rolled back"));
          ++result.Errors;
          details.push_back(fmt::format("Failed to update template '{}': {}", name, st.error().What()));
          log_.Error("更新模板失敗", {{"name", name}, {"error", st.error()}});
          continue;
        }
        ++result.Imported;
        details.push_back("Updated template: " + name);
        log_.Info("更新模板", {{"name", name}, {"uuid", t.UUID}});
        continue;
      }

      const core::Status& check = checks[index];
      if (!check) {
        ++result.Errors;
        details.push_back(fmt::format("Failed to import template '{}': {}", name, check.error().What()));
        log_.Warn("模板配置驗證失敗", {{"name", name}, {"error", check.error()}});
        continue;
      }
      NewRow& row = batch.emplace_back();
      models::Template& t = row.tmpl;
      t.UUID = uuids[index];
      t.Name = name;
      t.Description = entry.Description;
      t.Type = entry.Type;
      t.Backend = entry.Backend.empty() ? "netjsonconfig.OpenWrt" : entry.Backend;
      t.Config = orm::RawJSON(entry.Config);
      t.DefaultValues = orm::RawJSON(entry.DefaultValues);
      t.Required = entry.Required;
      t.Default = entry.Default;
      t.Enabled = entry.Enabled;
      t.Tags = orm::RawJSON(entry.Tags);
      t.Notes = entry.Notes;
      t.CreatedBy = user_id;
      t.ModifiedBy = user_id;
      t.Version = 1;
      for (const auto& v : entry.Variables) {
        models::TemplateVariable& var = row.variables.emplace_back(v);
        var.ID = 0;
      }
      batch_entries.push_back(index);
      batch_names.insert(name);
    }
    if (auto st = flush_new(); !st) return fail(st.error());
  } catch (...) {
    (void)tx->Rollback();
    throw;
  }

  for (auto& details : entry_details) {
    for (auto& d : details) result.Details.push_back(std::move(d));
  }
  if (auto st = tx->Commit(); !st) {
    return core::Unexpected(core::Wrap(st.error(), "failed to commit import transaction"));
  }
  logger::WriteHeld(clearing_lines);
  for (const auto& lines : entry_lines) logger::WriteHeld(lines);
  log_.Audit("模板導入完成", {{"mode", mode},
                              {"imported", result.Imported},
                              {"skipped", result.Skipped},
                              {"errors", result.Errors},
                              {"user_id", user_id}});
  return result;
}

}  // namespace qelvar::services
