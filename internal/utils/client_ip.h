// The client IP of a request, the one rule every component uses to name a
// request's client: the connection's peer; only when that peer is a trusted
// proxy, the right-most "X-Forwarded-For" address that is not itself a trusted
// proxy, or else "X-Real-IP". No proxy is trusted until SetTrustedProxies.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "platform/core/result.h"

namespace qelvar::http {
class Context;
}

namespace qelvar::utils {

// Sets the trusted proxies (the server section's "trusted_proxies"). Called once
// by the composition root before the server serves; read-only afterwards.
core::Status SetTrustedProxies(const std::vector<std::string>& proxies);

// The rule above over the request's peer and headers.
std::string ClientIP(const http::Context& c);

// The rule over plain values, for callers and tests without a request.
std::string ClientIPFrom(std::string_view peer, std::string_view forwarded_for, std::string_view real_ip,
                         const std::vector<config::IPNetwork>& trusted);

}  // namespace qelvar::utils
