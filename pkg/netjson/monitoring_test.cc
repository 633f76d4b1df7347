/*
 * Checks decoding and encoding of monitoring documents against fixture files and inline JSON. Most
 * tests pass text through Decode, which reports a failed decode and hands back the record for
 * field checks; the tests of refused input call UnmarshalJSON themselves to look at the status.
 * They cover the choice between agent and native form, the arithmetic of the conversion, strict
 * typing, nulls and hostile nesting, and the written text. The last test runs both decoders over
 * many mutated documents and requires equal results. Expected local times rely on the time zone
 * that the shared fixture class sets before its first test.
 */
#include "pkg/netjson/monitoring.h"

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qelvar::netjson {
namespace {

// Paths start at QELVAR_SOURCE_DIR, or at the working directory when that is unset. EXPECT is used
// because gtest's ASSERT macros need a function returning void, so an unreadable file gives an
// empty string and the caller's decode then fails as well.
std::string Fixture(const std::string& name) {
  const char* root = std::getenv("QELVAR_SOURCE_DIR");
  // Binary mode keeps the fixture's bytes as they are on platforms that would otherwise translate
  // line ends.
  std::ifstream in(std::string(root != nullptr ? root : ".") + "/pkg/netjson/testdata/monitoring/" + name,
                   std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A failed decode is recorded but does not stop the test: the caller gets the untouched default
// record. Callers must therefore check optionals before relying on them. The error is read only
// when the status holds one, and the printed text is cut to 300 characters because fixtures can be
// large.
NetJSONMonitoring Decode(const std::string& text) {
  NetJSONMonitoring m;
  auto st = m.UnmarshalJSON(text);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().What()) << "\n" << text.substr(0, 300);
  return m;
}

// The server's zone is fixed at +08:00 for the local-time checks.
class MonitoringTest : public ::testing::Test {
 protected:
  // POSIX TZ offsets count westward, so the -8 means eight hours ahead of UTC. The setting is
  // process-wide and is not put back afterwards.
  static void SetUpTestSuite() {
    setenv("TZ", "XST-8", 1);
    // Makes the C library take up the changed TZ before a test formats a time.
    tzset();
  }
};

// Counts stations under the interfaces, with 0 for one without a radio. Comparing this with the
// flat "wifi" list shows that the conversion fills both places.
size_t WirelessClientCount(const NetJSONMonitoring& m) {
  size_t n = 0;
  for (const auto& i : m.interfaces) n += i.wireless ? i.wireless->clients.size() : 0;
  return n;
}

TEST_F(MonitoringTest, AgentFixturesDecodeWithEveryStation) {
  struct Case {
    const char* file;
    // Stations over both radios together, compared below with the count, the flat list and the
    // per-interface lists.
    int64_t stations;
    bool resources;
    size_t disks;
  };
  const Case cases[] = {
      {"agent_two_radios.json", 10, true, 2},    {"agent_no_stations.json", 0, true, 2},
      {"agent_300_stations.json", 300, true, 2}, {"agent_neighbors_leases.json", 3, true, 2},
      {"agent_no_resources.json", 3, false, 0},  {"agent_big_counters.json", 2, true, 2},
      {"agent_empty_disk.json", 1, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const NetJSONMonitoring m = Decode(Fixture(c.file));
    EXPECT_EQ(m.type, "DeviceMonitoring");
    ASSERT_TRUE(m.general);
    EXPECT_EQ(m.general->hostname, "ap-lobby-01");
    // The field holds JSON text, so the quotes belong to the value. The instant is 1718000000 Unix
    // seconds, 06:13:20 UTC, shown eight hours later as 14:13:20.
    EXPECT_EQ(m.general->local_time, "\"2024-06-10T14:13:20+08:00\"");
    ASSERT_EQ(m.interfaces.size(), 5u);
    // ASSERT rather than EXPECT, since the next lines dereference the optional.
    ASSERT_TRUE(m.wifi);  // two radio interfaces, even without stations
    EXPECT_EQ(m.wifi->clients, c.stations);
    EXPECT_EQ(m.wifi->wifi_clients.size(), static_cast<size_t>(c.stations));
    EXPECT_EQ(WirelessClientCount(m), static_cast<size_t>(c.stations));
    EXPECT_EQ(m.resources.has_value(), c.resources);
    if (m.resources) {
      EXPECT_EQ(m.resources->disk.size(), c.disks);
    }
    // Without resources there is no load average either.
    EXPECT_EQ(m.general->load_average.has_value(), c.resources);
    // What the record writes reads back the same.
    const std::string text = m.MarshalJSON();
    // The converted record keeps the type "DeviceMonitoring" yet is written in native form.
    // Rereading works because its local_time is now text, which fails the agent form and sends the
    // document down the native path; a second conversion would change the record. Texts are
    // compared because the records define no equality.
    EXPECT_EQ(Decode(text).MarshalJSON(), text);
  }
}

TEST_F(MonitoringTest, TwoRadiosConvertFieldByField) {
  const NetJSONMonitoring m = Decode(Fixture("agent_two_radios.json"));
  EXPECT_EQ(m.general->uptime, 86400);
  EXPECT_EQ(*m.general->load_average, (std::vector<double>{0.21, 0.18, 0.12}));

  const ResourcesInfo& r = *m.resources;
  EXPECT_EQ(r.cpu.cores, 2);
  // The agent form has no usage figure, only a CPU count, so usage keeps its zero value.
  EXPECT_EQ(r.cpu.usage, 0);
  EXPECT_EQ(r.memory.total, 128319488);
  EXPECT_EQ(r.memory.free, 60221440);
  // Used memory is derived as total less free, buffered and cached, here 43653120 bytes.
  EXPECT_EQ(r.memory.used, 128319488 - 60221440 - 4521984 - 19922944);
  // About 34.02 percent. The comparison allows a few units in the last place, so the order of
  // multiplying and dividing does not matter.
  EXPECT_DOUBLE_EQ(r.memory.usage_percent, static_cast<double>(r.memory.used) / 128319488.0 * 100);
  EXPECT_EQ(r.disk[0].path, "/rom");
  EXPECT_EQ(r.disk[1].path, "/");
  EXPECT_EQ(r.disk[1].total, 9437184);
  EXPECT_EQ(r.disk[1].free, 8032256);
  EXPECT_EQ(r.disk[1].used, 1404928);
  // 1404928 / 9437184 is about 14.89 percent, so 15 is not the raw quotient of the two sizes; the
  // agent sends its own used_percent.
  EXPECT_EQ(r.disk[1].usage_percent, 15);
  EXPECT_EQ(r.disk[1].filesystem, "");  // not carried over
  EXPECT_EQ(r.chip_temperature, 0);

  const InterfaceInfo& lo = m.interfaces[0];
  EXPECT_EQ(lo.name, "lo");
  EXPECT_EQ(lo.mtu, 65536);
  EXPECT_FALSE(lo.wireless);
  ASSERT_TRUE(lo.statistics);
  EXPECT_EQ(lo.statistics->rx_bytes, 3017);
  EXPECT_EQ(lo.statistics->rx_dropped, 3);

  const InterfaceInfo& radio = m.interfaces[4];
  EXPECT_EQ(radio.name, "phy1-ap0");
  EXPECT_TRUE(radio.up);
  EXPECT_TRUE(radio.multicast);
  ASSERT_TRUE(radio.wireless);
  EXPECT_EQ(radio.wireless->ssid, "Lobby");
  EXPECT_EQ(radio.wireless->mode, "access_point");
  EXPECT_EQ(radio.wireless->channel, 36);
  EXPECT_EQ(radio.wireless->frequency, 5180);
  EXPECT_EQ(radio.wireless->signal, -56);
  // Six stations here and four on the first radio make up the ten in the fixture table. The size
  // is asserted first because index 2 is read next.
  ASSERT_EQ(radio.wireless->clients.size(), 6u);
  // The station's nested "bytes" and "rate" stand in for the flat keys.
  const WirelessClient& sta = radio.wireless->clients[2];
  EXPECT_EQ(sta.mac, "02:5e:01:10:00:02");
  EXPECT_EQ(sta.signal, -50);
  // Byte counters in the fixture grow with the station's index, here 2, giving 152026 received and
  // 915838 sent. A station paired with its neighbor's counters, or rx swapped with tx, would show.
  EXPECT_EQ(sta.rx_bytes, 150000 + 2 * 1013);
  EXPECT_EQ(sta.tx_bytes, 900000 + 2 * 7919);
  EXPECT_EQ(sta.rx_rate, 65200);
  EXPECT_EQ(sta.tx_rate, 86800);
  EXPECT_TRUE(sta.auth);
  EXPECT_TRUE(sta.authorized);
  // The capability flags are kept: the session engine derives the standard from them.
  EXPECT_TRUE(sta.ht);
  EXPECT_TRUE(sta.vht);
  EXPECT_FALSE(sta.he);
  EXPECT_TRUE(sta.wmm);
  EXPECT_FALSE(sta.wds);
  // The agent's station record has no packet counters, so the native field stays 0 and is left out
  // when written.
  EXPECT_EQ(sta.rx_packets, 0);

  // Stations of the first radio come first.
  const WiFiInfo& w = *m.wifi;
  EXPECT_EQ(w.wifi_clients[0].mac, "02:5e:00:10:00:00");
  // Index 4 is the first station of the second radio, after the four of the first.
  EXPECT_EQ(w.wifi_clients[4].mac, "02:5e:01:10:00:00");
  EXPECT_EQ(w.wifi_clients[4].tx_bytes, 900000);
  EXPECT_EQ(w.wifi_clients[4].rx_bytes, 150000);
  // Only the count and the list of stations are filled in. Radio-wide values such as channel 36
  // stay with their interface, since one block stands for both radios.
  EXPECT_EQ(w.signal_strength, 0);
  EXPECT_EQ(w.channel, 0);
}

TEST_F(MonitoringTest, BigCountersInExponentFormStayIntegers) {
  const NetJSONMonitoring m = Decode(Fixture("agent_big_counters.json"));
  EXPECT_EQ(m.interfaces[1].statistics->rx_bytes, 187654321098760);
  EXPECT_EQ(m.interfaces[1].statistics->tx_bytes, 200000000000010);
  const WirelessClient& sta = m.interfaces[3].wireless->clients[0];
  EXPECT_EQ(sta.rx_bytes, 123456789012340);
  EXPECT_EQ(sta.tx_bytes, 300000000000000);
  EXPECT_EQ(m.wifi->wifi_clients[0].rx_bytes, 123456789012340);
  const std::string text = m.MarshalJSON();
  // The number must be written as plain digits. The comma in the pattern ends it, so neither an
  // exponent nor a trailing ".0" would match.
  EXPECT_NE(text.find("\"rx_bytes\":187654321098760,"), std::string::npos);
}

TEST_F(MonitoringTest, IntegerKeysTakeIntegralValuesOnly) {
  struct Case {
    const char* number;
    bool ok;
    int64_t value;
  };
  // What counts is the value, not the spelling: 1.8765432109876e+14 is the whole number
  // 187654321098760 and passes, while 1e-3 is a fraction and fails. Both ends of the 64-bit range
  // are accepted and one past the upper end is refused, so nothing is wrapped or clamped. Null
  // leaves zero.
  const Case cases[] = {
      {"3", true, 3},
      {"3.0", true, 3},
      {"-2e3", true, -2000},
      {"-0.0", true, 0},
      {"1.8765432109876e+14", true, 187654321098760},
      {"9223372036854775807", true, 9223372036854775807},
      {"-9223372036854775808", true, INT64_MIN},
      {"null", true, 0},
      {"3.5", false, 0},
      {"1e-3", false, 0},
      {"9223372036854775808", false, 0},
      {"9.3e18", false, 0},
      {"-1e19", false, 0},
      {"1e400", false, 0},
      {"\"3\"", false, 0},
      {"true", false, 0},
      {"[3]", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    // Both shapes have an integer uptime. Under the agent type a bad value first fails the agent
    // form, then fails again in the native fallback, so the outcome must be the same for both
    // types.
    for (const char* type : {"DeviceMonitoring", "NetJSONMonitoring"}) {
      NetJSONMonitoring m;
      const std::string doc =
          std::string(R"({"type":")") + type + R"(","general":{"hostname":"h","uptime":)" + c.number + "}}";
      const auto st = m.UnmarshalJSON(doc);
      // Stops before the record is read if the status is not the expected one.
      ASSERT_EQ(st.has_value(), c.ok) << type << (st ? "" : ": " + st.error().What());
      if (c.ok) {
        EXPECT_EQ(m.general->uptime, c.value);
      }
    }
  }
}

TEST_F(MonitoringTest, RealAndTextKeysRefuseOtherTypes) {
  // The error names the field by its place in the document.
  const struct {
    const char* doc;
    // Ends in "of type" so that the path has to match in full: "interfaces of type" does not match
    // an error reported for interfaces[1].up.
    const char* field;
  } cases[] = {
      {R"({"resources":{"cpu":{"usage":"5"}}})", "into field resources.cpu.usage of type"},
      {R"({"general":{"hostname":5}})", "into field general.hostname of type"},
      {R"({"interfaces":[{"name":"x"},{"name":"y","up":1}]})", "into field interfaces[1].up of type"},
      {R"({"interfaces":{"name":"x"}})", "into field interfaces of type"},
      {R"({"wifi":[]})", "into field wifi of type"},
      {R"({"type":5})", "into field type of type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    NetJSONMonitoring m;
    // A marker value that would be lost if decoding wrote into the record before it was sure of
    // success.
    m.type = "kept";
    const auto st = m.UnmarshalJSON(c.doc);
    ASSERT_FALSE(st.has_value());
    EXPECT_NE(st.error().What().find("json: cannot unmarshal"), std::string::npos) << st.error().What();
    EXPECT_NE(st.error().What().find(c.field), std::string::npos) << st.error().What();
    EXPECT_EQ(m.type, "kept");  // untouched on error
  }
}

TEST_F(MonitoringTest, ShapeIsTheAgentFormOnlyWhenTypedAndClean) {
  // Only a general block: converted, local time shown in the server's zone.
  NetJSONMonitoring m = Decode(R"({"type":"DeviceMonitoring","general":{"hostname":"ap","local_time":0,"uptime":60}})");
  EXPECT_EQ(m.general->hostname, "ap");
  EXPECT_EQ(m.general->uptime, 60);
  // Unix second 0 is midnight UTC, hence 08:00 in the zone set for the suite.
  EXPECT_EQ(m.general->local_time, "\"1970-01-01T08:00:00+08:00\"");
  // The load average is taken from the resources block, so a document without one has none, even
  // though the native field sits under general.
  EXPECT_FALSE(m.general->load_average);
  EXPECT_FALSE(m.resources);
  EXPECT_FALSE(m.wifi);
  EXPECT_TRUE(m.interfaces.empty());

  // A text local time fails the agent form; the native form keeps the text.
  m = Decode(R"({"type":"DeviceMonitoring","general":{"hostname":"ap","local_time":"12:00","uptime":60}})");
  // The quotes show that the JSON text was kept as received, not parsed as a time.
  EXPECT_EQ(m.general->local_time, "\"12:00\"");
  EXPECT_EQ(m.general->uptime, 60);

  // Other types, or none, are always native: local_time stays the number.
  for (const char* doc :
       {R"({"type":"NetJSONMonitoring","general":{"local_time":5}})", R"({"general":{"local_time":5}})",
        R"({"type":"devicemonitoring","general":{"local_time":5}})"}) {
    // The lower-case type in the list shows that the comparison is case-sensitive.
    EXPECT_EQ(Decode(doc).general->local_time, "5") << doc;
  }

  // A native "wifi" object is never converted, whatever the type.
  m = Decode(R"({"type":"DeviceMonitoring","wifi":{"clients":7,"channel":11},)"
             R"("interfaces":[{"name":"wlan0","wireless":{"clients":[{"mac":"m"}]}}]})");
  // An object is not the list the agent form expects, so the whole document is read as native. The
  // count stays at the 7 that was sent, although one station is listed, because only the
  // conversion counts stations.
  EXPECT_EQ(m.wifi->clients, 7);
  EXPECT_EQ(m.wifi->channel, 11);
  EXPECT_FALSE(m.interfaces[0].statistics);  // a converted one would always have statistics

  // A non-empty object where the agent form wants a list falls back to native.
  m = Decode(R"({"type":"DeviceMonitoring","general":{"hostname":"ap"},"resources":{"load":{"1m":0.5}}})");
  EXPECT_EQ(m.general->hostname, "ap");
  // An empty value marks the native path, as a converted general block holds a formatted time.
  EXPECT_TRUE(m.general->local_time.empty());

  // A station flag of another type is dropped; it never changes the shape.
  m = Decode(R"({"type":"DeviceMonitoring","general":{"local_time":0},"interfaces":[{"name":"wlan0",)"
             R"("wireless":{"clients":[{"mac":"m","ht":"yes","he":true}]}}]})");
  // The formatted time proves that the document was still converted in spite of the badly typed
  // flag.
  EXPECT_EQ(m.general->local_time, "\"1970-01-01T08:00:00+08:00\"");
  const WirelessClient& sta = m.interfaces[0].wireless->clients[0];
  EXPECT_FALSE(sta.ht);
  EXPECT_TRUE(sta.he);
}

TEST_F(MonitoringTest, ConversionArithmetic) {
  NetJSONMonitoring m = Decode(R"({"type":"DeviceMonitoring","general":{"hostname":"ap"},"resources":{
      "load":[1.5,1,0.5],"cpus":4,
      "memory":{"total":1000,"free":400,"buffered":100,"cached":100,"shared":7,"available":9},
      "disk":[{"filesystem":"/dev/sda1","mount_point":"/mnt","size_bytes":100,"available_bytes":60,
               "used_bytes":40,"used_percent":40}]}})");
  // 1000 - 400 - 100 - 100 = 400. The shared 7 and available 9 take no part, and their odd values
  // would show in the result if they did.
  EXPECT_EQ(m.resources->memory.used, 400);
  EXPECT_EQ(m.resources->memory.usage_percent, 40);
  EXPECT_EQ(*m.general->load_average, (std::vector<double>{1.5, 1, 0.5}));
  // Using at() turns a missing entry into an exception that gtest reports, where plain indexing
  // would be undefined behavior.
  const DiskInfo& d = m.resources->disk.at(0);
  EXPECT_EQ(d.path, "/mnt");
  EXPECT_EQ(d.total, 100);
  EXPECT_EQ(d.free, 60);
  EXPECT_EQ(d.used, 40);
  EXPECT_EQ(d.usage_percent, 40);
  EXPECT_EQ(m.MarshalJSON().find("filesystem"), std::string::npos);

  // Total 0: the share is 0, and the record stays encodable.
  m = Decode(R"({"type":"DeviceMonitoring","resources":{"memory":{"total":0,"free":0}}})");
  // Dividing 0 by 0 would give NaN, which JSON has no way to write.
  EXPECT_EQ(m.resources->memory.usage_percent, 0);
  EXPECT_NE(m.MarshalJSON().find(R"("usage_percent":0)"), std::string::npos);

  // Signals cut toward zero.
  m = Decode(R"({"type":"DeviceMonitoring","interfaces":[{"name":"w","wireless":{"signal":-61.7,)"
             R"("clients":[{"mac":"a","signal":-70.9}]}}]})");
  // -61.7 becomes -61; rounding or flooring would give -62. The interface signal is an integer in
  // the native form.
  EXPECT_EQ(m.interfaces[0].wireless->signal, -61);
  // A station's signal is a real number in the native form, so it keeps its fraction here. The
  // same reading is cut to -70 in the "wifi" list, whose field is an integer.
  EXPECT_EQ(m.interfaces[0].wireless->clients[0].signal, -70.9);
  EXPECT_EQ(m.wifi->wifi_clients[0].signal, -70);
  // No statistics sent: a zero statistics object all the same.
  ASSERT_TRUE(m.interfaces[0].statistics);
  EXPECT_EQ(m.interfaces[0].statistics->rx_bytes, 0);
}

TEST_F(MonitoringTest, WifiListOrRadioStations) {
  // A "wifi" list gives the clients, first those of the first entry; the
  // interface stations are then not counted again.
  NetJSONMonitoring m = Decode(R"({"type":"DeviceMonitoring",
      "interfaces":[{"name":"w","wireless":{"clients":[{"mac":"x"}]}}],
      "wifi":[{"ssid":"a","clients":[{"mac":"1","signal":-40.5,"tx_bytes":5,"rx_bytes":6},{"mac":"2"}]},
              {"ssid":"b","clients":[{"mac":"3"},{"mac":"4"},{"mac":"5"}]}]})");
  // Two plus three stations. Counting the interface's station "x" too would give six.
  ASSERT_EQ(m.wifi->clients, 5);
  EXPECT_EQ(m.wifi->wifi_clients[0].mac, "1");
  EXPECT_EQ(m.wifi->wifi_clients[0].signal, -40);
  EXPECT_EQ(m.wifi->wifi_clients[0].tx_bytes, 5);
  EXPECT_EQ(m.wifi->wifi_clients[0].rx_bytes, 6);
  EXPECT_EQ(m.wifi->wifi_clients[4].mac, "5");

  // An empty "wifi" list ({} from the agent) leaves the radio stations.
  for (const char* wifi : {"", R"(,"wifi":{})", R"(,"wifi":[])", R"(,"wifi":null)"}) {
    SCOPED_TRACE(wifi);
    // Each fragment brings its own leading comma, so the empty one leaves a document with no
    // "wifi" key at all.
    m = Decode(std::string(R"({"type":"DeviceMonitoring","interfaces":[
        {"name":"w0","wireless":{"clients":[{"mac":"a","bytes":{"rx":1,"tx":2}},{"mac":"b"}]}},
        {"name":"eth0"},
        {"name":"w1","wireless":{"clients":[{"mac":"c","tx_bytes":9,"bytes":{"rx":3,"tx":4}}]}}])") +
               wifi + "}");
    // Two stations on w0 and one on w1; eth0 has no radio and adds nothing.
    ASSERT_EQ(m.wifi->clients, 3);
    EXPECT_EQ(m.wifi->wifi_clients[0].mac, "a");
    EXPECT_EQ(m.wifi->wifi_clients[0].rx_bytes, 1);
    EXPECT_EQ(m.wifi->wifi_clients[0].tx_bytes, 2);
    EXPECT_EQ(m.wifi->wifi_clients[2].mac, "c");
    EXPECT_EQ(m.wifi->wifi_clients[2].tx_bytes, 9);  // the flat key wins
    // The fallback works key by key: this station has a flat tx_bytes but no rx_bytes, so 3 still
    // comes from the nested object.
    EXPECT_EQ(m.wifi->wifi_clients[2].rx_bytes, 3);
  }

  // No radio and no list: no "wifi".
  m = Decode(R"({"type":"DeviceMonitoring","interfaces":[{"name":"eth0"}]})");
  EXPECT_FALSE(m.wifi);
  // Malformed nested counters are ignored, not refused.
  m = Decode(R"({"type":"DeviceMonitoring","interfaces":[{"name":"w","wireless":{"clients":[
      {"mac":"a","bytes":{"rx":"1","tx":2.5},"rate":[1]}]}}]})");
  // Text, a fraction and an array in place of an object each leave the zero value, unlike a flat
  // key of the wrong type, which fails the agent form.
  EXPECT_EQ(m.wifi->wifi_clients.at(0).rx_bytes, 0);
  EXPECT_EQ(m.interfaces[0].wireless->clients[0].rx_rate, 0);
}

