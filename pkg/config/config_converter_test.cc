/*
 * Pins the bytes ConfigConverter produces and checks how it treats odd or unusable input. A
 * typical case converts a document through Archive, which uses a new converter with the default
 * password "kiwis", then unpacks it through Entries to compare names, order, modes and contents.
 * The byte layout is held against the system's tar and gzip, against fixed MD5 values, and against
 * the converter's second entry point, which takes a document already read. Cases about log lines
 * capture stdout around the conversion, so they depend on the logger writing there. The
 * comparisons with system tools need a shell with tar and gzip.
 */
#include "pkg/config/config_converter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/netjson/document.h"
#include "pkg/netjson/document_testing.h"
#include "pkg/template/renderer.h"
#include "platform/archive/archive_testing.h"
#include "platform/core/json_writer.h"
#include "platform/crypto/crypto.h"

namespace qelvar::pkgconfig {
namespace {

namespace tu = archive::test_util;
using tu::Quote;
using tu::ReadFile;
using tu::RunShell;
using tu::TarEntry;
using tu::TempDir;

// QELVAR_SOURCE_DIR names the source root; without it the path is relative to the working
// directory, so the test binary must then be started from that root.
std::string Realistic() {
  const char* src = std::getenv("QELVAR_SOURCE_DIR");
  return ReadFile(std::string(src ? src : ".") + "/pkg/config/testdata/three_radio_ap.json");
}

// A logger of its own for each converter: the cases below each look for their
// line, and one shared logger would fold the sixth repeat into a summary.
ConfigConverter Converter() { return ConfigConverter(logger::NewSimpleLogger("config.converter"), "kiwis"); }

// EXPECT is used because gtest's ASSERT macros return without a value and do not compile in a
// function that returns one. After a failure the caller goes on with an empty string.
std::string Archive(std::string_view netjson) {
  auto gz = Converter().ConvertToTarGz(netjson, "ap-test");
  EXPECT_TRUE(gz.has_value()) << (gz ? "" : gz.error().What());
  return gz.value_or("");
}

// Both steps record a failure and fall back to an empty value, so a broken archive comes back as
// an empty list with the test already marked as failed.
std::vector<TarEntry> Entries(const std::string& gz) {
  auto tar = tu::Gunzip(gz);
  EXPECT_TRUE(tar.has_value());
  auto entries = tu::ListTar(tar.value_or(""));
  EXPECT_TRUE(entries.has_value());
  return entries.value_or(std::vector<TarEntry>{});
}

// Keeps archive order and repeated names, so comparing the result with a list checks the order and
// the duplicates as well as which entries are there.
std::vector<std::string> Names(const std::vector<TarEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

// Gives the first match, or null when the name is absent. The pointer goes into the caller's
// vector, so that vector has to outlive it and stay unchanged.
const TarEntry* Find(const std::vector<TarEntry>& entries, const std::string& name) {
  for (const auto& e : entries) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

TEST(ConfigArchive, TarStreamMatchesGnuTar) {
  std::string gz = Archive(Realistic());
  auto tar = tu::Gunzip(gz);
  ASSERT_TRUE(tar.has_value());
  auto entries = tu::ListTar(*tar);
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(Names(*entries),
            (std::vector<std::string>{"etc/config/system", "etc/config/network", "etc/config/wireless",
                                      "etc/config/openwisp-monitoring", "etc/banner", "etc/dropbear/authorized_keys",
                                      "etc/rc.local", "etc/hotplug.d/iface/99-notify", "etc/qelvar/netjson.json"}));

  // The listed entries are written out as real files with their own contents and modes, and GNU
  // tar packs them again. The names are passed one by one in archive order, because tar writes its
  // arguments in the order given and naming files rather than directories adds no directory
  // entries.
  TempDir dir;
  std::string names;
  for (const auto& e : *entries) {
    tu::WriteFile(dir / ("tree/" + e.name), e.content, e.mode);
    names += " " + Quote(e.name);
  }
  // The flags remove what would differ between machines: times and owner ids are 0 and
  // --numeric-owner leaves the user and group names out. With -b 1 a record is one 512-byte block,
  // so nothing follows the two closing NUL blocks; the default factor of 20 would pad the file to
  // a multiple of 10240 bytes.
  ASSERT_TRUE(RunShell("cd " + Quote(dir / "tree") +
                       " && tar --format=ustar -b 1 --mtime=@0 --owner=0 --group=0 --numeric-owner -cf " +
                       Quote(dir / "gnu.tar") + names));
  // Compared inside EXPECT_TRUE so that a mismatch does not print two binary streams.
  EXPECT_TRUE(ReadFile(dir / "gnu.tar") == *tar);

  // The deflate body is gzip's own at -6; only the OS byte of the header differs.
  tu::WriteFile(dir / "ours.tar", *tar);
  // With -n gzip stores neither name nor time, so its header is the bare ten bytes and both bodies
  // start at offset 10.
  ASSERT_TRUE(RunShell("gzip -n -6 -c " + Quote(dir / "ours.tar") + " > " + Quote(dir / "gnu.tar.gz")));
  std::string gnu_gz = ReadFile(dir / "gnu.tar.gz");
  // The explicit length is needed because the header holds NUL bytes: built from the literal
  // alone, the string would end after its first three bytes.
  EXPECT_EQ(gz.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  // What follows the header is the deflate data and the trailer with the CRC-32 and the length, so
  // this covers both.
  EXPECT_TRUE(gz.substr(10) == gnu_gz.substr(10));
}

// The archive has no directory entries, so this also shows that an ordinary tar creates the parent
// directories by itself.
TEST(ConfigArchive, SystemTarUnpacksEveryEntry) {
  std::string gz = Archive(Realistic());
  auto entries = Entries(gz);
  TempDir dir;
  tu::WriteFile(dir / "config.tar.gz", gz);
  ASSERT_TRUE(RunShell("mkdir -p " + Quote(dir / "out") + " && tar -xzf " + Quote(dir / "config.tar.gz") + " -C " +
                       Quote(dir / "out")));
  size_t files = 0;
  // Each regular file adds 1 and each directory 0. A total equal to the number of entries means
  // that no entry overwrote another and that nothing else was unpacked.
  for (const auto& p : std::filesystem::recursive_directory_iterator(dir / "out")) files += p.is_regular_file();
  EXPECT_EQ(files, entries.size());
  for (const auto& e : entries) {
    EXPECT_EQ(ReadFile(dir / ("out/" + e.name)), e.content) << e.name;
    auto perms = std::filesystem::status(dir / ("out/" + e.name)).permissions();
    // Only the nine permission bits are compared, not setuid, setgid or sticky. For an ordinary
    // user tar applies the umask while unpacking, so the comparison holds for modes the umask does
    // not cut, such as 0644 or 0755 under 022.
    EXPECT_EQ(static_cast<unsigned>(perms) & 0777u, e.mode & 0777u) << e.name;
  }
}

// Run again by the test below in a child process, which writes its checksum
// to the file named by QELVAR_MD5_CHILD_OUT.
TEST(ConfigArchive, SameChecksumInTwoProcesses) {
  const std::string md5 = crypto::Md5Hex(Archive(Realistic()));
  ASSERT_EQ(md5.size(), 32u);
  // A child leaves here. Without this return each child would go on to start children of its own,
  // without end.
  if (const char* out = std::getenv("QELVAR_MD5_CHILD_OUT")) {
    tu::WriteFile(out, md5);
    return;
  }
  // A second conversion in the same process comes first, so that state carried from one call to
  // the next shows up apart from differences between processes.
  EXPECT_EQ(crypto::Md5Hex(Archive(Realistic())), md5);
  TempDir dir;
  // On Linux this link names the running binary, so the children run the same build wherever it
  // was started from.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  for (const char* name : {"child1", "child2"}) {
    // The assignment in front of the command sets the variable for the child alone. The child
    // inherits the working directory and QELVAR_SOURCE_DIR, so it reads the same document, and the
    // filter keeps it to this one test.
    ASSERT_TRUE(RunShell("QELVAR_MD5_CHILD_OUT=" + Quote(dir / name) + " " + Quote(self) +
                         " --gtest_filter=ConfigArchive.SameChecksumInTwoProcesses > /dev/null"));
    EXPECT_EQ(ReadFile(dir / name), md5) << name;
  }
}

// Agents compare the MD5 of what they downloaded with the one they polled,
// and a fleet re-downloads everything when the bytes of an unchanged input
// move. These are the bytes of today's build for a realistic document, raw
// and rendered the way a device's template is: a change to the renderer, the
// UCI writer, the tar headers or the deflate call that shows here is a change
// every AP will see.
TEST(ConfigArchive, KnownInputsKeepTheirBytes) {
  // The tar and the gzip stream are pinned apart to narrow down a change: if only the second
  // checksum moves, the contents and tar headers are the same and the difference lies in the
  // compression.
  const std::string raw = Archive(Realistic());
  EXPECT_EQ(crypto::Md5Hex(tu::Gunzip(raw).value_or("")), "0a16e809c7ec379c29ef4afae4891773");
  EXPECT_EQ(crypto::Md5Hex(raw), "be9e39b4780c5cd661dc65b5da6a4bc3");

  auto renderer = pkgtemplate::NewRenderer();
  const nlohmann::json context = {
      {"hostname", "ap-3f-east-01"}, {"ssid_prefix", "Corp"}, {"wifi_key", "s3cret-key-2024"}};
  // The template text is the dump of the parsed document: compact and with sorted keys, as
  // nlohmann's default object type keeps them. The first two rows of ArchiveBytesStayPinned expect
  // the same checksums from the file's own text and from this form.
  auto rendered = renderer->RenderTemplate(
      {"6f1c2d3e-0000-4000-8000-000000000001", "three-radio", "generic", nlohmann::json::parse(Realistic()).dump()},
      context);
  ASSERT_TRUE(rendered.has_value());
  EXPECT_EQ(crypto::Md5Hex(*rendered), "13059f1f4235bc4880bf2b4cd333c30b");
  EXPECT_EQ(crypto::Md5Hex(Archive(*rendered)), "d5304777932f73ead61bf47b2c7275db");
}

// The bytes of today's build over a spread of templates and documents:
// placeholders of every form, radios, lists, characters the writer escapes,
// invalid UTF-8 from a variable, nesting at the parser's bounds, keys out of
// order and repeated, number forms, empty sections and custom files. Each row
// renders the text with its context and packs both the rendered and the raw
// text; "-" stands for a failure. A faster path through the renderer, the
// converter or the archive must leave every one of these as it is.
TEST(ConfigArchive, ArchiveBytesStayPinned) {
  // Repeats `open` and `close` around `inner`: nest(2, "[", "1", "]") gives "[[1]]".
  auto nest = [](int levels, const std::string& open, const std::string& inner, const std::string& close) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += open;
    s += inner;
    for (int i = 0; i < levels; ++i) s += close;
    return s;
  };
  // The values are chosen for what they do to the output: markup characters and quotes in "host",
  // an apostrophe and U+2028 in "ssid", a number, a list and an object where text is expected, and
  // the bytes FF FE in "bad", which are not valid UTF-8. The hex escape before the final y ends
  // there because y is no hex digit.
  const nlohmann::json vars = {{"host", "ap-<1>&\"q\""},
                               {"n", 6},
                               {"d", 2.5},
                               {"ssid", "Corp's \u2028 net"},
                               {"list", {1, "a", true}},
                               {"obj", {{"k", nullptr}}},
                               {"bad", "x\xff\xfey"},
                               {"hostname", "ap-3f-east-01"},
                               {"ssid_prefix", "Corp"},
                               {"wifi_key", "s3cret-key-2024"}};
  // How to read a row: in "nesting 128" the text renders, but both archives fail because an array
  // is no document. Where the second and third checksums are equal, as in "number forms",
  // rendering made no difference to the archive. With no variables the placeholder stays in the
  // text, so that row has equal checksums too.
  struct Case {
    std::string what;
    std::string text;
    nlohmann::json context;
    std::string want;  // rendered text MD5, its archive's MD5, the raw text's archive MD5
  } cases[] = {
      {"realistic", Realistic(), vars,
       "13059f1f4235bc4880bf2b4cd333c30b d5304777932f73ead61bf47b2c7275db be9e39b4780c5cd661dc65b5da6a4bc3"},
      {"realistic as stored", nlohmann::json::parse(Realistic()).dump(), vars,
       "13059f1f4235bc4880bf2b4cd333c30b d5304777932f73ead61bf47b2c7275db be9e39b4780c5cd661dc65b5da6a4bc3"},
      {"placeholders of every form",
       R"({"general":{"hostname":"{{host}}","description":"{{.host}}-{{ host }}-{{n}}-{{.d}}",)"
       R"("timezone":"{{tz | default \"UTC\"}}","contact":"{{.missing | default \"nobody\"}}"},)"
       R"("x":["{{list}}","{{obj}}","{{bad}}","{{n","}}{{"]})",
       vars, "b97bce1e18d115d190868c0b3aba9f4c 2638a9e487a445d84e347e6ad2e974a4 2caa74de4724471bd492f95fc4fd929b"},
      {"radios and wifi interfaces",
       R"({"radios":[{"name":"radio0","protocol":"802.11n","channel":6,"channel_width":20,"country":"DE"},)"
       R"({"name":"radio1","band":"5g","channel":36,"channel_width":80,"disabled":true,"mumimo":true},)"
       R"({"name":"radio2","protocol":"802.11ax","channel":149,"txpower_lvl":"50"}],)"
       R"("interfaces":[{"name":"wlan0","type":"wireless","wireless":{"radio":"radio0","ssid":"{{ssid}}",)"
       R"("mode":"access_point","network":["lan","guest"],"encryption":{"protocol":"wpa2_personal",)"
       R"("key":"k'ey","ciphers":["ccmp","tkip"]}}},{"name":"lan","type":"bridge","bridge_members":["eth0","eth1"],)"
       R"("addresses":[{"proto":"static","address":"10.0.0.1","mask":24}],"dhcp":{"enabled":true,"start":100,)"
       R"("limit":50,"dns":["1.1.1.1"]},"mtu":1500}],"dns_servers":["8.8.8.8","{{host}}"],"dns_search":["lan"]})",
       vars, "73164c8e5aefccbd61a0b3680fbde77f b5c2de095f040f86648918fd5309437f 2513862c69ee58cfb6ff8531affdbc70"},
      {"escapes and odd characters",
       R"({"a":"<>&\"\\\/\b\f\n\r\t\u0001\u007f\u00e9\u2028\u2029\ud83d\ude00","é":"ü","\u0041":"k","":"")"
       R"(,"general":{"hostname":"tab\there","location":"quote ' and \u0000 nul"}})",
       vars, "591aa975a7bcbc8646a5192a86936cf1 b6239fc43e9292215b6d056544135953 b6239fc43e9292215b6d056544135953"},
      {"whitespace, unsorted and repeated keys",
       "{ \"z\" : 1 ,\n\t\"a\" : [ 1 , 2 ] , \"m\": {\"b\":1,\"a\":2}, \"a\": \"{{host}}\" }\r\n", vars,
       "ec1ed1b45cf8a481eef72118de532632 57f73837399a96ef1c7691137472ae67 15460864acfbbfca031c3c92b564e5cc"},
      {"number forms",
       R"({"n":[0,-0,1.0,1.5,-2.25,1e6,1E-7,2000000,123456789012345678901234,18446744073709551615,)"
       R"(-9223372036854775808,0.1,1e21,9007199254740993,5e-324,1.7976931348623157e308],"general":{"hostname":12}})",
       vars, "d72e13909b7c9837820df70ff3cacbd5 3dbb7d621f1076c006b785bcaf5755db 3dbb7d621f1076c006b785bcaf5755db"},
      {"number beyond a double", R"({"n":1e400})", vars, "- - -"},
      {"empty sections",
       R"({"general":{},"ntp":{},"interfaces":[],"radios":[{}],"files":[],"dns_servers":[],"x":{"y":[]},)"
       R"("openwisp-monitoring":{},"s":""})",
       vars, "17f4b178cfea5eab652d971bccbe904a a43164bd777233a206af7b4ca1dc6461 a43164bd777233a206af7b4ca1dc6461"},
      {"files entries",
       R"({"files":[{"path":"/etc/banner","contents":"hi {{host}}\n","mode":"0600"},{"path":"/etc/a/../b"},)"
       R"({"path":"/etc/no-newline","contents":"x"},{"path":"/)" +
           std::string(150, 'd') +
           R"(/f","contents":"long"},)"
           R"({"path":"/etc/ünï","contents":""}]})",
       vars, "ec381a65b2d83e0e4c633496ed0530d9 40b65458c47c4809a33355d123943443 e83d37d8e817effcabda68c99c9557a2"},
      {"nesting 127", nest(127, R"({"a":)", "1", "}"), vars,
       "8adff8bc4c7d6ad2280d4b7a478d9b8a a82a83d56510ca32b58f0132f8af665e a82a83d56510ca32b58f0132f8af665e"},
      {"nesting 128", nest(128, "[", "\"{{n}}\"", "]"), vars, "6929a8ced05e1b660468e7598e3753f4 - -"},
      {"nesting 129", nest(129, "[", "1", "]"), vars, "- - -"},
      {"null", "null", vars,
       "37a6259cc0c1dae299a7866489dff0bd ebf1110d00cf1b3ce35c565b8a33a3ac ebf1110d00cf1b3ce35c565b8a33a3ac"},
      {"not an object", R"(["{{host}}"])", vars, "b85ff738b0070dea0f89b154fcd8d643 - -"},
      {"malformed", R"({"a":)", vars, "- - -"},
      {"invalid UTF-8 in the text", "{\"a\":\"\xff\"}", vars, "- - -"},
      {"lone surrogate", R"({"a":"\ud800"})", vars, "- - -"},
      {"no variables", R"({"general":{"hostname":"{{host}}"}})", nlohmann::json::object(),
       "fb0c4f497edc8ea3e84788394c615421 42bef61e1444b2ff81daace7bbf25d44 42bef61e1444b2ff81daace7bbf25d44"},
      {"variables not an object", R"({"general":{"hostname":"{{host}}"}})", nlohmann::json::array({1}),
       "fb0c4f497edc8ea3e84788394c615421 42bef61e1444b2ff81daace7bbf25d44 42bef61e1444b2ff81daace7bbf25d44"},
  };
  // A failure becomes "-", so a row pins a refusal as firmly as it pins bytes: input that starts
  // to be accepted changes the string and fails the row.
  auto md5_or_dash = [](const core::Result<std::string>& r) { return r ? crypto::Md5Hex(*r) : std::string("-"); };
  for (const auto& c : cases) {
    // Many rows fail or warn on purpose; the capture keeps their log lines out of the test's own
    // output.
    testing::internal::CaptureStdout();
    // Each row uses the same template id, so each gets a new renderer: nothing kept from one row
    // can answer for the next.
    auto rendered = pkgtemplate::NewRenderer()->RenderTemplate({"id", c.what, "generic", c.text}, c.context);
    // When rendering failed there is no text to convert, so a failure is put in its place and the
    // second column reads "-" as well.
    auto from_rendered =
        rendered ? Converter().ConvertToTarGz(*rendered, "ap") : core::Result<std::string>(core::Fail("-"));
    auto from_raw = Converter().ConvertToTarGz(c.text, "ap");
    testing::internal::GetCapturedStdout();
    // All three results are compared as one string, in the order of `want`, so a failing row
    // prints which of them moved.
    EXPECT_EQ(md5_or_dash(rendered) + " " + md5_or_dash(from_rendered) + " " + md5_or_dash(from_raw), c.want) << c.what;
  }
}

// Shows which input leads to which entry. A section of the wrong type, or null, gives no UCI file,
// and the DNS lists and routes alone do not bring about a network file. A custom file called
// etc/config/system does not replace the generated one: both are in the archive with the custom
// file later, so unpacking in order leaves the custom text. Of the six elements in the last row
// two remain, "/b" as "b" and "a/rel" unchanged.
TEST(ConfigArchive, EntryTable) {
  struct Case {
    const char* what;
    const char* netjson;
    std::vector<std::string> names;
  } cases[] = {
      {"empty object", "{}", {"etc/qelvar/netjson.json"}},
      {"null", "null", {"etc/qelvar/netjson.json"}},
      {"general and ntp",
       R"({"general": {"hostname": "a"}, "ntp": {}})",
       {"etc/config/system", "etc/qelvar/netjson.json"}},
      {"general not an object", R"({"general": "a", "ntp": [1]})", {"etc/qelvar/netjson.json"}},
      {"monitoring null", R"({"openwisp-monitoring": null})", {"etc/qelvar/netjson.json"}},
      {"dns lists and routes only",
       R"({"dns_servers": ["8.8.8.8"], "dns_search": ["x"], "routes": [{}]})",
       {"etc/qelvar/netjson.json"}},
      {"second etc/config/system",
       R"({"general": {}, "files": [{"path": "/etc/config/system", "contents": "mine"}]})",
       {"etc/config/system", "etc/config/system", "etc/qelvar/netjson.json"}},
      {"files in list order, unusable ones passed over",
       R"({"files": [{"path": "/b", "contents": "1"}, 7, {"path": ""}, {"contents": "x"}, {"path": 3},
                     {"path": "a/rel"}]})",
       {"b", "a/rel", "etc/qelvar/netjson.json"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Names(Entries(Archive(c.netjson))), c.names) << c.what;

