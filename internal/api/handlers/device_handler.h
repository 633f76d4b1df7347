// The operator's device routes under "/api/v1/controller/device": list,
// counts, details, edit, delete, capabilities, clean-up by MAC, the unmanage,
// reboot and factory-reset commands and their bulk forms, and the check
// whether devices may join a group. Plain functions without state: each
// request builds its own service and repositories on the process-wide
// database handle. Replies are JSON objects with their keys in alphabetical
// order; the device key never appears in them.
#pragma once

#include <memory>
#include <string_view>

#include "platform/core/result.h"
#include "platform/http/context.h"

namespace qelvar::services {
class ConfigService;
}

namespace qelvar::handlers {

// The long-lived configuration service the group-assignment check generates
// configurations with; set once by the composition root before serving.
// Without it every device of the check fails "Validation failed: ...".
void SetDeviceHandlerConfigService(std::shared_ptr<services::ConfigService> config);

// {"error"?: the error's text, "message", "success": false} with `status`.
void errorResponse(http::Context& c, int status, std::string_view message, const core::Error* error = nullptr);

void ListDevices(http::Context& c);
void GetDeviceStats(http::Context& c);
void BulkDeleteDevices(http::Context& c);
void BulkRebootDevices(http::Context& c);
void BulkFactoryResetDevices(http::Context& c);
void BulkUnmanageDevices(http::Context& c);
void ValidateBulkAssignToGroup(http::Context& c);
void GetDevice(http::Context& c);
void UpdateDevice(http::Context& c);
void DeleteDevice(http::Context& c);
void UnmanageDevice(http::Context& c);
void GetDeviceCapabilities(http::Context& c);
void CleanupDevice(http::Context& c);
void RebootDevice(http::Context& c);
void FactoryResetDevice(http::Context& c);

// The device list's page size is held to 1..1000.
inline constexpr int kMaxDevicePageSize = 1000;

}  // namespace qelvar::handlers
