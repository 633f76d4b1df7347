// Reading back JSON log lines in tests: the entries of a text (other lines
// skipped), those with one message, and one field of an entry wherever the
// logger put it (lifted keys at the top, the rest under "context").
// Header-only, so any test can include it without linking.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pkg/logger/logger.h"

namespace qelvar::tests {

inline std::vector<nlohmann::json> ParseEntries(const std::string& text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != '{') continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object()) out.push_back(std::move(j));
  }
  return out;
}

inline std::vector<nlohmann::json> EntriesWith(const std::string& text, std::string_view message) {
  std::vector<nlohmann::json> out;
  for (auto& e : ParseEntries(text)) {
    if (e.value("message", "") == message) out.push_back(std::move(e));
  }
  return out;
}

inline nlohmann::json EntryField(const nlohmann::json& entry, const std::string& key) {
  if (entry.contains("context") && entry["context"].is_object() && entry["context"].contains(key)) {
    return entry["context"][key];
  }
  return entry.value(key, nlohmann::json());
}

// A JSON-form logger at DEBUG without a rate limit, writing to `fd`, with the
// usual sensitive names.
inline logger::Logger CaptureLogger(int fd) {
  logger::LogConfig cfg;
  cfg.GlobalLevel = "DEBUG";
  cfg.Format = "json";
  cfg.Outputs = {logger::OutputConfig{.Type = "console", .Level = "DEBUG"}};
  cfg.SensitiveFields = {"password", "secret", "token", "key"};
  logger::LoggerOptions options;
  options.stdout_fd = fd;
  options.text_form = false;
  return logger::NewLogger(cfg, options);
}

}  // namespace qelvar::tests