  // The netjson.json entry keeps null and the empty object apart, although both give an archive
  // with that single entry.
  auto null_entries = Entries(Archive("null"));
  ASSERT_EQ(null_entries.size(), 1u);
  EXPECT_EQ(null_entries[0].content, "null");
  EXPECT_EQ(Entries(Archive("{}"))[0].content, "{}");
}

// One document fills all four UCI files, so a section written to the wrong file shows as extra
// text in one and missing text in another.
TEST(ConfigArchive, UCIFilesHoldOnlyTheirSections) {
  auto entries = Entries(Archive(R"({
    "general": {"hostname": "ap1", "ula_prefix": "fd00::/48"},
    "ntp": {"enabled": true},
    "interfaces": [
      {"name": "lan", "type": "bridge", "bridge_members": ["eth0"], "dhcp": {"enabled": true, "start": 100}},
      {"name": "wlan0", "type": "wireless", "wireless": {"radio": "radio0", "ssid": "Bob's AP"}}],
    "radios": [{"name": "radio0", "band": "2g"}],
    "openwisp-monitoring": [{"interval": 120}]})"));
  // The four UCI files and netjson.json.
  ASSERT_EQ(entries.size(), 5u);
  // The document sets only the hostname here; the password is the converter's default and the
  // username is filled in as well. In the ntp section only "enabled" comes from the document, as
  // '1' for true, and the other options are defaults.
  EXPECT_EQ(Find(entries, "etc/config/system")->content,
            "config system 'main'\n\toption hostname 'ap1'\n\toption password 'kiwis'\n\toption username 'admin'\n"
            "config timeserver 'ntp'\n\toption daylight '0'\n\toption enable_server '0'\n\toption enabled '1'\n"
            "\toption server 'pool.ntp.org -h cn.pool.ntp.org -h europe.pool.ntp.org'\n\toption sync_time '0'\n"
            "\toption time_flag '0'\n\toption timezone 'UTC+0'\n");
  // The dhcp section and the globals stay out of the network file.
  EXPECT_EQ(Find(entries, "etc/config/network")->content,
            "config interface 'lan'\n\toption type 'bridge'\n\tlist ports 'eth0'\n\toption proto 'none'\n");
  // UCI text has no escape inside single quotes, so an apostrophe closes the quotes, stands
  // escaped and opens them again: Bob's AP is written as 'Bob'\''s AP'.
  EXPECT_EQ(Find(entries, "etc/config/wireless")->content,
            "config wifi-iface 'wlan0'\n\toption disabled '0'\n\toption macfilter 'disable'\n"
            "\toption device 'radio0'\n\toption ssid 'Bob'\\''s AP'\n"
            "config wifi-device 'radio0'\n\toption band '2g'\n\toption sgi '1'\n\toption txpower_lvl '100'\n"
            "\toption wpa_skip_inactivity_poll '2'\n");
  // The section may come as a list holding one object. Its interval of 120 is kept and the
  // remaining options are defaults.
  EXPECT_EQ(Find(entries, "etc/config/openwisp-monitoring")->content,
            "config monitoring 'monitoring'\n\toption interval '120'\n\toption max_retries '5'\n"
            "\toption monitored_interfaces '*'\n\toption required_memory '0.05'\n\toption verbose_mode '0'\n");
}

