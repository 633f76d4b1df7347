// Reading a gzip-compressed tar from memory (libarchive behind this header).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace qelvar::archive {

struct TarEntry {
  std::string name;
  bool directory = false;
  std::string content;  // empty for directories
};

// Error kinds of ReadTarGz: the gzip stream cannot be opened, a header cannot
// be read, an entry's content cannot be read (each with the library's text).
inline constexpr core::ErrorKind kGzipOpen{"failed to create gzip reader"};
inline constexpr core::ErrorKind kTarHeader{"failed to read tar header"};
inline constexpr core::ErrorKind kTarContent{"failed to read file"};

// Every entry in archive order. A plain tar (not compressed) is refused.
core::Result<std::vector<TarEntry>> ReadTarGz(std::string_view data);

}  // namespace qelvar::archive
