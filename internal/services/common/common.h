// What several subsystems share and none owns: the statistics cache and the
// browsers' push hub.
//
// Objects: StatsCache (computed statistics with a time limit each, computed
// again by one caller at a time per key), made by each owner of a cache;
// WebSocketHub, the one hub of "/ws/firmware-upgrade", made by
// InitWebSocketHub and kept in GlobalWebSocketHub.
//
// Threads: any thread may use either; a hub sender waits only for the hub's
// loop, never for a browser.
//
// Below: platform only; no other subsystem.
#pragma once

#include "internal/services/common/stats_cache.h"
#include "internal/services/common/websocket_hub.h"
