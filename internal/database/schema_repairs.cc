// The repair steps have nothing to repair while the tables they look at are
// not part of the schema yet; each succeeds without touching the database.
#include "internal/database/schema_repairs.h"

namespace qelvar::database {

void cleanupTempTables(const SchemaEnv&) {}

core::Status runCustomMigrations(const SchemaEnv&) { return core::Ok(); }

core::Status MigrateMonitoringTablesToUUID(orm::DB&) { return core::Ok(); }

core::Status AddTarGzDataToConfigHistory(orm::DB&) { return core::Ok(); }

core::Status fixEmptyUserIDs(const SchemaEnv&) { return core::Ok(); }

core::Status ensureCriticalTables(const SchemaEnv&) { return core::Ok(); }

core::Status ensureNotificationTable(const SchemaEnv&) { return core::Ok(); }

core::Status fixDeviceMetricsTable(const SchemaEnv&) { return core::Ok(); }

core::Status fixWirelessPerformanceMetricsTable(const SchemaEnv&) { return core::Ok(); }

}  // namespace qelvar::database
