// Shared by the .cc files of DeviceRepository only: the one row reader of
// the devices table and its column list, so every read scans rows alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "internal/models/device.h"
#include "platform/sql/sql.h"

namespace qelvar::repository::internal {

// The columns of a device row in the order ScanDeviceRow reads them.
std::string_view DeviceColumns();
models::Device ScanDeviceRow(const sql::Row& row);
// DeviceColumns with every column outside `keep` read as an empty value (0
// for is_deactivated); an empty `keep` keeps them all.
std::string ColumnsKeeping(const std::set<std::string_view>& keep);
// Whole milliseconds of `d`, as the slow-query lines report them.
int64_t ElapsedMillis(std::chrono::steady_clock::duration d);

}  // namespace qelvar::repository::internal
