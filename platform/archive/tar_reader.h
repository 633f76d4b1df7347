// Reading a gzip-compressed tar from memory (libarchive behind this header).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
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

// A gzip-compressed tar read from an open file entry by entry, each entry's
// content streamed, never the archive whole in memory. Does not own the
// descriptor. One thread.
class TarGzFile {
 public:
  struct Header {
    std::string name;
    bool regular = false;    // a plain file: no link, device, FIFO or directory
    bool directory = false;  // a directory; anything else is neither
    mode_t mode = 0;         // permission bits
    int64_t size = 0;
  };
  // kGzipOpen when the file does not begin with a gzip header.
  static core::Result<std::unique_ptr<TarGzFile>> Open(int fd);
  ~TarGzFile();
  TarGzFile(const TarGzFile&) = delete;
  TarGzFile& operator=(const TarGzFile&) = delete;

  // The next entry, or nullopt after the last; kTarHeader on a broken header.
  core::Result<std::optional<Header>> Next();
  // Up to `n` bytes of the current entry's content; 0 at its end. kTarContent
  // on a read failure.
  core::Result<size_t> Read(char* buf, size_t n);

  struct Impl;

 private:
  explicit TarGzFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qelvar::archive
