// The monitoring subsystem: the agents' monitoring reports, the devices'
// health and reachability, and the reads of the monitoring pages.
//
// Objects, one per process, built by the composition root: MonitorService
// (takes and stores reports in SQL or in the metrics key-value store, owns the
// write scheduler and the store, reads the latest statuses; MetricReads are
// its read side); HealthMonitorService (rates every active device every 30 s
// and asks the AlertHook); PingService (the ping prober); MonitoringService,
// the small facade of a device's latest load figures. ConnectDeviceService
// gives a device service the reads it needs from here.
//
// Threads: the report and read calls are safe from any thread. Every writer
// of a device's key-value status record holds the store's StatusRecordMu()
// from its read to its write. The passes and the prober run on threads of
// their own, started and stopped by the composition root and the shutdown.
//
// Below: wifi (the client tables of each report), devices, settings. The
// alert service above is reached only through AlertHook.
#pragma once

#include "internal/services/monitoring/alert_hook.h"
#include "internal/services/monitoring/health_monitor_service.h"
#include "internal/services/monitoring/metric_reads.h"
#include "internal/services/monitoring/monitor_service.h"
#include "internal/services/monitoring/monitoring_service.h"
#include "internal/services/monitoring/ping_service.h"
