// The devices subsystem: the APs the controller manages, their keys, and the
// commands sent to them.
//
// Objects: DeviceService (create with key and initial status, read, edit,
// delete, lists with their monitoring figures, the agent's setters and key
// check, reboot, factory reset and unmanage over SSH and UDP), one long-lived
// instance from the composition root plus per-request ones from the handlers.
// What it needs of the subsystems above it arrives as callbacks set before the
// server serves (Wi-Fi session clearing, configuration refresh, the batch
// status read, the metrics store); the device command limits are set once with
// SetDeviceCommandSettings. AgentCache keeps agents' answers in memory.
//
// Threads: any thread may call a DeviceService; edits of one device are not
// serialised (the last whole-row update wins).
// Errors: callers test kDeviceNotFound and kDeviceMACExists.
//
// Below: credentials (the SSH logins of the commands).
#pragma once

#include "internal/services/devices/agent_cache.h"
#include "internal/services/devices/device_service.h"
