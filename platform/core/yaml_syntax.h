// The syntax check of a YAML text, by libyaml, before yaml-cpp reads it.
//
// yaml-cpp 0.7 ends a quoted scalar that is never closed at the end of the
// text without an error: `secret: "abc` followed by more keys loads, with the
// rest of the file as the secret. libyaml, the reference parser, refuses such
// a text, so every YAML file of the system passes this check first.
#pragma once

#include <string_view>

#include "platform/core/result.h"

namespace qelvar::core {

// Ok when `text` is well-formed YAML (every document of it); otherwise the
// parser's complaint with its place, "line 2, column 18: found unexpected end
// of stream (while scanning a quoted scalar that starts at line 2, column 18)".
Status CheckYamlSyntax(std::string_view text);

}  // namespace qelvar::core