TEST_F(MonitoringTest, NullAndEmptyTablesAnywhere) {
  NetJSONMonitoring m = Decode(R"({"type":"DeviceMonitoring","general":null,
      "resources":{"load":null,"memory":null,"disk":[null,{"mount_point":null}],"swap":null,"cpus":null},
      "interfaces":[null,{"name":null,"statistics":null,"addresses":{},"link_supported":[null],
                    "wireless":{"ssid":null,"clients":[null,{"mac":null,"signal":null}]}}],
      "neighbors":{}, "wifi":null})");
  EXPECT_EQ(m.type, "DeviceMonitoring");
  EXPECT_FALSE(m.general);
  // A block that is present but holds only nulls is still a block; only a null in its own place
  // makes it absent.
  ASSERT_TRUE(m.resources);
  // A null list entry is kept as a zero record, not skipped, so positions and counts match the
  // input. The station count below follows the same rule.
  EXPECT_EQ(m.resources->disk.size(), 2u);
  ASSERT_EQ(m.interfaces.size(), 2u);
  EXPECT_EQ(m.wifi->clients, 2);

  // Agent "interfaces": {} is a list: none written, as with an empty list.
  m = Decode(R"({"type":"DeviceMonitoring","interfaces":{}})");
  EXPECT_TRUE(m.interfaces.empty());
  // Only the type is left: empty lists are omitted, and without a radio no "wifi" block is made.
  EXPECT_EQ(m.MarshalJSON(), R"({"type":"DeviceMonitoring"})");

  // Native lists take {} too; a top-level null is an empty document.
  m = Decode(R"({"interfaces":{},"resources":{"disk":{}},"wireless_performance":{}})");
  EXPECT_TRUE(m.resources->disk.empty());
  m = Decode("null");
  // The type is written even when empty.
  EXPECT_EQ(m.MarshalJSON(), R"({"type":""})");
}

