// gzip (RFC 1952) of an in-memory buffer through zlib: one deflate stream at the
// given level, finished once, with a header of flags 0, time 0 and OS 255, so
// the bytes depend only on the input and on the zlib build.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace qelvar::archive {

inline constexpr int kDefaultGzipLevel = 6;

// Compresses `data` as one gzip member. Fails only when zlib does.
core::Result<std::string> GzipCompress(std::string_view data, int level = kDefaultGzipLevel);

}  // namespace qelvar::archive
