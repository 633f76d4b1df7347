// The CORS middleware ("middleware.cors"): sets the four CORS headers on every
// request; an OPTIONS request, on any path, ends here with 204 and no body.
#pragma once

#include "pkg/logger/logger.h"
#include "platform/http/context.h"

namespace qelvar::middleware {

http::HandlerFunc CORS(const logger::Logger& log);

}  // namespace qelvar::middleware
