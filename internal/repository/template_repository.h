// TemplateRepository: the configuration templates ("templates"), their
// variables ("template_variables"), the full-text tag index
// "templates_tags_fts", and the lookups the configuration service selects
// templates and template users with.
//
// Storage paths as in device_repository.h. Every read returns live templates
// only (no deletion time); lookups by flag or tag also only enabled ones.
// Reads by key report a missing template as kRecordNotFound on the mapper path
// and as sql::kNoRows on the hand-written path; callers treat any error as
// "no such template". No state, no lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/template.h"
#include "internal/repository/device_repository.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/orm/orm.h"

namespace qelvar::repository {

class TemplateRepository {
 public:
  TemplateRepository(orm::DB db, RepositoryOptions options);

  bool Packaged() const;

  // ---- single templates and the list

  // Inserts; an empty UUID gets a new one (set in place). Hand-written: an
  // empty validation status becomes "valid", zero times now, a config that is
  // not JSON is refused before anything is written, and the tag-index row is
  // written too (its failure only logged). Mapper: the record's hooks run.
  Status Create(models::Template& tmpl);
  // With its variables.
  Result<models::Template> GetByID(std::string_view uuid);
  Result<models::Template> GetByUUID(std::string_view uuid) { return GetByID(uuid); }
  // Exact (case-sensitive) name; no variables.
  Result<models::Template> GetByName(std::string_view name);
  // Rewrites the template by UUID; no row changes nothing.
  Status Update(models::Template& tmpl);
  // Removes the template, its variables and its index row in one transaction:
  // "template not found" when no live row has the UUID.
  Status Delete(std::string_view uuid);
  // One page of the matching templates (default order newest first) and how
  // many match in all.
  Result<std::pair<std::vector<models::Template>, int64_t>> List(const models::TemplateListParams& params);

  // ---- selection

  Result<std::vector<models::Template>> GetDefaultTemplates();
  Result<std::vector<models::Template>> GetRequiredTemplates();
  // Templates sharing a tag with `tags`. Hand-written with the index: full-text
  // words, case-insensitive; otherwise exact membership in the tags array.
  Result<std::vector<models::Template>> GetTemplatesByTags(const std::vector<std::string>& tags);
  Result<std::vector<models::Template>> GetTemplatesByType(std::string_view type);
  Result<std::vector<models::Template>> GetTemplatesByOrganization(std::string_view organization_id);
  // Always empty: a group's templates come from the group store.
  Result<std::vector<models::Template>> GetGroupTemplates(std::string_view group_uuid);
  Result<std::vector<std::string>> GetDeviceGroupUUIDsByTemplateUUID(std::string_view template_uuid);
  // From the member table; UUIDs of deleted devices included.
  Result<std::vector<std::string>> GetDeviceUUIDsByGroupUUID(std::string_view group_uuid);

  // ---- variables (template_repository_variables.cc); nothing here logs

  // Hand-written: the record's id is not filled in. Mapper: the hooks run.
  Status CreateVariable(models::TemplateVariable& variable);
  // Replaces the template's whole set in one transaction (all or nothing);
  // every row gets `template_uuid` and a new id.
  Status UpdateVariables(std::string_view template_uuid, const std::vector<models::TemplateVariable>& variables);
  Result<std::vector<models::TemplateVariable>> GetVariables(std::string_view template_uuid);
  // By id; hand-written: no row is no error; mapper: no row inserts.
  Status UpdateVariable(models::TemplateVariable& variable);
  Status DeleteVariable(uint64_t id);

  // ---- clone, export reads, import (template_repository_import.cc)

  // Copies the live source with its variables into a new template, in a
  // transaction of its own; a taken name fails with the storage's
  // "UNIQUE constraint failed" error and leaves nothing behind.
  Result<models::Template> CloneTemplate(std::string_view source_uuid, std::string_view new_name,
                                         std::string_view user_id);
  // Every live template without variables (hand-written: newest first).
  Result<std::vector<models::Template>> GetAll();
  Result<std::vector<models::TemplateVariable>> GetTemplateVariables(std::string_view template_uuid);
  // Distinct tags of live templates, sorted by bytes; never absent on success.
  Result<std::vector<std::string>> GetAllUniqueTags();

  // The import transaction. Every ...Tx call runs all its statements on `tx`
  // (the handle's db()) and never commits or rolls back; a failed statement
  // leaves the transaction usable.
  Result<std::unique_ptr<orm::TxHandle>> BeginTransaction();
  Status DeleteAll(orm::DB& tx);
  // A missing name: none and no error; a failed read: the error.
  Result<std::optional<models::Template>> GetByNameTx(orm::DB& tx, std::string_view name);
  // Fills the uuid, the times and "valid" into the record before the insert.
  Status CreateTx(orm::DB& tx, models::Template& tmpl);
  Status CreateVariableTx(orm::DB& tx, models::TemplateVariable& variable);
  // New templates with their variables, each stored and logged as CreateTx
  // (then CreateVariableTx for each variable, once the template is stored)
  // would, its lines held in the row instead of written. On the mapper path
  // they go in few multi-row statements, since the tables' triggers make every
  // statement dear; a statement that fails is written again row by row, so
  // each row gets the outcome and the lines it would have had alone. An error:
  // no UUID could be made.
  struct NewTemplateRow {
    models::Template tmpl;
    std::vector<models::TemplateVariable> variables;  // template_uuid filled at the insert
    Status created;
    logger::HeldLines created_lines;
    std::vector<Status> variable_created;  // one for each variable, once created
    std::vector<logger::HeldLines> variable_lines;
  };
  Status CreateAllTx(orm::DB& tx, std::vector<NewTemplateRow>& rows);
  // Writes the record's columns by uuid (not created_by/created_at); the version as given.
  Status UpdateTx(orm::DB& tx, models::Template& tmpl);
  // The template row (soft-deleted too) and its variables; unknown: no error.
  Status DeleteTemplateTx(orm::DB& tx, std::string_view uuid);

 private:
  Result<std::vector<models::Template>> Select(std::string_view condition, std::vector<sql::Value> args);
  Result<models::Template> ReadOne(std::string_view column, std::string_view value, bool with_variables);
  // Writes the tag-index row on `q` (a failure is only logged).
  void ReplaceIndexRow(sql::Querier& q, std::string_view uuid, const orm::RawJSON& tags);
  Result<std::vector<std::string>> Column(std::string_view query, std::string_view arg);

  orm::DB db_;
  RepositoryOptions options_;
  logger::Logger log_;
};

// Cannot fail.
std::shared_ptr<TemplateRepository> NewTemplateRepository(orm::DB db, RepositoryOptions options = {});

// The tags of a tags column: the string elements of a JSON array with at
// least one element; empty for anything else ("[]", "null", not JSON).
std::vector<std::string> TagsOf(std::string_view tags_json);

}  // namespace qelvar::repository