TEST(ConfigArchive, NetJSONEntryForm) {
  const std::string want =
      "{\n  \"a\": {\n    \"w\": {},\n    \"x\": 1e-7,\n    \"y\": 2000000,\n    \"z\": 1\n  },\n"
      "  \"b\": [],\n  \"c\": \"\\u003ctag\\u003e \\u0026 \\u2028\",\n  \"general\": null\n}";
  // Written from the value, and indented from text in the writer's own form.
  for (const char* netjson :
       {R"({"b": [], "a": {"z": 1.0, "y": 2000000, "x": 1e-7, "w": {}},
                                  "c": "<tag> & \u2028", "general": null})",
        R"({"a":{"w":{},"x":1e-7,"y":2000000,"z":1},"b":[],"c":"\u003ctag\u003e \u0026 \u2028","general":null})"}) {
    auto entries = Entries(Archive(netjson));
    // A null "general" makes no system file, yet the key is still in the expected netjson.json
    // text.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].content, want) << netjson;
  }
  // The last string holds a comma, a colon, braces and an escaped quote. Indenting from text must
  // recognise them as part of the string and not break the line there.
  EXPECT_EQ(Entries(Archive(R"({"a":[[],[{"b":[1,{}]}],"x,:{\"}"]})"))[0].content,
            "{\n  \"a\": [\n    [],\n    [\n      {\n        \"b\": [\n          1,\n          {}\n        ]\n      }\n"
            "    ],\n    \"x,:{\\\"}\"\n  ]\n}");
}

