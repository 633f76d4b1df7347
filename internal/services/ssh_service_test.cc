#include "internal/services/ssh_service.h"

#include <gtest/gtest.h>

#include "platform/core/json_writer.h"

namespace qelvar::services {
namespace {

TEST(SanitizeCommandTest, RedactsPasswordWordsAndCutsLongLines) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"ls -la /tmp", "ls -la /tmp"},
      {"passwd root", "passwd [ARGS_REDACTED]"},
      {"echo PassWord=1", "echo [ARGS_REDACTED]"},
      {"mkdir -p /a/b", "mkdir [ARGS_REDACTED]"},
      {"mysql\t-pSECRET", "mysql [ARGS_REDACTED]"},
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(201, 'x'), std::string(200, 'x') + "..."},
      {"a\nb", "a\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeCommand(c.in), c.want) << c.in;
}

TEST(TerminalFrameTest, OneObjectAndALineFeedWithInvalidBytesReplacedOneEach) {
  EXPECT_EQ(EncodeTerminalFrame("pong", ""), "{\"type\":\"pong\",\"data\":null}\n");
  EXPECT_EQ(EncodeTerminalFrame("data", R"({"data":"a"})"), "{\"type\":\"data\",\"data\":{\"data\":\"a\"}}\n");
  // Output frames carry their text through the JSON writer: the bytes of a
  // character cut off by the end of a read become one U+FFFD each.
  std::string text;
  core::AppendJsonString(text, "ab\xE2\x82");
  EXPECT_EQ(text, "\"ab\\ufffd\\ufffd\"");
  text.clear();
  core::AppendJsonString(text, "\xAC" "c");
  EXPECT_EQ(text, "\"\\ufffdc\"");
}

}  // namespace
}  // namespace qelvar::services
