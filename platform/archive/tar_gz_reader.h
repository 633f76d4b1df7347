// TarGzReader walks a gzip-compressed tar stream held in memory, entry by
// entry, through libarchive (ustar, GNU and pax headers). The caller keeps the
// bytes alive for the reader's life. One reader, one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace qelvar::archive {

class TarGzReader {
 public:
  struct Header {
    std::string name;
    bool directory = false;
    int64_t size = 0;
  };

  // Fails when `data` is not a gzip member (no magic, bad header).
  static core::Result<std::unique_ptr<TarGzReader>> Open(std::string_view data);
  ~TarGzReader();
  TarGzReader(const TarGzReader&) = delete;
  TarGzReader& operator=(const TarGzReader&) = delete;

  // The next entry; nullopt at the end of the archive. A damaged stream
  // (truncated, bad checksum, not tar inside) is an error.
  core::Result<std::optional<Header>> Next();
  // The whole content of the entry Next returned last.
  core::Result<std::string> ReadContent();

 private:
  struct Impl;
  explicit TarGzReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qelvar::archive
