#include "internal/utils/client_ip.h"

#include "platform/http/context.h"

namespace qelvar::utils {
namespace {

// Written once before serving starts, then only read.
std::vector<config::IPNetwork>& TrustedList() {
  static std::vector<config::IPNetwork> list;
  return list;
}

bool IsTrusted(std::string_view ip, const std::vector<config::IPNetwork>& trusted) {
  for (const auto& net : trusted) {
    if (net.Contains(ip)) return true;
  }
  return false;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool IsAddress(std::string_view s) {
  return !s.empty() && config::ParseIPNetwork(s).has_value() && s.find('/') == std::string_view::npos;
}

}  // namespace

core::Status SetTrustedProxies(const std::vector<std::string>& proxies) {
  std::vector<config::IPNetwork> parsed;
  for (const std::string& p : proxies) {
    auto net = config::ParseIPNetwork(p);
    if (!net) return core::Fail(core::Wrap(net.error(), "invalid trusted proxy \"" + p + "\""));
    parsed.push_back(*net);
  }
  TrustedList() = std::move(parsed);
  return core::Ok();
}

std::string ClientIPFrom(std::string_view peer, std::string_view forwarded_for, std::string_view real_ip,
                         const std::vector<config::IPNetwork>& trusted) {
  if (trusted.empty() || !IsTrusted(peer, trusted)) return std::string(peer);
  if (!Trim(forwarded_for).empty()) {
    // From the right: the proxies we trust appended their peers; the first
    // address they did not add themselves is the client. A malformed entry
    // ends the walk, since nothing left of it can be believed.
    std::string_view rest = forwarded_for;
    while (true) {
      const size_t comma = rest.rfind(',');
      const std::string_view entry = Trim(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      if (!IsAddress(entry)) break;
      if (!IsTrusted(entry, trusted)) return std::string(entry);
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
    return std::string(peer);
  }
  const std::string_view real = Trim(real_ip);
  if (IsAddress(real)) return std::string(real);
  return std::string(peer);
}

std::string ClientIP(const http::Context& c) {
  return ClientIPFrom(c.RemoteIP(), c.GetHeader("X-Forwarded-For"), c.GetHeader("X-Real-IP"), TrustedList());
}

}  // namespace qelvar::utils
