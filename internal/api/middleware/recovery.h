// The recovery middleware ("middleware.recovery"): a failure that escapes the
// rest of the chain (an exception) is logged at ERROR with "error_code"
// "PANIC001" and at AUDIT, and the request ends with 500 and an empty body.
// The server goes on serving.
#pragma once

#include <exception>
#include <string>

#include "pkg/logger/logger.h"
#include "platform/http/context.h"

namespace qelvar::middleware {

http::HandlerFunc Recovery(const logger::Logger& log);

}  // namespace qelvar::middleware
