// Version-4 UUIDs from OpenSSL's random source.
#pragma once

#include <string>
#include <string_view>

namespace qelvar::core {

// 36 lower-case characters, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string NewUUID();
// True for the 36-character hyphenated form (any version, either case).
bool IsUUID(std::string_view text);

}  // namespace qelvar::core
