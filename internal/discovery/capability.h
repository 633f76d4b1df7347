// Capability documents: the canonical hash "JCS-SHA256-BASE64URL", the
// capability session token, and the few members the controller reads.
//
// The canonical form is RFC 8785 with four differences the APs' agents share:
// keys sort by code point (not UTF-16 units), "<" ">" "&" U+2028 U+2029 are
// escaped, "-0" keeps its sign, and \b \f are the short escapes. Numbers are
// doubles in their shortest form (plain in [1e-6, 1e21), else 1e+21 and
// 1.5e-7). Stateless; any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/discovery/json_tree.h"
#include "platform/core/result.h"

namespace qelvar::discovery {

class JCSCanonicalizer {
 public:
  // The canonical bytes of a parsed value; fails on a number outside the double range.
  core::Result<std::string> Canonicalize(const JsonNode& value) const;
};

// The 43-character hash of a document's bytes. Errors: "failed to unmarshal
// capabilities: <cause>", "failed to canonicalize: <cause>".
core::Result<std::string> CalculateCapabilityHash(std::string_view document);

// 32 random bytes in base64url without padding (43 characters).
std::string GenerateSessionToken();

// The six radio flags of a document's "capabilities.radios".
struct RadioSummary {
  bool Has24G = false;
  bool Has5G = false;
  bool Has6G = false;
  bool SupportsWiFi6 = false;
  bool SupportsWiFi6E = false;
  bool SupportsWiFi7 = false;

  // {"has_2_4g", "has_5g", "has_6g", "supports_wifi6", "supports_wifi6e", "supports_wifi7"}.
  std::string ToJson() const;
};
RadioSummary ExtractRadioSummary(const JsonNode& document);

// The text members of the document's "device" object.
struct DocumentDeviceInfo {
  std::string Vendor;
  std::string Model;
  std::string SerialNumber;
  std::string Firmware;
};
DocumentDeviceInfo ExtractDeviceInfo(const JsonNode& document);

// The text "schema_version" of the document's "capabilities" object, or "unknown".
std::string ExtractSchemaVersion(const JsonNode& document);

}  // namespace qelvar::discovery
