// The configuration subsystem: the one effective configuration of every
// device, and what the agents poll, download and report.
//
// Objects: ConfigService (layers merged, normalised, converted to UCI and
// packed into the archive whose MD5 is the polled checksum; edits, previews,
// history and rollback); CapabilityValidator (a configuration against what
// the device reported, by rules); ConfigServiceWithValidation (the two
// together). Long-lived instances come from the composition root, per-request
// ones from the handlers.
//
// Threads: none keeps per-request state; any number of request threads may
// share one instance.
// Errors: callers test kUnsafeConfigValue, kNoEffectiveConfiguration,
// kSerializeFailed and kPackFailed.
//
// Below: devices.
#pragma once

#include "internal/services/configuration/capability_validator.h"
#include "internal/services/configuration/config_service.h"
#include "internal/services/configuration/config_service_with_validation.h"
