// The templates subsystem: configuration templates and device groups, and
// the propagation of their changes to the devices they reach.
//
// Objects: TemplateService (create, list, read, update, delete with the
// in-use check, clone, preview, export and import), one per process from the
// composition root; DeviceGroupService (groups with their configuration,
// templates and members), one per request from the group handlers.
//
// Threads: updates of one template or one group are serialised by a per-UUID
// lock; everything else may run side by side on any thread.
// Errors: callers test kTemplateInUse (its TemplateInUseError names the
// devices).
//
// Below: configuration (every change refreshes the affected devices) and
// common (the statistics cache).
#pragma once

#include "internal/services/templates/device_group_service.h"
#include "internal/services/templates/template_service.h"