// A mode that cannot be read does not cost the file: the entry is there with 0644. The single "0"
// is a mode of 0, not a prefix to drop. "77777" is above 07777 and is clamped, and so is the row
// of sevens after it, which has more octal digits than 64 bits can hold.
TEST(ConfigArchive, CustomFileModesAndSizes) {
  struct Case {
    const char* file;  // one element of "files"
    unsigned mode;
  } cases[] = {
      {R"({"path": "/etc/banner", "contents": "hi", "mode": "0600"})", 0600},
      {R"({"path": "/etc/banner", "contents": "hi", "mode": "755"})", 0755},
      {R"({"path": "/etc/banner", "contents": "hi", "mode": "9"})", 0644},
      {R"({"path": "/etc/banner", "contents": "hi", "mode": 420})", 0644},
      {R"({"path": "/etc/banner", "contents": "hi", "mode": "u+x"})", 0644},
      {R"({"path": "/etc/banner", "contents": "hi", "mode": ""})", 0644},
      {R"({"path": "/etc/banner", "contents": "hi", "mode": "0"})", 0},
      {R"({"path": "/etc/banner", "contents": "hi", "mode": "77777"})", 07777},
      {R"({"path": "/etc/banner", "contents": "hi", "mode": "7777777777777777777777777"})", 07777},
  };
  for (const auto& c : cases) {
    auto entries = Entries(Archive(std::string(R"({"files": [)") + c.file + "]}"));
    // The custom file and netjson.json.
    ASSERT_EQ(entries.size(), 2u) << c.file;
    EXPECT_EQ(entries[0].name, "etc/banner");
    EXPECT_EQ(entries[0].mode, c.mode) << c.file;
    EXPECT_EQ(entries[0].content, "hi");
  }
  // Contents that are not text give an empty file; the entry is not skipped.
  auto entries = Entries(Archive(R"({"files": [{"path": "/etc/empty", "contents": 5}]})"));
  EXPECT_EQ(entries[0].content, "");
}

