/*
 * Gathers what the limiter needs to judge and log a request, asks it for a verdict, and runs the
 * rest of the chain unless the request is refused.
 */
#include "internal/api/middleware/rate_limit_middleware.h"

#include "internal/utils/client_ip.h"
#include "platform/core/time.h"

namespace qelvar::middleware {

http::HandlerFunc RateLimitMiddleware(std::shared_ptr<RateLimiter> limiter) {
  return [limiter = std::move(limiter)](http::Context& c) {
    if (RateLimiter::IsExemptPath(c.Path())) {
      c.Next();
      return;
    }
    RateLimitRequest request{
        .method = c.Method(), .user_agent = c.GetHeader("User-Agent"), .request_id = {}, .user_id = std::nullopt};
    const auto* request_id = c.GetAs<std::string>("request_id");
    // Both ids come from the context, so whatever sets them must run earlier in the chain. Without
    // them the request is still judged; its id stays empty and its user is logged as null.
    if (request_id != nullptr) request.request_id = *request_id;
    if (const auto* user = c.GetAs<std::string>("user_id")) request.user_id = *user;
    const RateLimitVerdict verdict = limiter->Check(utils::ClientIP(c), c.Path(), core::Now(), request);
    if (!verdict.allowed) {
      c.JSONText(429, verdict.Body());
      c.Abort();
      return;
    }
    c.Next();
  };
}

}  // namespace qelvar::middleware
