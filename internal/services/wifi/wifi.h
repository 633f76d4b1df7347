// The Wi-Fi subsystem: the sessions of the APs' wireless clients.
//
// Objects: WifiSessionV3Service, the session engine, one per process, built
// by the composition root (it opens, updates, ends, restores and stores
// sessions and answers the session, client and trend views); WifiAsyncQueue,
// the bounded hand-off of packaged-mode monitoring to the engine;
// WifiClientTable, one interface's client table as the engine takes it.
//
// Threads: every engine method is safe from any thread; its lock order is
// stated in wifi_session_service.h. The queue's two workers apply what any
// thread enqueues.
//
// Below: devices (a deleted device's sessions end through the device
// service's callback, which the composition root points here).
#pragma once

#include "internal/services/wifi/wifi_client_table.h"
#include "internal/services/wifi/wifi_session_async_queue.h"
#include "internal/services/wifi/wifi_session_service.h"
