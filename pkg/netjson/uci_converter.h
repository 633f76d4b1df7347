// UCIConverter: turns a NetJSON configuration document into OpenWrt UCI text.
//
// A pure text transformation: no storage, no network, no clock, and the
// document is only read. Every order in the output comes from sorted keys and
// fixed tables, so equal documents give equal text (the configuration archive
// and its checksum rely on it). Read-only after construction; one converter
// may serve concurrent conversions.
//
// Values are written between single quotes; a single quote inside a value is
// written '\'' as `uci export` does. An option whose value holds NUL, CR or LF
// cannot be written on one UCI line: it is left out with a WARN naming the
// option (CheckUCIValues refuses such documents when they are saved).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/core/result.h"

namespace qelvar::netjson {

struct UCIRules;  // the rule table, built once per process

class UCIConverter {
 public:
  // The UCI text of a whole document: two comment lines, then one block per
  // package in the order in which packages first receive text, the custom
  // files block last. Never fails: parts that cannot be converted are skipped.
  core::Result<std::string> Convert(const nlohmann::json& document) const;
  // The same as Convert of a document holding only the members of `document`
  // named in `keys` (without copying them).
  core::Result<std::string> ConvertKeys(const nlohmann::json& document, const std::vector<std::string>& keys) const;

  // Packages network and wireless only, for the template service's UCI view:
  // each wireless interface also gets a device section in package network, and
  // static addresses carry the global DNS servers and search domains.
  std::string ProcessInterfacesWithDNS(const nlohmann::json& interfaces, const std::vector<std::string>& dns_servers,
                                       const std::vector<std::string>& dns_search) const;

 private:
  friend UCIConverter NewUCIConverter(std::string default_system_password);
  UCIConverter(std::shared_ptr<const UCIRules> rules, std::string default_system_password);

  std::shared_ptr<const UCIRules> rules_;
  // The system section's "password" when a document gives none (the setting
  // openwisp.default_system_password). Never logged.
  std::string default_system_password_;
};

// A new converter. `default_system_password` is the deployment setting
// openwisp.default_system_password (default "kiwis").
UCIConverter NewUCIConverter(std::string default_system_password);

}  // namespace qelvar::netjson
