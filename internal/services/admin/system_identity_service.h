// SystemIdentityService: the controller's lasting identity (a UUID and a
// secret, one row of "system_identity"), read at start and made on the first
// start of a new database. The UUID becomes discovery's controller ID; the
// secret is never logged. Called once during start-up; no lock.
#pragma once

#include <memory>
#include <string>

#include "internal/models/identity.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/orm/orm.h"

namespace qelvar::services {

class SystemIdentityService {
 public:
  SystemIdentityService(orm::DB db, const logger::Logger& parent);

  // The stored identity, or a new one. Errors: "failed to get sql.DB: ...",
  // "failed to query system identity: ...", "failed to create system identity: ...".
  core::Result<models::SystemIdentity> GetOrCreateSystemIdentity();

  // 32 random bytes as 64 lower-case hex digits.
  static std::string GenerateSystemSecret();

 private:
  orm::DB db_;
  logger::Logger log_;  // module "system_identity_service"
};

std::shared_ptr<SystemIdentityService> NewSystemIdentityService(orm::DB db, const logger::Logger& parent);

}  // namespace qelvar::services
