/*
 * Sends two small files through the tar writer, gzip and the reader, expecting them back in order,
 * then checks that input which is not a complete gzip stream is refused.
 */
#include "platform/archive/tar_reader.h"

#include <gtest/gtest.h>

#include "platform/archive/gzip.h"
#include "platform/archive/tar_writer.h"

namespace qelvar::archive {
namespace {

TEST(TarReaderTest, ReadsWhatTheWriterWroteAndRefusesOtherBytes) {
  std::string tar;
  TarWriter w(tar);
  ASSERT_TRUE(w.WriteFile("etc/config/system", "config system\n"));
  ASSERT_TRUE(w.WriteFile("etc/qelvar/netjson.json", "{}"));
  ASSERT_TRUE(w.Close());
  auto gz = GzipCompress(tar);
  ASSERT_TRUE(gz);
  auto entries = ReadTarGz(*gz);
  ASSERT_TRUE(entries) << entries.error().What();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].name, "etc/config/system");
  EXPECT_EQ((*entries)[0].content, "config system\n");
  EXPECT_EQ((*entries)[1].content, "{}");

  // The bare tar is a valid archive without the gzip layer, so it must fail just as plain text
  // does.
  for (const std::string& bad : {std::string("not gzip at all"), tar}) {
    auto refused = ReadTarGz(bad);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(core::Is(refused.error(), kGzipOpen)) << refused.error().What();
  }
  auto cut = ReadTarGz(gz->substr(0, gz->size() / 2));
  EXPECT_FALSE(cut);
}

}  // namespace
}  // namespace qelvar::archive
