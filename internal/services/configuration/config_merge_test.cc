/*
 * Pins down the text that ConfigService::mergeConfigs returns for a base and an overlay. One
 * parameterised test feeds every row of a table through the call and compares the result byte for
 * byte, so key order, spacing and escapes count as much as the values. A separate test covers
 * input that is not an object, on either side. The rows are independent of each other and share no
 * state.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/services/configuration/config_service.h"

namespace qelvar::services {
namespace {

// An absent side (nullopt) is a different input from the text "null" and from an empty text: the
// first two merge as if they had no members, the last is an error. `name` becomes the suffix of
// the test's name, so it has to be unique in the table and made of letters, digits or underscores.
struct MergeCase {
  const char* name;
  std::optional<std::string> base;
  std::optional<std::string> overlay;
  const char* merged;
};

class DeepMergeTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(DeepMergeTest, Merges) {
  const MergeCase& c = GetParam();
  auto got = ConfigService::mergeConfigs(c.base, c.overlay);
  // Must be an ASSERT: the next line dereferences the result, which holds no text after a failure.
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(*got, c.merged);
}

// A matching list item is replaced whole, not merged: in InterfacesByName the overlay's "lan"
// takes the base item's place, so "proto" is gone, "wan" stays and "guest" goes to the end. With
// repeated names only the first match is replaced: r/1, r/2 under r/3 gives r/3, r/2, while both
// new "n" items are added. Firewall rules are joined without removing duplicates, so {"n":1}
// appears twice.
INSTANTIATE_TEST_SUITE_P(
    Rules, DeepMergeTest,
    ::testing::Values(
        MergeCase{"EmptyOverlaySortsTheBase", R"({"b":1,"a":{"d":2,"c":3}})", "{}", R"({"a":{"c":3,"d":2},"b":1})"},
        MergeCase{"AbsentSides", std::nullopt, std::nullopt, "{}"},
        MergeCase{"NullOverlayHasNoMembers", R"({"a":1})", "null", R"({"a":1})"},
        MergeCase{"NullMemberReplaces", R"({"a":{"x":1}})", R"({"a":null})", R"({"a":null})"},
        MergeCase{"InterfacesByName", R"({"interfaces":[{"name":"lan","mtu":1500,"proto":"static"},{"name":"wan"}]})",
                  R"({"interfaces":[{"name":"lan","mtu":9000},{"name":"guest"}]})",
                  R"({"interfaces":[{"mtu":9000,"name":"lan"},{"name":"wan"},{"name":"guest"}]})"},
        MergeCase{"UnnamedItemsGoOnlyWhenBothHoldTheList", R"({"interfaces":[{"type":"x"},{"name":"a"}]})",
                  R"({"interfaces":[{"name":"b"},{"mtu":1}]})", R"({"interfaces":[{"name":"a"},{"name":"b"}]})"},
        MergeCase{"OneSideListIsTakenAsItIs", R"({"x":1})", R"({"interfaces":[{"type":"x"}]})",
                  R"({"interfaces":[{"type":"x"}],"x":1})"},
        MergeCase{"PlainDnsServerItemsGo", R"({"dns_servers":["8.8.8.8",{"address":"1.1.1.1"}]})",
                  R"({"dns_servers":[{"address":"9.9.9.9"}]})",
                  R"({"dns_servers":[{"address":"1.1.1.1"},{"address":"9.9.9.9"}]})"},
        MergeCase{"OtherListsAreReplaced", R"({"openvpn":[{"name":"a"}],"leds":[1]})",
                  R"({"openvpn":[{"name":"b"}],"leds":[2]})", R"({"leds":[2],"openvpn":[{"name":"b"}]})"},
        MergeCase{"RepeatedIdentities", R"({"radios":[{"name":"r","v":1},{"name":"r","v":2}]})",
                  R"({"radios":[{"name":"r","v":3},{"name":"n","v":4},{"name":"n","v":5}]})",
                  R"({"radios":[{"name":"r","v":3},{"name":"r","v":2},{"name":"n","v":4},{"name":"n","v":5}]})"},
        MergeCase{"DnsResolversUnited", R"({"dns_resolvers":["a","b",1]})", R"({"dns_resolvers":["b","c"]})",
                  R"({"dns_resolvers":["a","b","c"]})"},
        MergeCase{"GeneralIsShallow", R"({"general":{"ntp_servers":["a","b"],"ssh_keys":["k1"],"x":{"p":1,"q":2}}})",
                  R"({"general":{"ntp_servers":["b","c"],"ssh_keys":["k2"],"x":{"p":3}}})",
                  R"({"general":{"ntp_servers":["a","b","c"],"ssh_keys":["k1","k2"],"x":{"p":3}}})"},
        MergeCase{
            "FirewallRules",
            R"({"firewall":{"rules":[{"n":1}],"forwards":[1],"zones":[{"name":"lan","a":1}],"defaults":{"a":1}}})",
            R"({"firewall":{"rules":[{"n":1}],"forwards":[2],"zones":[{"name":"lan","b":2}],"defaults":{"b":2}}})",
            R"({"firewall":{"defaults":{"b":2},"forwards":[1,2],"rules":[{"n":1},{"n":1}],"zones":[{"b":2,"name":"lan"}]}})"},
        MergeCase{"FirewallOverAnArrayReplaces", R"({"firewall":[1]})", R"({"firewall":{"rules":[]}})",
                  R"({"firewall":{"rules":[]}})"},
        // The keyed-list names count at any object depth; inside list items and
        // inside "general" they do not.
        MergeCase{"KeyedListsAtDepth", R"({"x":{"files":[{"path":"/a","c":"1"}]}})",
                  R"({"x":{"files":[{"path":"/a","c":"2"},{"path":"/b"}]}})",
                  R"({"x":{"files":[{"c":"2","path":"/a"},{"path":"/b"}]}})"},
        MergeCase{"NotInsideGeneral", R"({"general":{"interfaces":[{"name":"a"}]}})",
                  R"({"general":{"interfaces":[{"name":"b"}]}})", R"({"general":{"interfaces":[{"name":"b"}]}})"},
        MergeCase{"Escapes", R"({"a":"x"})", R"({"b":"<&>"})", R"({"a":"x","b":"\u003c\u0026\u003e"})"}),
    [](const auto& info) { return info.param.name; });

TEST(DeepMerge, NonObjectsFail) {
  for (const char* bad : {"[1]", "\"text\"", "3", ""}) {
    // The other side is a valid empty object, so a failure can only come from `bad`. An empty text
    // that is present fails too, unlike an absent side.
    EXPECT_FALSE(ConfigService::mergeConfigs(std::string(bad), std::string("{}"))) << bad;
    EXPECT_FALSE(ConfigService::mergeConfigs(std::string("{}"), std::string(bad))) << bad;
  }
}

}  // namespace
}  // namespace qelvar::services