TEST_F(MonitoringTest, BadInputIsAnErrorNeverACrash) {
  const std::string deep(100000, '[');
  // Closed correctly, so depth is the only thing wrong with the syntax. A decoder that recursed
  // without a bound could run out of stack on it.
  const std::string deep_closed = deep + std::string(100000, ']');
  // Puts the nesting under an unknown key: skipped values need the depth bound as well.
  const std::string deep_inside = R"({"type":"DeviceMonitoring","extra":)" + deep_closed + "}";
  // Puts it under local_time, which takes any JSON value and keeps its text, so no type check
  // would stop it.
  const std::string deep_local_time = R"({"general":{"local_time":)" + deep_closed + "}}";
  // The agent decoder must refuse the whole list too, including 1e400 under "cpu", a key it does
  // not know: a number out of range is an error even where its value is ignored. Empty input,
  // top-level values other than an object, and text after the document are errors as well.
  for (const std::string& doc :
       {std::string(""), std::string("{"), std::string("{\"type\":"), std::string("not json"), std::string("[]"),
        std::string("\"text\""), std::string("42"), std::string("{} {}"),
        std::string(R"({"resources":{"cpu":{"usage":1e400}}})"), deep, deep_closed, deep_inside, deep_local_time}) {
    SCOPED_TRACE(doc.substr(0, 40));
    NetJSONMonitoring m;
    EXPECT_FALSE(m.UnmarshalJSON(doc).has_value());
    OpenWrtMonitoring a;
    EXPECT_FALSE(a.UnmarshalJSON(doc).has_value());
  }
  // Nesting within bounds in an unknown key is fine.
  const std::string nested = std::string(50, '[') + std::string(50, ']');
  EXPECT_EQ(Decode(R"({"type":"DeviceMonitoring","extra":)" + nested + "}").type, "DeviceMonitoring");
}

