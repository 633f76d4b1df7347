// Version-4 UUIDs from OpenSSL's random source.
#pragma once

#include <string>
#include <string_view>

namespace qelvar::core {

// 36 lower-case characters, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string NewUUID();
// The same form from 16 random bytes the caller drew (the version and
// variant bits are set here); empty for any other length.
std::string UUIDFromBytes(std::string_view random16);
// True for the 36-character hyphenated form (any version, either case).
bool IsUUID(std::string_view text);

}  // namespace qelvar::core
