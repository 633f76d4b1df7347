/*
 * Lists the host's usable IPv4 interfaces and checks typed IPv4 addresses. The listing gathers the
 * system's entries per interface, asks the routing table for the default local address, and passes
 * both to a selection step that touches no system state and can be tested alone. Selection and
 * validation share one parser, so both accept IPv4-mapped IPv6 text. The logger is the only state
 * kept between calls.
 */
#include "internal/utils/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>

#include "pkg/logger/logger.h"
#include "pkg/logger/module_logger.h"
#include "platform/core/json_writer.h"

namespace qelvar::utils {
namespace {

// Created on first use, which the language makes thread-safe, and then shared, so the rate limit
// applies to all functions here together.
const logger::Logger& NetworkLog() {
  static const logger::Logger log =
      logger::NewModuleLogger({.module = "network_utils", .rate_interval = std::chrono::seconds(5), .rate_burst = 50});
  return log;
}

// The steady clock keeps durations right when the system time is changed; part milliseconds are
// cut off, so 0.9 ms gives 0.
int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The IPv4 bytes of an IPv4 address or of an IPv4-mapped IPv6 one.
std::optional<std::array<uint8_t, 4>> ParseIPv4(std::string_view text, bool* parsed = nullptr) {
  // `parsed` separates text that is no address from an address that is not IPv4: "localhost"
  // leaves it false, "::1" sets it true, and both return nullopt.
  if (parsed != nullptr) *parsed = false;
  // inet_pton needs a terminated string; addresses are short.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string s(text);
  std::array<uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, s.c_str(), v4.data()) == 1) {
    if (parsed != nullptr) *parsed = true;
    return v4;
  }
  // glibc refuses zones ("%eth0") and, in both forms, parts with leading zeros.
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  if (parsed != nullptr) *parsed = true;
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6.s6_addr, kMappedPrefix, sizeof(kMappedPrefix)) != 0) return std::nullopt;
  std::copy(v6.s6_addr + 12, v6.s6_addr + 16, v4.begin());
  return v4;
}

std::string DottedDecimal(const std::array<uint8_t, 4>& v4) {
  char buf[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, v4.data(), buf, sizeof(buf)) == nullptr) return {};
  return buf;
}

// Returns "" for families other than IPv4 and IPv6, such as the link-layer entries Linux lists;
// Enumerate drops those.
std::string AddressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN];
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof(buf)) != nullptr) return buf;
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof(buf)) != nullptr) return buf;
  }
  return {};
}

// getifaddrs lists one entry per address; gather them per interface, in the
// order the interfaces first appear.
core::Result<std::vector<RawInterface>> Enumerate() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return core::Fail(core::Errorf("getifaddrs: {}", std::strerror(errno)));
  }
  std::vector<RawInterface> out;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    // Entries of one interface need not be adjacent, so each is looked up by name among those
    // already gathered. Up and loopback flags come from its first entry.
    auto it = std::find_if(out.begin(), out.end(), [&](const RawInterface& r) { return r.name == ifa->ifa_name; });
    if (it == out.end()) {
      out.push_back(RawInterface{.name = ifa->ifa_name,
                                 .up = (ifa->ifa_flags & IFF_UP) != 0,
                                 .loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0,
                                 .addresses = {}});
      // push_back may move the vector's storage, so the iterator is taken again.
      it = out.end() - 1;
    }
    // Tested only after the interface is recorded, so one without an address still appears in the
    // raw list.
    if (ifa->ifa_addr == nullptr) continue;
    std::string text = AddressText(ifa->ifa_addr);
    if (!text.empty()) it->addresses.push_back(std::move(text));
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace

void WriteJson(core::JsonWriter& w, const NetworkInterface& iface) {
  w.BeginObject();
  w.Key("name").String(iface.Name);
  w.Key("ip_address").String(iface.IPAddress);
  if (!iface.IPs.empty()) {
    w.Key("ips").BeginArray();
    for (const auto& ip : iface.IPs) w.String(ip);
    w.EndArray();
  }
  w.Key("is_default").Bool(iface.IsDefault);
  w.EndObject();
}