TEST(ConfigArchive, TarLengthFollowsTheEntries) {
  std::string gz = Archive(Realistic());
  auto tar = tu::Gunzip(gz);
  ASSERT_TRUE(tar.has_value());
  // The two NUL blocks of 512 bytes that end the archive.
  size_t want = 1024;
  // Each entry is a header of 512 bytes plus its content rounded up to whole blocks: 513 bytes
  // give (513 + 511) / 512 = 2 blocks, so 1024, and an empty file gives none. An additional header
  // or record padding would make the real size larger than this sum.
  for (const auto& e : Entries(gz)) want += 512 + (e.content.size() + 511) / 512 * 512;
  EXPECT_EQ(tar->size(), want);
}

TEST(ConfigArchive, InputThatIsNotADocumentFails) {
  // Well-formed JSON of 200 nested objects, so its depth is the reason for the refusal; 127 levels
  // still convert in ArchiveBytesStayPinned.
  std::string deep;
  for (int i = 0; i < 200; ++i) deep += "{\"a\":";
  deep += "1";
  for (int i = 0; i < 200; ++i) deep += "}";
  // The texts are C strings so that the list has one element type, hence deep.c_str(); `deep`
  // outlives the loop.
  for (const std::string bad : {"[1,2]", "5", "\"text\"", "true", "{", "", "{\"a\": 1} trailing", deep.c_str()}) {
    testing::internal::CaptureStdout();
    auto gz = Converter().ConvertToTarGz(bad, "ap-bad");
    // The capture ends before the ASSERT below, which leaves the test on failure. gtest allows one
    // stdout capture at a time, so one left open would break the next test that starts its own.
    std::string log = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(gz.has_value()) << bad;
    // rfind with position 0 can match only at the start, so a result of 0 means that the message
    // begins with this prefix.
    EXPECT_EQ(gz.error().What().rfind("failed to parse netjson: ", 0), 0u) << gz.error().What();
    EXPECT_NE(log.find("NetJSON解析失敗"), std::string::npos);
  }
}

