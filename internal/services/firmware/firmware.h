// The firmware subsystem: the firmware catalogue and the upgrades of APs.
//
// Objects, one per process, built by the composition root: FirmwareService
// (categories, builds, images stored under the data directory, device
// assignments); FirmwareUpgradeService (eligibility, single and batch
// operations, cancel, retry, the upgrade queue and its workers, resumed at
// start); UpgradeStatusManager (the live board of runs). The upgraders below
// (firmware/upgraders) speak to the AP over SSH and SCP.
//
// Threads: request threads call both services at any time; upgrades run on
// the queue's workers; progress reaches the browsers through the hub.
//
// Below: configuration, credentials, devices, common.
#pragma once

#include "internal/services/firmware/firmware_service.h"
#include "internal/services/firmware/firmware_upgrade_service.h"
#include "internal/services/firmware/upgrade_status.h"
#include "internal/services/firmware/upgraders/openwrt_upgrader.h"
#include "internal/services/firmware/upgraders/upgrader.h"
