/*
 * Tests address validation, interface selection and the JSON form with fixed inputs, and the real
 * enumeration only by its shape. The selection tests build a made-up host from raw interfaces, so
 * their result does not depend on the machine. The last test reads the real host and must also
 * pass where there is no network.
 */
#include "internal/utils/network.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include "platform/core/json_writer.h"

namespace qelvar::utils {
namespace {

TEST(ValidateIPAddressTest, Table) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The rejected rows include near misses of valid ones: a part over 255, a leading zero, a
  // missing or extra part, a space, a prefix length and a zone. Plain IPv6 is rejected although it
  // parses.
  const Case cases[] = {
      {"192.168.1.1", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"::ffff:192.168.1.1", true},
      {"0:0:0:0:0:ffff:c0a8:0101", true},
      {"192.168.1.256", false},
      {"192.168.01.1", false},
      {"192.168.1", false},
      {"192.168.1.1.1", false},
      {" 192.168.1.1", false},
      {"192.168.1.1/24", false},
      {"::1", false},
      {"2001:db8::1", false},
      {"fe80::1%eth0", false},
      {"::ffff:192.168.1.1%eth0", false},
      {"::ffff:192.168.01.1", false},
      {"", false},
      {"localhost", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidateIPAddress(c.text), c.ok) << c.text;
  // The length is given because a view made from the literal alone would end at the NUL and hold a
  // valid address. Seven characters, the NUL and 'x' make 9.
  EXPECT_FALSE(ValidateIPAddress(std::string_view("1.2.3.4\0x", 9)));
}

// The defaults describe a usable interface, so each row spells out only the flag that makes it
// different.
RawInterface Raw(std::string name, std::vector<std::string> addrs, bool up = true, bool loopback = false) {
  return RawInterface{.name = std::move(name), .up = up, .loopback = loopback, .addresses = std::move(addrs)};
}

// Keeps the list order, so comparing names checks the ordering as well as the filter.
std::vector<std::string> Names(const std::vector<NetworkInterface>& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(i.Name);
  return out;
}

TEST(SelectInterfacesTest, FiltersAndOrders) {
  const std::vector<RawInterface> host = {
      Raw("lo", {"127.0.0.1", "::1"}, true, true),
      Raw("eth0", {"10.0.0.5", "fe80::1", "10.0.0.6"}),
      Raw("eth1", {"fe80::2"}),                  // IPv6 only
      Raw("eth2", {"172.16.0.9"}, false),        // down
      Raw("wlan0", {"::ffff:192.168.8.20/24"}),  // mapped, with a prefix
      Raw("tun0", {"127.0.0.2"}),                // loopback address on a normal interface
      Raw("br0", {"192.168.1.10"}),
  };
  // With no default address nothing is swapped, so the three survivors stay in host order.
  auto none = SelectInterfaces(host, "");
  EXPECT_EQ(Names(none), (std::vector<std::string>{"eth0", "wlan0", "br0"}));
  EXPECT_EQ(none[0].IPAddress, "10.0.0.5");
  EXPECT_EQ(none[0].IPs, (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
  EXPECT_EQ(none[1].IPAddress, "192.168.8.20");
  for (const auto& i : none) EXPECT_FALSE(i.IsDefault);

  // The default-route interface, listed third, swaps places with the first.
  auto with_default = SelectInterfaces(host, "192.168.1.10");
  EXPECT_EQ(Names(with_default), (std::vector<std::string>{"br0", "wlan0", "eth0"}));
  EXPECT_TRUE(with_default[0].IsDefault);
  EXPECT_FALSE(with_default[2].IsDefault);
  // A second address can carry the default route too.
  EXPECT_TRUE(SelectInterfaces(host, "10.0.0.6")[0].IsDefault);

  // The loopback flag wins over a matching default address, so the result is empty.
  EXPECT_TRUE(SelectInterfaces({Raw("lo", {"127.0.0.1"}, true, true)}, "127.0.0.1").empty());
}

TEST(NetworkInterfaceTest, JsonForm) {
  std::string out;
  // The writer fills `out` as it goes, so the text is compared only after the array is closed.
  core::JsonWriter w(out);
  w.BeginArray();
  WriteJson(w, NetworkInterface{"eth0", "10.0.0.5", {"10.0.0.5", "10.0.0.6"}, true});
  // With no addresses the "ips" key is missing altogether, while "ip_address" is still written as
  // an empty string.
  WriteJson(w, NetworkInterface{"x", "", {}, false});
  w.EndArray();
  EXPECT_EQ(out, R"([{"name":"eth0","ip_address":"10.0.0.5","ips":["10.0.0.5","10.0.0.6"],"is_default":true},)"
                 R"({"name":"x","ip_address":"","is_default":false}])");
}

// The real host: only the shape is checked, never which interface (if any)
// carries the default route.
TEST(GetNetworkInterfacesTest, ShapeOnThisHost) {
  auto list = GetNetworkInterfaces();
  ASSERT_TRUE(list) << list.error().What();
  int defaults = 0;
  for (size_t i = 0; i < list->size(); ++i) {
    const NetworkInterface& iface = (*list)[i];
    EXPECT_FALSE(iface.Name.empty());
    // Must stop the test on failure, because front() on an empty vector below is undefined.
    ASSERT_FALSE(iface.IPs.empty());
    EXPECT_EQ(iface.IPAddress, iface.IPs.front());
    for (const auto& ip : iface.IPs) {
      in_addr a{};
      EXPECT_EQ(inet_pton(AF_INET, ip.c_str(), &a), 1) << ip;
      EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
    }
    if (iface.IsDefault) {
      ++defaults;
      // Several interfaces may carry the default address; only the first of them has to be at
      // index 0.
      if (defaults == 1) {
        EXPECT_EQ(i, 0u) << "the first default-route interface comes first";
      }
    }
  }
  std::string probe = getDefaultIP();
  // An empty result is accepted, since the host may have no route.
  if (!probe.empty()) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, probe.c_str(), &a), 1) << probe;
  }
}

}  // namespace
}  // namespace qelvar::utils
