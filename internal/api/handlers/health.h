// The readiness probe "/health", the version route "/api/v1/version" and the
// ready flag the composition root sets as its last step.
#pragma once

#include <atomic>

#include <nlohmann/json_fwd.hpp>

#include "platform/http/context.h"

namespace qelvar::orm {
class DB;
}

namespace qelvar::handlers {

// False until SetServerReady; one writer, any number of readers.
inline std::atomic<bool> ServerReady{false};
void SetServerReady();

// The "/health" handler over `db`, which must outlive the handler.
http::HandlerFunc HealthOn(orm::DB& db);

// The write state of each named store, by name: {"writable", "failed_writes",
// "resumes", and "error" while it cannot write}. The member "storage" of
// "/health" and of the system figures.
nlohmann::json StoresHealth();

// GET "/api/v1/version".
void GetVersion(http::Context& c);

}  // namespace qelvar::handlers
