// Version-4 UUIDs from OpenSSL's random source.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace qelvar::core {

// 36 lower-case characters, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx". Fails
// when OpenSSL's generator does: there is no weaker fallback, the caller
// fails the write that wanted the identifier.
Result<std::string> NewUUID();
// `n` of them from one draw of the generator (rows written together).
Result<std::vector<std::string>> NewUUIDs(size_t n);
// `n` of them that share their first 32 bits, drawn once for the set; the
// other 90 random bits are drawn for each. Rows written together and keyed by
// them sit side by side in the key's index, on one page instead of a random
// page each.
Result<std::vector<std::string>> NewUUIDsSharingPrefix(size_t n);
// `id` = NewUUID(), or the failure (`id` unchanged).
Status AssignUUID(std::string& id);
// AssignUUID when `id` is empty; nothing to do otherwise.
Status FillUUID(std::string& id);
// The same form from 16 random bytes the caller drew (the version and
// variant bits are set here); empty for any other length.
std::string UUIDFromBytes(std::string_view random16);
// True for the 36-character hyphenated form (any version, either case).
bool IsUUID(std::string_view text);

}  // namespace qelvar::core
