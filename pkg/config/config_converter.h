// pkg/config: the configuration archive an AP agent downloads.
//
// ConvertToTarGz turns one device's NetJSON document into a gzip tar holding
// etc/config/{system,network,wireless,openwisp-monitoring}, the custom files
// the document lists and etc/qelvar/netjson.json. Built in memory and
// deterministic: equal NetJSON text gives equal bytes (epoch times, owner 0,
// no name or time in the gzip header), so the archive's MD5 is the device's
// configuration checksum. No state beyond the logger; any thread.
//
// Format notes (impl): ustar entries without directory entries, in the order
// above, ending with two NUL blocks and no record rounding; gzip header
// 1f 8b 08 00 00000000 00 ff; deflate at level 6 through the system zlib.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "pkg/logger/logger.h"
#include "platform/core/result.h"

namespace qelvar::pkgconfig {

// The process-wide logger of module "config.converter", for callers that
// have none of their own to hand to a ConfigConverter.
const logger::Logger& ConverterLogger();

class ConfigConverter {
 public:
  // `default_system_password` is the setting openwisp.default_system_password:
  // the system password of every AP whose document gives none. Never logged.
  ConfigConverter(logger::Logger logger, std::string default_system_password)
      : logger_(std::move(logger)), default_system_password_(std::move(default_system_password)) {}

  // The archive of `netjson` (JSON text: an object, or null for an empty
  // document). `device_name` is used in log fields only. Fails with "failed to
  // parse netjson: ..." on anything else; a custom file with an unusable path
  // is skipped with a WARN and the archive is still produced.
  core::Result<std::string> ConvertToTarGz(std::string_view netjson, std::string_view device_name) const;
  // The same for a document read already: `doc` is what
  // netjson::ParseDocument gives for `netjson`, so the text is not read again.
  core::Result<std::string> ConvertToTarGz(std::string_view netjson, const nlohmann::json& doc,
                                           std::string_view device_name) const;

 private:
  // The steps after the parse, shared by both of the above: `parsed` is the
  // value read, or null when reading failed with `read_error`;
  // `canonical`: `netjson` is core::ToJson(*parsed) byte for byte.
  core::Result<std::string> ConvertToTarGz(std::string_view netjson, const nlohmann::json* parsed,
                                           const core::Error* read_error, bool canonical, std::string_view device_name,
                                           std::chrono::steady_clock::time_point start) const;

  logger::Logger logger_;
  std::string default_system_password_;
};

// The mode of a custom file's "mode" text: one leading "0" of a longer text is
// dropped and the rest read as octal ("0755" and "755" give 0755). A character
// other than 0-7 gives 0644 and the error "invalid octal digit: <c>". Modes
// above 07777 (there are no higher permission bits) are clamped to 07777.
core::Result<int64_t> ParseOctalMode(std::string_view text);

}  // namespace qelvar::pkgconfig
