#include "internal/services/credentials/ssh_service.h"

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
      // Credential forms without a password word.
      {"curl -u admin:hunter2 http://10.0.0.1/", "curl [ARGS_REDACTED]"},
      {"curl --user=admin:hunter2 x", "curl [ARGS_REDACTED]"},
      {"curl -uadmin:hunter2 x", "curl [ARGS_REDACTED]"},
      {"wget https://admin:hunter2@example.com/fw.bin", "wget [ARGS_REDACTED]"},
      {"git clone 'https://bot:tok3n@example.com/r.git'", "git [ARGS_REDACTED]"},
      {"wpa_passphrase home-ssid hunter2", "wpa_passphrase [ARGS_REDACTED]"},
      {"echo root:hunter2 | chpasswd", "echo [ARGS_REDACTED]"},
      {"mysql --password=hunter2", "mysql [ARGS_REDACTED]"},
      {"sshpass -P hunter2 ssh ap", "sshpass [ARGS_REDACTED]"},
      {"uci set wireless.default_radio0.key=hunter2", "uci [ARGS_REDACTED]"},
      {"uci set wireless.wifinet0.psk=hunter2", "uci [ARGS_REDACTED]"},
      // Colons and @ that carry no credential stay.
      {"ping 10.0.0.1", "ping 10.0.0.1"},
      {"ip neigh show dev br-lan lladdr aa:bb:cc:dd:ee:ff", "ip neigh show dev br-lan lladdr aa:bb:cc:dd:ee:ff"},
      {"wget http://example.com/a:b", "wget http://example.com/a:b"},
      {"logread -e hostapd@wlan0", "logread -e hostapd@wlan0"},
      {"uci show wireless.monkey=x", "uci show wireless.monkey=x"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeCommand(c.in), c.want) << c.in;
}

// A line typed key by key is audited like the same line sent whole; the
// prompts of passwd and the input of chpasswd never reach the audit.
TEST(TerminalLineAuditTest, RebuildsTypedLines) {
  auto keys = [](std::string_view text) {
    std::vector<std::string> frames;
    for (char ch : text) frames.emplace_back(1, ch);
    return frames;
  };
  const struct {
    const char* name;
    std::vector<std::string> frames;
    std::vector<std::string> want;
  } cases[] = {
      {"whole line", {"uptime\r"}, {"uptime"}},
      {"one key per frame", keys("uptime\r"), {"uptime"}},
      {"credential typed key by key", keys("curl -u admin:hunter2 http://x/\r"), {"curl [ARGS_REDACTED]"}},
      {"line split over frames", {"ech", "o hi", "\r"}, {"echo hi"}},
      {"two lines in one frame", {"a\nb\r\n"}, {"a", "b"}},
      {"backspace and a multibyte letter", keys("ls \xE2\x82\xAC\x7F-l\r"), {"ls -l"}},
      {"ctrl-u and ctrl-c drop the line", {"rm -rf /\x15", "halt\x03", "date\r"}, {"date"}},
      {"ctrl-w drops a word", {"ls /tmp\x17/etc\r"}, {"ls /etc"}},
      {"arrow keys and a title string are skipped", {"\x1b[Aup\x1bOB\x1b]0;t\x07\r"}, {"up"}},
      {"empty lines leave nothing", {"\r", "  \n"}, {}},
      {"passwd prompts",
       {"passwd\r", "hunter2\r", "hunter2\r", "id\r"},
       {"passwd [ARGS_REDACTED]", "[INPUT_REDACTED]", "[INPUT_REDACTED]", "id"}},
      {"su prompt", {"su -\r", "hunter2\r", "id\r"}, {"su -", "[INPUT_REDACTED]", "id"}},
      {"chpasswd up to ctrl-d",
       {"chpasswd\r", "root:hunter2\r", "admin:hunter3\r", "\x04", "id\r"},
       {"chpasswd [ARGS_REDACTED]", "[INPUT_REDACTED]", "[INPUT_REDACTED]", "id"}},
  };
  for (const auto& c : cases) {
    TerminalLineAudit audit;
    std::vector<std::string> got;
    for (const std::string& f : c.frames) {
      for (std::string& line : audit.Feed(f)) got.push_back(std::move(line));
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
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
  core::AppendJsonString(text,
                         "\xAC"
                         "c");
  EXPECT_EQ(text, "\"\\ufffdc\"");
}

}  // namespace
}  // namespace qelvar::services
