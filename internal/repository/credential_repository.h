// CredentialRepository: the SSH credentials (access_credentials) and their
// links to devices (device_credentials). It stores and reads rows only: the
// private key passes through exactly as the credential service encrypted it.
// Storage paths as in device_repository.h; where they differ observably
// (hooks and defaults on create, which rows count as live, the missing-row
// error) the mapper path keeps its own behaviour. No lock and no state beyond
// the handle: any thread may call any instance.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/models/credential.h"
#include "internal/models/device.h"
#include "internal/repository/device_repository.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/orm/orm.h"

namespace qelvar::repository {

class CredentialRepository {
 public:
  CredentialRepository(orm::DB db, const logger::Logger& log, RepositoryOptions options = {});

  bool Packaged() const;

  // Links a credential to a device; an existing link is no error.
  Status AddDeviceCredential(std::string_view device_uuid, std::string_view credential_id);
  // Fills an empty id and zero times in place. The mapper path runs the
  // record's hooks and its column defaults (a false is_active stores true).
  Status Create(models::AccessCredential& credential);
  // The links and the row in one transaction; "credential not found" when no row had the id.
  Status Delete(std::string_view id);
  // Missing rows: "sql: no rows in result set" (hand-written), "record not found" (mapper).
  Result<models::AccessCredential> GetByID(std::string_view id);
  Result<models::AccessCredential> GetByName(std::string_view name);
  Result<std::vector<models::Device>> GetCredentialDevices(std::string_view id);
  // Active, live credentials linked to the device, in the database's order.
  Result<std::vector<models::AccessCredential>> GetDeviceCredentials(std::string_view device_uuid);
  // Newest first. The mapper path's total counts soft-deleted rows too.
  struct Page {
    std::vector<models::AccessCredential> credentials;
    int64_t total = 0;
  };
  Result<Page> List(int64_t offset, int64_t limit);
  Status RemoveDeviceCredential(std::string_view device_uuid, std::string_view credential_id);
  // Sets updated_at in place. The hand-written path changes nothing for a
  // missing id; the mapper path writes the whole record, creating it then.
  Status Update(models::AccessCredential& credential);

 private:
  orm::DB db_;
  logger::Logger log_;
  RepositoryOptions options_;
};

std::shared_ptr<CredentialRepository> NewCredentialRepository(orm::DB db, const logger::Logger& log,
                                                              RepositoryOptions options = {});

}  // namespace qelvar::repository
