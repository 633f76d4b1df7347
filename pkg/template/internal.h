// Shared inside pkg/template only.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/logger/logger.h"

namespace qelvar::pkgtemplate::internal {

// A JSON logger at INFO with one console output and a rate limit, derived for
// `module`; `module_level`, when not empty, is the level of that module.
logger::Logger NewModuleLogger(std::string_view module, std::string_view module_level,
                               std::chrono::nanoseconds rate_interval, int rate_burst,
                               std::vector<std::string> sensitive_fields);

}  // namespace qelvar::pkgtemplate::internal
