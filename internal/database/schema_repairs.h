// Repairs and data migrations around the automatic migration and the SQL
// texts. Each looks before it acts, so it is safe at every start. Bring-up
// calls cleanupTempTables before `migrate`; `migrate` calls the others in the
// order declared here.
#pragma once

#include "internal/database/migrations.h"
#include "platform/core/result.h"
#include "platform/orm/orm.h"

namespace qelvar::database {

void cleanupTempTables(const SchemaEnv& env);
core::Status runCustomMigrations(const SchemaEnv& env);
core::Status MigrateMonitoringTablesToUUID(orm::DB& db);
core::Status AddTarGzDataToConfigHistory(orm::DB& db);
core::Status fixEmptyUserIDs(const SchemaEnv& env);
core::Status ensureCriticalTables(const SchemaEnv& env);
core::Status ensureNotificationTable(const SchemaEnv& env);
core::Status fixDeviceMetricsTable(const SchemaEnv& env);
// Never fails.
core::Status fixWirelessPerformanceMetricsTable(const SchemaEnv& env);

}  // namespace qelvar::database
