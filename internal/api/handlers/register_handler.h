// RegisterDevice: POST "/controller/register/", an access point agent's first
// contact. The agent posts a form with the registration secret and its MAC
// address and reads back five plain-text lines with its UUID and device key;
// a known MAC keeps both. Every reply carries "X-Openwisp-Controller: true".
//
// The handler keeps nothing between requests: each one builds its own device
// service and repositories on the process-wide database handle.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "platform/http/context.h"

namespace qelvar::services {
class ConfigService;
}

namespace qelvar::handlers {

// The handler over the registration secret in effect of `openwisp` (its
// shared_secret, else its default_shared_secret). A request may present that
// secret or the per-AP secret derived from it for its own MAC address.
// Building it logs a WARN while the built-in default secret is in effect.
// `configs` is the long-lived configuration service: a new device gets its
// generated configuration, a known one has it brought up to date (its record
// kept). Without it a new device gets the minimal record only.
http::HandlerFunc RegisterDevice(const config::OpenWISPConfig& openwisp,
                                 std::shared_ptr<services::ConfigService> configs = nullptr);

// The minimal configuration record texts of a new device without a generated
// configuration: {"general": {"hostname": "<name>"}} and
// {"device_name": "<name>", "device_uuid": "<uuid>"}.
std::string MinimalConfigText(std::string_view name);
std::string MinimalContextText(std::string_view name, std::string_view uuid);

}  // namespace qelvar::handlers
