// Row readers of the hand-written paths of ConfigRepository, shared by its
// .cc files. Internal to internal/repository.
#pragma once

#include <string_view>

#include "internal/models/device.h"
#include "internal/repository/config_repository.h"
#include "platform/sql/sql.h"

namespace qelvar::repository::rows {

// Every column a hand-written read selected, by name (after `prefix`); the
// others stay empty.
ConfigRecord ConfigFromRow(const sql::Row& row, std::string_view prefix = "");
// The device columns a hand-written list read attaches (named "d_<column>").
models::Device DeviceFromRow(const sql::Row& row);

}  // namespace qelvar::repository::rows
