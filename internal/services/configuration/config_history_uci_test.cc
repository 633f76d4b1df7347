/*
 * Runs ConfigService::ExtractUCIFromTarGz on archives built in memory, with no fixture files. One
 * test checks the joined text, first for a small hand-made archive and then for one that
 * ConfigConverter makes from a NetJSON document. The other passes bytes that must be refused and
 * compares the error text.
 */
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/services/configuration/config_service.h"
#include "pkg/config/config_converter.h"
#include "platform/archive/gzip.h"
#include "platform/archive/tar_writer.h"

namespace qelvar::services {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Close has to run before the compression, because a tar archive ends with a trailer that must be
// in the string by then. EXPECT_TRUE names the entry whose write failed and lets the loop go on.
std::string TarGz(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string tar;
  archive::TarWriter w(tar);
  for (const auto& [name, content] : files) EXPECT_TRUE(w.WriteFile(name, content).has_value()) << name;
  EXPECT_TRUE(w.Close().has_value());
  return *archive::GzipCompress(tar);
}

TEST(ExtractUCIFromTarGz, JoinsTheConfigFilesUnderTheirNames) {
  auto two = ConfigService::ExtractUCIFromTarGz(
      TarGz({{"etc/config/system", "A\n"}, {"etc/qelvar/netjson.json", "{}"}, {"etc/config/network", "B\n"}}));
  ASSERT_TRUE(two.has_value()) << two.error().What();
  // system stays ahead of network: the archive's order counts, not the alphabet.
  EXPECT_EQ(*two, "# File: etc/config/system\nA\n\n# File: etc/config/network\nB\n");

  // The download archive: its UCI files in order, a custom file under
  // etc/config/ after them, the NetJSON copy and other custom files left out.
  pkgconfig::ConfigConverter converter(logger::Logger(), "pw");
  auto download = converter.ConvertToTarGz(
      R"({"general":{"hostname":"ap1"},"interfaces":[{"name":"lan","type":"ethernet"}],)"
      R"("radios":[{"name":"radio0","protocol":"802.11ac","channel":36}],"files":[{"path":"/etc/config/extra","contents":"X","mode":"0644"},)"
      R"({"path":"/etc/banner","contents":"hi","mode":"0644"}]})",
      "ap1");
  ASSERT_TRUE(download.has_value()) << download.error().What();
  auto uci = ConfigService::ExtractUCIFromTarGz(*download);
  ASSERT_TRUE(uci.has_value()) << uci.error().What();
  std::vector<std::string> files;
  // The marker is 8 characters long, so the name starts at + 8 and runs up to the newline.
  for (size_t at = uci->find("# File: "); at != std::string::npos; at = uci->find("# File: ", at + 1)) {
    files.push_back(uci->substr(at + 8, uci->find('\n', at) - at - 8));
  }
  EXPECT_EQ(files, (std::vector<std::string>{"etc/config/system", "etc/config/network", "etc/config/wireless",
                                             "etc/config/extra"}));
  EXPECT_THAT(*uci, HasSubstr("ap1"));
  EXPECT_THAT(*uci, ::testing::Not(HasSubstr("etc/banner")));
}

TEST(ExtractUCIFromTarGz, Failures) {
  const std::string only_netjson = TarGz({{"etc/qelvar/netjson.json", "{}"}});
  // The 15-byte cut keeps the 10-byte fixed gzip header, so the reader opens and the failure shows
  // at the first tar header. The 1500 x bytes are valid gzip around something that is not a tar
  // archive.
  const struct {
    std::string bytes;
    std::string error;  // the whole text, or its beginning after "^"
  } cases[] = {
      {"", "empty tar.gz data"},
      {"plain text", "^failed to create gzip reader: "},
      {only_netjson, "no UCI configuration found in tar.gz"},
      {only_netjson.substr(0, 15), "^failed to read tar header: "},
      {*archive::GzipCompress(std::string(1500, 'x')), "^failed to read tar header: "},
  };
  for (const auto& c : cases) {
    auto r = ConfigService::ExtractUCIFromTarGz(c.bytes);
    ASSERT_FALSE(r.has_value()) << c.error;
    if (c.error.starts_with('^')) {
      EXPECT_THAT(r.error().What(), StartsWith(c.error.substr(1)));
    } else {
      EXPECT_EQ(r.error().What(), c.error);
    }
  }
}

}  // namespace
}  // namespace qelvar::services