TEST_F(MonitoringTest, InvalidUTF8BecomesReplacementCharacters) {
  const NetJSONMonitoring m = Decode(
      "{\"type\":\"DeviceMonitoring\",\"interfaces\":[{\"name\":\"w\",\"wireless\":{\"ssid\":\"caf\xE9\xFF\"}}]}");
  // Two bad bytes give two replacement characters, EF BF BD each; they are not merged into one,
  // and the valid text before them is kept.
  EXPECT_EQ(m.interfaces[0].wireless->ssid, "caf\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(MonitoringTest, NativeFormIsWrittenByPlainFieldMapping) {
  NetJSONMonitoring m;
  m.type = "NetJSONMonitoring";
  m.general.emplace().hostname = "ap<1>";
  ResourcesInfo& r = m.resources.emplace();
  r.cpu.usage = 12.5;
  r.disk.push_back(DiskInfo{"/", "", 10, 4, 6, 60});
  // The references taken here stay good only while no further interface or client is appended, as
  // growing a vector may move its elements.
  InterfaceInfo& i = m.interfaces.emplace_back();
  i.name = "wlan0";
  WirelessClient& c = i.wireless.emplace().clients.emplace_back();
  c.mac = "aa";
  c.rx_bytes = 5;
  // The count is set without any list, so "clients" is written as 1 and "wifi_clients" is left
  // out.
  m.wifi.emplace().clients = 1;
  // The thirteen values are positional and follow the member order of the struct. The distinct 1
  // to 7 at the end reveal swapped keys.
  m.wireless_performance.push_back(WirelessPerformanceInfo{"wlan0", "5G", 36, 0.5, 0, 0, 1, 2, 3, 4, 5, 6, 7});

  // Comparing the full text also fixes the key order and what is omitted: up, mtu and
  // chip_temperature vanish at zero, whereas a radio's zero channel is written. An absent
  // local_time and load_average become null, and angle brackets are escaped.
  EXPECT_EQ(m.MarshalJSON(),
            R"({"type":"NetJSONMonitoring",)"
            R"("general":{"hostname":"ap\u003c1\u003e","local_time":null,"uptime":0,"load_average":null},)"
            R"("resources":{"cpu":{"usage":12.5,"cores":0},"memory":{"total":0,"free":0,"used":0,"usage_percent":0},)"
            R"("disk":[{"path":"/","total":10,"free":4,"used":6,"usage_percent":60}]},)"
            R"("interfaces":[{"name":"wlan0","wireless":{"ssid":"","mode":"","channel":0,"frequency":0,)"
            R"("tx_power":0,"signal":0,"noise":0,"clients":[{"mac":"aa","signal":0,"rx_bytes":5}]}}],)"
            R"("wifi":{"clients":1,"signal_strength":0,"noise_level":0,"channel":0,"channel_width":0,)"
            R"("frequency":0,"tx_power":0},)"
            R"("wireless_performance":[{"interface":"wlan0","band":"5G","channel":36,"tx_per":0.5,"rx_per":0,)"
            R"("pbur":0,"rx_resource_drop":1,"tx_success":2,"tx_fail":3,"rx_success":4,"rx_crc_error":5,)"
            R"("current_bw_tx":6,"other_bw_tx":7}]})");
  // And it reads back to the same text.
  EXPECT_EQ(Decode(m.MarshalJSON()).MarshalJSON(), m.MarshalJSON());
}

TEST_F(MonitoringTest, AgentDecodingAlone) {
  OpenWrtMonitoring a;
  ASSERT_TRUE(a.UnmarshalJSON(Fixture("agent_neighbors_leases.json")).has_value());
  ASSERT_EQ(a.neighbors.size(), 2u);
  EXPECT_EQ(a.neighbors[1].state, "STALE");
  ASSERT_TRUE(a.interfaces);
  EXPECT_EQ((*a.interfaces)[2].addresses[1].mask, 64);
  EXPECT_EQ((*a.interfaces)[2].bridge_members.size(), 3u);
  EXPECT_EQ((*a.interfaces)[1].speed, "1000F");
  // 500 % 11 is 5.
  EXPECT_EQ((*a.interfaces)[1].statistics->multicast, 500 % 11);
  EXPECT_EQ(a.resources->memory->shared, 1048576);
  // The wrong type anywhere in the agent form is an error here.
  EXPECT_FALSE(a.UnmarshalJSON(R"({"interfaces":[{"addresses":[{"mask":"24"}]}]})").has_value());
  // The refused document has no neighbors, so a decoder that cleared or filled the record early
  // would leave zero here.
  EXPECT_EQ(a.neighbors.size(), 2u);  // untouched on error
}

// UnmarshalJSON reads most documents in one pass, without a parsed tree; it
// must agree with the tree's decoding on every document: the same record, or
// the same error text. Each leaf of the fixtures and of a native document is
// replaced in turn by values of every kind, and some texts only the tree takes.
TEST_F(MonitoringTest, OnePassReadingAgreesWithTheTree) {
  std::vector<std::string> docs;
  const std::string native = R"({"type":"NetJSON","general":{"hostname":"ap","uptime":1000,"local_time":null},)"
                             R"("resources":{"cpu":{"usage":3.5,"cores":2},"disk":[{"path":"/","total":10}]},)"
                             R"("interfaces":[{"name":"wlan0","type":"wireless","statistics":{"rx_bytes":5},)"
                             R"("wireless":{"ssid":"Office","clients":[{"mac":"02:00:00:00:00:01","signal":-50,)"
                             R"("rx_bytes":1000,"tx_bytes":500,"connected_time":600,"ht":true,"rate":{"rx":5}}]}}],)"
                             R"("wifi":{"clients":1,"wifi_clients":[{"mac":"m","signal":-4}]},)"
                             R"("wireless_performance":[{"interface":"wlan0","band":"2g","tx_per":0.5,"channel":6}]})";
  // Chosen to reach different number and type paths. 18446744073709551616 is 2^64, too big for any
  // 64-bit integer, and the last entry mixes an integral and a fractional counter to exercise the
  // nested "bytes" and "rate" fallback.
  const char* replacements[] = {"null",
                                "false",
                                "-0",
                                "-7",
                                "2.5",
                                "1.8765432109876e+14",
                                "18446744073709551616",
                                "\"x\"",
                                "[]",
                                "{}",
                                "[1,null]",
                                "{\"rx\":1,\"tx\":2.5}"};
  std::vector<std::string> bases = {native};
  for (const char* f : {"agent_two_radios.json", "agent_neighbors_leases.json"}) {
    bases.push_back(Fixture(f));
  }
  // Members in the agent's order and in the reverse of it: a lookup that
  // goes on from the last member found must find the others all the same.
  std::function<nlohmann::ordered_json(const nlohmann::ordered_json&)> reversed = [&](const nlohmann::ordered_json& v) {
    // ordered_json keeps members in insertion order, whereas plain json sorts its keys and would
    // undo the reversal.
    nlohmann::ordered_json out = v;
    if (v.is_object()) {
      // Starts from an empty object, because assigning to keys that already exist would leave them
      // in their old places.
      out = nlohmann::ordered_json::object();
      std::vector<std::pair<std::string, nlohmann::ordered_json>> members;
      for (const auto& [key, value] : v.items()) members.emplace_back(key, value);
      for (auto it = members.rbegin(); it != members.rend(); ++it) out[it->first] = reversed(it->second);
    } else if (v.is_array()) {
      // Items are reversed inside but keep their positions, since the order of a list is part of
      // its meaning.
      for (auto& item : out) item = reversed(item);
    }
    return out;
  };
  for (const std::string& base : bases) {
    docs.push_back(base);
    docs.push_back(reversed(nlohmann::ordered_json::parse(base)).dump());
    // Plain json sorts members by key, so the mutated documents also try a third, alphabetical
    // order.
    const nlohmann::json tree = nlohmann::json::parse(base);
    // Flattening maps a JSON pointer to each leaf, and that pointer later locates the same leaf in
    // the tree.
    const nlohmann::json flat = tree.flatten();
    std::set<std::string> shapes;  // each field once, not once per station
    for (auto it = flat.begin(); it != flat.end(); ++it) {
      std::string shape;
      for (const char c : it.key()) {
        // A run of digits shrinks to one '#': "/interfaces/12/mtu" becomes "/interfaces/#/mtu".
        // Only the first leaf of each such shape is mutated, which keeps the number of documents
        // small with many stations.
        if (c < '0' || c > '9' || shape.empty() || shape.back() != '#') shape += (c >= '0' && c <= '9') ? '#' : c;
      }
      if (!shapes.insert(shape).second) continue;
      for (const char* r : replacements) {
        // A fresh copy for each replacement, so a document differs from its base in one leaf only.
        nlohmann::json changed = tree;
        changed[nlohmann::json::json_pointer(it.key())] = nlohmann::json::parse(r);
        docs.push_back(changed.dump());
      }
    }
  }
  for (const std::string& extra : {
           // Space everywhere, keys given twice (the last one holds), unknown keys of every kind.
           std::string(" {\n\t\"type\" : \"DeviceMonitoring\" ,\r\n \"general\":{\"hostname\":\"a\"},"
                       "\"general\":{\"uptime\":5}, \"x\":[{\"y\":[true,false,null,-1.5e-3]}]} "),
           std::string(R"({"type":"DeviceMonitoring","interfaces":[{"name":"w","wireless":{"clients":[)"
                       R"({"mac":"a","rx_rate":null,"rate":{"rx":1,"rx":2},"bytes":{"rx":3},"rx_bytes":4}]}}]})"),
           std::string(R"({"type":"DeviceMonitoring","type":"NetJSON","general":{"local_time":5}})"),
           std::string(R"({"type":"NetJSON","general":{"local_time":"x"}})"),
           // Escapes, control bytes, non-ASCII text and bad syntax: left to the tree.
           std::string(R"({"type":"DeviceMonitoring","general":{"hostname":"a"bé"}})"),
           std::string("{\"type\":\"DeviceMonitoring\",\"general\":{\"hostname\":\"caf\xC3\xA9 \xFF\"}}"),
           std::string("{\"general\":{\"hostname\":\"a\tb\"}}"),
           std::string("{\"a\":1,}"),
           std::string("[1,]"),
           std::string("{\"a\" 1}"),
           std::string("01"),
           std::string("1."),
           std::string("-"),
           std::string(".5"),
           std::string("1e"),
           std::string("tru"),
           std::string("nul"),
           std::string("{} x"),
           std::string(""),
           std::string("1e400"),
           std::string(R"({"resources":{"cpu":{"usage":-1e400}}})"),
           std::string(R"({"resources":{"cpu":{"usage":1e-400}}})"),
           std::string(130, '[') + std::string(130, ']'),
           std::string(100, '[') + std::string(100, ']'),
           std::string("null"),
           std::string("\"DeviceMonitoring\""),
       }) {
    // These go in as raw text. Passing them through a JSON library first would drop the spacing
    // and repeated keys, and reject the malformed ones.
    docs.push_back(extra);
  }
  for (const std::string& doc : docs) {
    SCOPED_TRACE(doc.substr(0, 200));
    NetJSONMonitoring read;
    const auto st = read.UnmarshalJSON(doc);
    const auto tree = DecodeMonitoringFromTree(doc);
    // Success must agree before either side is read: the record exists only on success and the
    // error only on failure.
    ASSERT_EQ(st.has_value(), tree.has_value()) << (st ? "" : st.error().What()) << (tree ? "" : tree.error().What());
    if (st) {
      EXPECT_EQ(read.MarshalJSON(), tree->MarshalJSON());
    } else {
      // Error texts must match exactly, so a change to the wording or field path in one decoder
      // has to be made in the other.
      EXPECT_EQ(st.error().What(), tree.error().What());
    }
  }
}

}  // namespace
}  // namespace qelvar::netjson