// The document is cut off after a comma, so parsing fails and a preview is logged. The preview
// field has to be in the log, but not the password value from the text.
TEST(ConfigArchive, ParsePreviewHidesTexts) {
  testing::internal::CaptureStdout();
  auto gz = Converter().ConvertToTarGz(R"({"general": {"password": "hunter2", "hostname": "ap"}, )", "ap-bad");
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(gz.has_value());
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  EXPECT_NE(log.find("netjson_preview"), std::string::npos) << log;
}

// Paths that would leave the archive's tree are skipped with a WARN; the
// archive is still produced.
TEST(ConfigArchive, UnsafeFilePathsAreSkipped) {
  for (const char* path :
       {"/etc/../../root/x", "../x", "etc/a/..", "/etc//x", "//etc/x", "/", "/etc/dir/", "/etc/a\\u0000b", "///"}) {
    testing::internal::CaptureStdout();
    // The bad path stands between two good ones, so the list of names shows that skipping it does
    // not end the work on the files after it.
    std::string gz = Archive(std::string(R"({"files": [{"path": "/etc/ok", "contents": "1"}, {"path": ")") + path +
                             R"(", "contents": "x"}, {"path": "/etc/after", "contents": "2"}]})");
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(Names(Entries(gz)), (std::vector<std::string>{"etc/ok", "etc/after", "etc/qelvar/netjson.json"})) << path;
    EXPECT_NE(log.find("跳過路徑不安全的文件"), std::string::npos) << path;
  }
  // A file without a path has a log line of its own, and that line must not carry the contents.
  testing::internal::CaptureStdout();
  Archive(R"({"files": [{"contents": "secret-contents"}]})");
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(log.find("跳過沒有路徑的文件"), std::string::npos);
  EXPECT_EQ(log.find("secret-contents"), std::string::npos);
}

