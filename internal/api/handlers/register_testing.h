// Test helpers for the agent protocol, shared by the in-process and the
// end-to-end tests: the agent's URL-encoded form, the registration reply's
// five lines, and a shell for the agent's own tools (curl, tar, md5sum).
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qelvar::handlers::testing {

// Runs `command` through the shell; its standard output.
inline std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline std::string EncodeForm(const std::map<std::string, std::string>& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    out += k + '=';
    for (unsigned char ch : v) {
      if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_') {
        out += static_cast<char>(ch);
      } else {
        out += fmt::format("%{:02X}", ch);
      }
    }
  }
  return out;
}

// The agent's registration form of an OpenWrt AP.
inline std::string RegistrationForm(std::string_view secret, std::string_view mac, std::string_view name) {
  return EncodeForm({{"secret", std::string(secret)},
                     {"mac_address", std::string(mac)},
                     {"name", std::string(name)},
                     {"backend", "netjsonconfig.OpenWrt"}});
}

struct Registered {
  std::string uuid, key, hostname, is_new;
};

// The values of a success body; a test failure unless the body is exactly
// five LF-ended lines in their order (no CR, nothing after the last).
inline Registered ParseRegistration(const std::string& body) {
  Registered r;
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = body.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(body.substr(start, nl - start));
  }
  EXPECT_EQ(start, body.size()) << "text after the last line: " << body;
  EXPECT_EQ(body.find('\r'), std::string::npos) << body;
  if (lines.size() != 5 || lines[0] != "registration-result: success") {
    ADD_FAILURE() << body;
    return r;
  }
  const auto after = [&](const std::string& line, std::string_view prefix) {
    EXPECT_EQ(line.substr(0, prefix.size()), prefix) << body;
    return line.substr(std::min(prefix.size(), line.size()));
  };
  r.uuid = after(lines[1], "uuid: ");
  r.key = after(lines[2], "key: ");
  r.hostname = after(lines[3], "hostname: ");
  r.is_new = after(lines[4], "is-new: ");
  EXPECT_EQ(r.uuid.size(), 36u) << body;
  EXPECT_TRUE(r.is_new == "0" || r.is_new == "1") << body;
  return r;
}

}  // namespace qelvar::handlers::testing
