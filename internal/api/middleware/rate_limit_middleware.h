// The API rate limiter's place in the chain: every request it sees is judged
// by RateLimiter::Check under the client IP rule; a refused one ends with 429
// and the limiter's JSON body, nothing else (no retry or limit headers).
#pragma once

#include <memory>

#include "internal/api/middleware/rate_limiter.h"
#include "platform/http/context.h"

namespace qelvar::middleware {

http::HandlerFunc RateLimitMiddleware(std::shared_ptr<RateLimiter> limiter);

}  // namespace qelvar::middleware