// Written as it is, the text after the line break would start a config section of its own in the
// UCI file. The whole option is dropped instead, the rest of the section stays, and the log names
// the option.
TEST(ConfigArchive, LineBreakInAValueLeavesTheOptionOut) {
  testing::internal::CaptureStdout();
  auto entries = Entries(Archive(R"({"general": {"hostname": "ap\nconfig system 'evil'"}})"));
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].content, "config system 'main'\n\toption password 'kiwis'\n\toption username 'admin'\n");
  EXPECT_NE(log.find("hostname"), std::string::npos);
}

// A document read already gives the archive of its text, whatever form the
// text has; a value that is no document is refused the same way.
TEST(ConfigArchive, DocumentReadAlreadyGivesTheSameArchive) {
  // One converter serves every text here, so the comparison also covers a converter that has
  // already handled other documents.
  ConfigConverter converter(ConverterLogger(), "kiwis");
  const nlohmann::json realistic = nlohmann::json::parse(Realistic());
  // The forms are the file as written, compact, indented by one space, null, and a small document
  // with a custom file.
  for (const std::string& text : {Realistic(), realistic.dump(), realistic.dump(1), std::string("null"),
                                  std::string(R"({"files":[{"path":"/etc/a","contents":"x\n"}],"general":{}})")}) {
    auto parsed = netjson::ParseDocument(text);
    ASSERT_TRUE(parsed);
    auto from_text = converter.ConvertToTarGz(text, "ap");
    // The text and the value passed together must be the same document, as they are here: `parsed`
    // was read from `text`.
    auto from_value = converter.ConvertToTarGz(text, *parsed, "ap");
    ASSERT_TRUE(from_text && from_value) << text.substr(0, 40);
    EXPECT_TRUE(*from_text == *from_value) << text.substr(0, 40);
  }
  // An array is valid JSON but no document, so the overload for a value has to refuse it itself,
  // with the same message.
  auto refused = converter.ConvertToTarGz("[1]", nlohmann::json::array({1}), "ap");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(), converter.ConvertToTarGz("[1]", "ap").error().What());
}