std::vector<NetworkInterface> SelectInterfaces(const std::vector<RawInterface>& raw, std::string_view default_ip) {
  std::vector<NetworkInterface> out;
  for (const RawInterface& r : raw) {
    if (!r.up || r.loopback) continue;
    NetworkInterface iface;
    iface.Name = r.name;
    for (std::string_view addr : r.addresses) {
      addr = addr.substr(0, addr.find('/'));  // a network prefix may follow
      auto v4 = ParseIPv4(addr);
      // Drops 127.x.x.x addresses even on interfaces not flagged as loopback; text that is neither
      // IPv4 nor mapped IPv4 is skipped the same way.
      if (!v4 || (*v4)[0] == 127) continue;
      std::string dotted = DottedDecimal(*v4);
      if (!default_ip.empty() && dotted == default_ip) iface.IsDefault = true;
      iface.IPs.push_back(std::move(dotted));
    }
    if (iface.IPs.empty()) continue;
    iface.IPAddress = iface.IPs.front();
    out.push_back(std::move(iface));
  }
  // Only the first marked interface moves; another one keeps its mark and place. When the first
  // entry is already the default, the swap changes nothing.
  auto first_default = std::find_if(out.begin(), out.end(), [](const NetworkInterface& i) { return i.IsDefault; });
  if (first_default != out.end()) std::iter_swap(out.begin(), first_default);
  return out;
}

std::string getDefaultIP() {
  // Any routable internet address serves: a UDP connect only picks the route.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(80);
  ::inet_pton(AF_INET, "8.8.8.8", &dst.sin_addr);
  // Stays empty if connect or getsockname fails; both cases still reach the close below, so the
  // descriptor does not leak.
  std::string result;
  // The kernel picks the source address at connect time, and getsockname then reads it back.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&dst), sizeof(dst)) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof(local);
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      result = AddressText(reinterpret_cast<const sockaddr*>(&local));
    }
  }
  ::close(fd);
  return result;
}

core::Result<std::vector<NetworkInterface>> GetNetworkInterfaces() {
  const auto start = std::chrono::steady_clock::now();
  const logger::Logger& log = NetworkLog();
  log.Debug("列舉網路介面", {{"operation", "enumerate_interfaces"}, {"os", "linux"}});
  auto raw = Enumerate();
  if (!raw) {
    log.Error("列舉網路介面失敗", {logger::Err(raw.error()), {"duration_ms", MillisSince(start)}});
    return core::Fail(core::Wrap(raw.error(), "failed to get network interfaces"));
  }
  // Without a route the default address is "", which is not an error: the list is returned with no
  // interface marked.
  std::vector<NetworkInterface> list = SelectInterfaces(*raw, getDefaultIP());
  const int64_t count = static_cast<int64_t>(list.size());
  // Looking at the front entry is enough for "has_default", because SelectInterfaces puts a
  // default interface there if one exists.
  log.Info("網路介面列舉完成", {{"total_interfaces", count},
                                {"valid_interfaces", count},
                                {"has_default", !list.empty() && list.front().IsDefault},
                                {"duration_ms", MillisSince(start)}});
  return list;
}

bool ValidateIPAddress(std::string_view text) {
  const logger::Logger& log = NetworkLog();
  // The masked form is computed only when debug lines are enabled, and the log lines carry it in
  // place of the typed address.
  const bool debug = log.IsLevelEnabled(logger::Level::kDebug);
  const std::string hash = debug ? log.MaskSensitive(text) : std::string();
  if (debug) log.Debug("驗證IP地址", {{"ip_hash", hash}, {"operation", "validate_ip"}});
  bool parsed = false;
  const bool is_ipv4 = ParseIPv4(text, &parsed).has_value();
  // Both outcomes below can be false, but only unparsable text is logged as "parse_failed"; a
  // plain IPv6 address is logged as parsed and not IPv4.
  if (!parsed) {
    if (debug) log.Debug("IP地址格式無效", {{"ip_hash", hash}, {"valid", false}, {"reason", "parse_failed"}});
    return false;
  }
  if (debug) log.Debug("IP地址驗證完成", {{"ip_hash", hash}, {"valid", is_ipv4}, {"is_ipv4", is_ipv4}});
  return is_ipv4;
}

}  // namespace qelvar::utils
