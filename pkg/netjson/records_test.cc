/*
 * Tests the typed records through their public decode and encode calls, comparing exact JSON text
 * so that key order, omitted keys and always-written keys are all pinned. The cases cover a full
 * round trip, dropped keys, empty values, and mismatches together with the path named in the
 * error. Adding a key to a record or changing its omit rule is likely to need a change in the
 * expected texts here.
 */
#include "pkg/netjson/records.h"

#include <gtest/gtest.h>

#include <string>

namespace qelvar::netjson {
namespace {

// The expectation is not fatal: on a failed decode the test is marked failed, the message is
// printed and an empty configuration is returned.
DeviceConfiguration Decode(std::string_view text) {
  DeviceConfiguration c;
  auto st = c.UnmarshalJSON(text);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().What());
  return c;
}

TEST(Records, RoundTripKeepsKnownKeysInFieldOrder) {
  // The text lists its keys in field order and holds no value that encoding would omit, so it can
  // be compared directly with the output. "number":0 and "allowed_ips":[] may stay because those
  // keys are always written.
  const std::string doc =
      R"({"general":{"hostname":"ap1","timezone":"UTC","ntp_servers":["pool.ntp.org"]},)"
      R"("interfaces":[{"name":"lan","type":"bridge","proto":"static","mtu":1500,)"
      R"("addresses":[{"address":"192.168.1.1","mask":24,"proto":"static"}],"bridge_members":["eth0","eth1"],"stp":true},)"
      R"({"name":"wlan0","type":"wireless","wireless":{"radio":"radio0","mode":"access_point","ssid":"Office",)"
      R"("encryption":{"protocol":"wpa2_personal","key":"k"},"network":["lan"],"max_clients":32}}],)"
      R"("routes":[{"destination":"10.0.0.0/8","gateway":"192.168.1.254","metric":10}],)"
      R"("dns_resolvers":["9.9.9.9"],"dns_servers":[{"address":"8.8.8.8","domains":["lan"]}],)"
      R"("switch":[{"name":"switch0","ports":[{"number":0,"role":"cpu"}],"vlans":[{"id":1,"ports":"0 1"}]}],)"
      R"("radios":[{"name":"radio0","protocol":"802.11n","channel":"auto","channel_width":20},)"
      R"({"name":"radio1","protocol":"802.11ac","channel":36}],)"
      R"("openvpn":[{"name":"vpn","mode":"client","config":"c"}],)"
      R"("wireguard":[{"name":"wg0","private_key":"p","port":51820,"peers":[{"public_key":"q","allowed_ips":[]}]}],)"
      R"("firewall":{"zones":[{"name":"lan","input":"ACCEPT","output":"ACCEPT","forward":"REJECT","masq":true}],)"
      R"("rules":[{"name":"ssh","dest_port":"22"}],"forwards":[{"src":"lan","dest":"wan"}]},)"
      R"("tc":[{"device":"eth0","download":1000}],"leds":[{"name":"wifi","default":"1"}]})";
  DeviceConfiguration c = Decode(doc);
  // The one change: a firewall rule always carries "target".
  std::string want = doc;
  // The 17 characters replaced are "dest_port":"22" with its quotes (16) and the closing brace
  // (1); the new text puts "target" in before that brace.
  want.replace(want.find(R"("dest_port":"22"})"), 17, R"("dest_port":"22","target":""})");
  EXPECT_EQ(c.MarshalJSON(), want);
  // A second round changes nothing.
  EXPECT_EQ(Decode(c.MarshalJSON()).MarshalJSON(), c.MarshalJSON());
  // Fatal on purpose, as the next lines index into the list.
  ASSERT_EQ(c.radios.size(), 2u);
  // The quotes are part of the stored text, which keeps a text channel apart from the number 36
  // below.
  EXPECT_EQ(c.radios[0].channel, "\"auto\"");
  EXPECT_EQ(c.radios[1].channel, "36");
}

TEST(Records, UnknownKeysAreLost) {
  DeviceConfiguration c =
      Decode(R"({"ntp":{"enabled":true},"files":[{"path":"/etc/a"}],"openwisp-monitoring":[{}],)"
             R"("radios":[{"name":"r","hw_show":"17","channel":6}],"general":{"hostname":"h","custom":1}})");
  // "general" comes out first although the input has it last, and "protocol" appears as an empty
  // text although the input lacks it.
  EXPECT_EQ(c.MarshalJSON(), R"({"general":{"hostname":"h"},"radios":[{"name":"r","protocol":"","channel":6}]})");
}

TEST(Records, OmitEmptyAndAlwaysWritten) {
  DeviceConfiguration empty;
  EXPECT_EQ(empty.MarshalJSON(), "{}");

  DeviceConfiguration c;
  Interface lan;
  lan.name = "lan";
  lan.type = "ethernet";
  c.interfaces.push_back(lan);
  Interface wlan;
  wlan.name = "wlan0";
  wlan.type = "wireless";
  // Setting the optional to an empty record is enough to have it written, with just its
  // always-written keys.
  wlan.wireless = WirelessConfig{};
  wlan.wireless->encryption = Encryption{};
  c.interfaces.push_back(wlan);
  c.radios.push_back(Radio{});
  c.firewall = FirewallConfig{};
  c.firewall->rules.push_back(FirewallRule{});
  // Set last but expected first in the output: field order counts, not the order of assignment.
  c.general = GeneralConfig{};
  EXPECT_EQ(
      c.MarshalJSON(),
      R"({"general":{},"interfaces":[{"name":"lan","type":"ethernet"},)"
      R"({"name":"wlan0","type":"wireless","wireless":{"radio":"","mode":"","ssid":"","encryption":{"protocol":""}}}],)"
      R"("radios":[{"name":"","protocol":"","channel":null}],"firewall":{"rules":[{"target":""}]}})");
}

TEST(Records, WrongKindsFailWithTheirPath) {
  struct Case {
    const char* doc;
    const char* path;
  } cases[] = {
      {R"({"interfaces":[{"name":"lan","mtu":"1500"}]})", "interfaces[0].mtu"},
      {R"({"interfaces":[{"name":"lan","mtu":1500.5}]})", "interfaces[0].mtu"},
      {R"({"interfaces":{"name":"lan"}})", "interfaces"},
      {R"({"general":{"ssh_keys":["a",1]}})", "general.ssh_keys[1]"},
      {R"({"radios":[{"name":"r"},"x"]})", "radios[1]"},
      {R"({"interfaces":[{"wireless":{"encryption":{"port":true}}}]})", "interfaces[0].wireless.encryption.port"},
  };
  // The path is searched for inside the message, so the wording around it may change. The last
  // check proves that a failed decode leaves nothing behind, even where "name" had been read
  // before the mismatch.
  for (const auto& c : cases) {
    DeviceConfiguration d;
    auto st = d.UnmarshalJSON(c.doc);
    ASSERT_FALSE(st.has_value()) << c.doc;
    EXPECT_NE(st.error().What().find(c.path), std::string::npos) << st.error().What();
    EXPECT_EQ(d.MarshalJSON(), "{}");
  }
  DeviceConfiguration d;
  // A list at the top is refused, while a top-level null counts as an empty configuration.
  EXPECT_FALSE(d.UnmarshalJSON("[1,2]").has_value());
  EXPECT_TRUE(d.UnmarshalJSON("null").has_value());
  // Null members leave zero values.
  EXPECT_EQ(Decode(R"({"general":null,"interfaces":[null,{"name":"x","mtu":null}]})").MarshalJSON(),
            R"({"interfaces":[{"name":"","type":""},{"name":"x","type":""}]})");
}

}  // namespace
}  // namespace qelvar::netjson
