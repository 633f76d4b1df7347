// Version-4 UUIDs from OpenSSL's random source (drawn a few KB at a time
// into a buffer of each thread's).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace qelvar::core {

// 36 lower-case characters, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx". Fails
// when OpenSSL's generator does: there is no weaker fallback, the caller
// fails the write that wanted the identifier.
Result<std::string> NewUUID();
// `n` of them for rows appended at a high rate: the ids made one after
// another share their first 32 bits, drawn afresh once they have served
// kClusteredUUIDs ids (the ids of one call always share them); the other 90
// random bits are drawn for each. Rows keyed by them land together on a few
// pages of the key's index, where ids drawn each on its own dirtied a random
// page of an index that outgrows every cache for each row.
inline constexpr size_t kClusteredUUIDs = 256;
Result<std::vector<std::string>> NewClusteredUUIDs(size_t n);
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