// Documents read from text in turn into the thread's previous document, and
// indented from their compact text, give the bytes of the same documents
// read afresh and written from the value: over generated documents of the
// sections the archive holds, with texts that need escapes, in compact form
// and as generated.
TEST(ConfigArchive, ReadInTurnGivesTheArchiveOfTheValue) {
  ConfigConverter converter(ConverterLogger(), "kiwis");
  // The entries are raw JSON tokens with their quotes. Several end in an escaped backslash or hold
  // escaped quotes and brackets: in "\\" the closing quote follows a backslash and still ends the
  // string, which a scan that looks back just one character would get wrong.
  netjson::test_util::DocumentGenerator generate(
      {R"("lan")", R"("wireless")", R"("x\"{,:}[\"]\\")", R"("\\\"]")", R"("a \"quoted\" \\ text\\")", R"("\\")",
       R"("it's")", R"("<&>\u2028")", R"("/etc/x")", R"("0755")", R"("l1\nl2")", "1500", "-0", "2.5", "true", "false",
       "null", "{}", "[]"},
      {R"("addresses")", R"("contents")", R"("files")", R"("general")", R"("hostname")", R"("interfaces")", R"("mode")",
       R"("name")", R"("ntp")", R"("path")", R"("radios")", R"("ssid")", R"("type")", R"("wireless")"},
      31);
  // Stops after the first document with a failure, so that one fault does not print hundreds of
  // documents.
  for (int i = 0; i < 1600 && !testing::Test::HasFailure(); ++i) {
    const std::string generated = generate.Next();
    if (generated.front() != '{') continue;  // documents only
    auto parsed = netjson::ParseDocument(generated);
    ASSERT_TRUE(parsed) << generated;
    // The second text is the writer's own compact form of the same value, which takes the path
    // that indents from text; the generated text may differ from it in spacing or key order.
    for (const std::string& text : {generated, core::ToJson(*parsed)}) {
      auto in_turn = converter.ConvertToTarGz(text, "ap");
      auto afresh = converter.ConvertToTarGz(text, *parsed, "ap");
      // A generated document may be refused; then it is enough that both paths refuse it.
      ASSERT_EQ(in_turn.has_value(), afresh.has_value()) << text;
      if (in_turn) {
        EXPECT_TRUE(*in_turn == *afresh) << text;
      }
    }
  }
}

// One leading zero is dropped and a second one is an ordinary digit, so "00644" gives 0644. For
// the failing rows only the failure is checked here; CustomFileModesAndSizes shows that the file
// then gets 0644.
TEST(ParseOctalMode, Table) {
  struct Case {
    const char* text;
    int64_t mode;
    bool ok;
  } cases[] = {
      {"0755", 0755, true},   {"755", 0755, true}, {"0", 0, true},       {"00644", 0644, true}, {"7777", 07777, true},
      {"77777", 07777, true}, {"9", 0644, false},  {"rwx", 0644, false}, {"06a4", 0644, false},
  };
  for (const auto& c : cases) {
    auto m = ParseOctalMode(c.text);
    EXPECT_EQ(m.has_value(), c.ok) << c.text;
    if (m) {
      EXPECT_EQ(*m, c.mode) << c.text;
    }
  }
  EXPECT_EQ(ParseOctalMode("9").error().What(), "invalid octal digit: 9");
}

}  // namespace
}  // namespace qelvar::pkgconfig
