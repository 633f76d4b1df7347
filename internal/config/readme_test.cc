// The README documents every configuration key the loader knows and every
// environment variable the server reads: each has a table row "| `name` |".
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/config/config.h"

namespace qelvar::config {
namespace {

namespace fs = std::filesystem;

fs::path SourceDir() {
  const char* dir = std::getenv("QELVAR_SOURCE_DIR");
  // An unset and an empty variable both fall back to the working directory, so the test then has
  // to run from the source root.
  return dir != nullptr && *dir != '\0' ? fs::path(dir) : fs::path(".");
}

// A file that cannot be opened gives an empty text instead of an error; SetUp relies on this to
// notice a missing README.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool HasRow(const std::string& readme, std::string_view name) {
  // The delimiters on both sides make the match exact: a row for `SERVER_PORT` does not count as
  // one for `PORT`. Extra padding inside the cell would not match.
  return readme.find("| `" + std::string(name) + "` |") != std::string::npos;
}

bool IdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Names passed as literals to the lookups the production code uses:
// getenv("X"), and the entry's, the session engine's and the loader's own
// wrappers Getenv("X"), EnvOr("X"), env("X").
void CollectLookups(const std::string& text, std::set<std::string>& names) {
  static const std::set<std::string_view> kLookups = {"getenv", "Getenv", "EnvOr", "env"};
  // Each opening parenthesis followed by a quote is a candidate call; the name before it decides
  // whether it is a lookup.
  for (size_t at = text.find("(\""); at != std::string::npos; at = text.find("(\"", at + 1)) {
    size_t begin = at;
    while (begin > 0 && IdentChar(text[begin - 1])) --begin;
    // The whole identifier was read backwards, so "std::getenv" stops at the colon and gives
    // "getenv", while "mygetenv" stays whole and is skipped.
    if (kLookups.count(std::string_view(text).substr(begin, at - begin)) == 0) continue;
    const size_t end = text.find('"', at + 2);
    // The closing quote must be followed directly by the parenthesis, which rules out joined
    // literals and calls with further arguments.
    if (end == std::string::npos || end + 1 >= text.size() || text[end + 1] != ')') continue;
    const std::string name = text.substr(at + 2, end - at - 2);
    if (!name.empty() && name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") == std::string::npos) {
      names.insert(name);
    }
  }
}

// Every production source: tests and their helpers are left out.
std::set<std::string> EnvironmentNamesInSources() {
  std::set<std::string> names;
  for (const char* top : {"cmd", "internal", "pkg", "platform"}) {
    std::error_code ec;
    // The error_code overloads do not throw: a missing top directory, or a failed step, just ends
    // the walk of that tree.
    for (fs::recursive_directory_iterator it(SourceDir() / top, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      const std::string file = p.filename().string();
      if (!it->is_regular_file() || (p.extension() != ".cc" && p.extension() != ".h")) continue;
      if (file.find("_test") != std::string::npos || file.find("testing") != std::string::npos) continue;
      CollectLookups(ReadFile(p), names);
    }
  }
  return names;
}

class ReadmeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    readme_ = ReadFile(SourceDir() / "README.md");
    // A fatal failure in SetUp keeps the test body from running, so one message replaces a failure
    // for every key.
    ASSERT_FALSE(readme_.empty()) << "no README.md under " << SourceDir();
  }
  std::string readme_;
};

TEST_F(ReadmeTest, EveryConfigurationKeyHasARow) {
  const std::vector<std::string_view> keys = KnownKeys();
  // With an empty key list the loop below would pass without checking anything.
  ASSERT_FALSE(keys.empty());
  for (std::string_view key : keys) EXPECT_TRUE(HasRow(readme_, key)) << key;
}

TEST_F(ReadmeTest, EveryEnvironmentVariableHasARow) {
  std::set<std::string> names = EnvironmentNamesInSources();
  // The scan must see the lookups it is meant to find.
  for (const char* seen : {"DATA_PATH", "PORT", "WIFI_SESSION_TIMEOUT_MINUTES"}) {
    EXPECT_EQ(names.count(seen), 1U) << "the source scan missed " << seen;
  }
  for (const char* documented : {"IS_PACKAGED", "PORT", "SERVER_PORT", "HOME", "ELECTRON_RUN_AS_NODE", "DATA_PATH",
                                 "WIFI_SESSION_TIMEOUT_MINUTES"}) {
    // These names need a row even if the scan does not find them; the set absorbs those it already
    // holds.
    names.insert(documented);
  }
  for (const std::string& name : names) EXPECT_TRUE(HasRow(readme_, name)) << name;
}

TEST(ReadmeScanTest, FindsOnlyLiteralLookups) {
  struct Case {
    std::string text;
    std::set<std::string> want;
  };
  // The second case has longer identifiers, a variable argument, a lower-case name and a call that
  // is no lookup. The third has a joined literal, a mixed-case name and a quote that is never
  // closed.
  const Case cases[] = {
      {R"(std::getenv("DATA_PATH"); Getenv("PORT"); EnvOr("HOME"); env("SERVER_PORT").value_or(""))",
       {"DATA_PATH", "PORT", "HOME", "SERVER_PORT"}},
      {R"(setenv("TZ", "UTC"); mygetenv("X"); getenv(name.c_str()); getenv("lower"); Log("DATA_PATH"))", {}},
      {R"(getenv("A_B" "C"); getenv("ok_NOT"); getenv(")", {}},
  };
  for (const Case& c : cases) {
    std::set<std::string> got;
    CollectLookups(c.text, got);
    EXPECT_EQ(got, c.want) << c.text;
  }
}

}  // namespace
}  // namespace qelvar::config
