// The settings subsystem: the system settings, their in-memory cache and the
// rules behind the settings pages.
//
// Objects: ConfigManager, the cache of the system settings that hot paths
// read and the bus on which changes reach the ConfigWatchers, reloaded every
// 300 s; SettingsService (saves with validation, preferences, profile,
// retention policies, SSH keys, the SMTP test, seeding of the defaults). Both
// one per process, built by the composition root.
//
// Threads: every method of both is safe from any thread; a watcher is told of
// a change on the cache's worker pool, never under the cache's lock.
//
// Below: auth (a save of the mail settings reloads the mail configuration).
#pragma once

#include "internal/services/settings/config_manager.h"
#include "internal/services/settings/settings_service.h"
