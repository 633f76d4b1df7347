// The administration subsystem: what keeps the installation itself.
//
// Objects, one per process, built by the composition root: BackupService
// (scheduled archives of the state), InitializationService (the first-run
// set-up wizard), LogStreamService (the live log console behind "/ws/logs"),
// DataRetentionService (the daily removal of old rows), and
// SystemIdentityService (the controller's lasting UUID and secret).
//
// Threads: each header states its own; Start and Stop come from the
// composition root and the shutdown sequence only.
//
// Below: settings (the schedules and policies) and credentials (the wizard's
// key pair).
#pragma once

#include "internal/services/admin/backup_service.h"
#include "internal/services/admin/data_retention_service.h"
#include "internal/services/admin/initialization_service.h"
#include "internal/services/admin/log_stream_service.h"
#include "internal/services/admin/system_identity_service.h"
