// The alerts subsystem: threshold alerts on the devices' health and the
// operators' in-app notifications.
//
// Objects, one per process, built by the composition root: AlertService
// (raises, refreshes and clears the alerts of each health check; the
// operators' lists, history, acknowledgement and counts), which the health
// monitor reaches as its AlertHook; NotificationService (stores notifications,
// pushes them to the browsers through the hub, lists and counts them).
//
// Threads: checks come from the health monitor's thread, operator calls from
// request threads; no lock of these services is held across a store or
// notification call.
//
// Below: monitoring (the figures of a check), settings, common. The top floor.
#pragma once

#include "internal/services/alerts/alert_service.h"
#include "internal/services/alerts/notification_service.h"
