// ConfigNormalizer: one canonical byte form of a NetJSON configuration, so
// that documents differing only in form (key order, interface order, blank or
// empty values, white space around texts, how integral numbers are written,
// volatile time stamps) give the same configuration archive and checksum.
//
// Canonical form: compact JSON, object keys in byte order, empty values
// (null, blank texts, empty lists, objects of empty values) dropped, texts
// trimmed, integral numbers within int64 as integers, top-level "interfaces"
// ordered by name, top-level "last_updated", "generated_at" and "_timestamp"
// removed. Lists keep their order: the order of resolvers, NTP servers and
// cipher suites is what the access point uses.
//
// No state besides the shared logger; any number of threads may call it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pkg/logger/logger.h"
#include "platform/core/result.h"

namespace qelvar::services {

// The normaliser's logger, module "config_normalizer" (INFO, 15 per second,
// "config", "data" and "content" masked), made once for the process.
const logger::Logger& NormalizerLogger();

class ConfigNormalizer {
 public:
  explicit ConfigNormalizer(logger::Logger logger = NormalizerLogger()) : logger_(std::move(logger)) {}

  // The canonical form of a NetJSON document: a JSON object, or null (which
  // gives "{}"). Anything else is the parser's error. With `value`, that
  // receives what netjson::ParseDocument gives for the returned text, so a
  // caller needs no second parse of it.
  core::Result<std::string> NormalizeNetJSONConfig(std::string_view raw, nlohmann::json* value = nullptr) const;
  // The same for a document already read by netjson::ParseDocument from a
  // text of `raw_size` bytes (the size that the log lines report); `*doc` is
  // taken over, left moved from.
  core::Result<std::string> NormalizeNetJSONConfig(nlohmann::json* doc, size_t raw_size,
                                                   nlohmann::json* value = nullptr) const;
  // The value rules alone, for any JSON value (null stays null); no interface
  // order, no removal of volatile keys.
  core::Result<std::string> NormalizeConfig(std::string_view raw) const;

 private:
  // The steps after the parse, shared by both of the above.
  core::Result<std::string> NormalizeNetJSONConfig(core::Result<nlohmann::json>* parsed, size_t raw_size,
                                                   std::chrono::steady_clock::time_point start,
                                                   nlohmann::json* value) const;

  logger::Logger logger_;
};

}  // namespace qelvar::services
