// UUIDs from OpenSSL's random source: version 4, and version 7 for rows
// appended at a high rate.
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
// `n` version-7 UUIDs, "xxxxxxxx-xxxx-7xxx-yxxx-xxxxxxxxxxxx": the first 48
// bits are the Unix time in milliseconds, the next 12 are drawn once for the
// set and the last 62 for each. Their text sorts by the time they were made,
// so rows keyed by them are appended at the end of the key's index (a set
// side by side) instead of each dirtying a random page of an index that
// outgrows every cache. A clock set back only breaks that order.
Result<std::vector<std::string>> NewTimeOrderedUUIDs(size_t n);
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
