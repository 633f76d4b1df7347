// GzipFileWriter: one gzip member streamed into an open file descriptor with
// a fixed-size buffer, for archives too large to hold in memory. The header
// is that of GzipCompress (time 0, OS 255). One writer, one thread.
#pragma once

#include <memory>
#include <string_view>

#include "platform/core/result.h"

namespace qelvar::archive {

class GzipFileWriter {
 public:
  // Writes to `fd`, which the caller keeps open and closes.
  GzipFileWriter(int fd, int level);
  ~GzipFileWriter();
  GzipFileWriter(const GzipFileWriter&) = delete;
  GzipFileWriter& operator=(const GzipFileWriter&) = delete;

  core::Status Write(std::string_view data);
  // Flushes the deflate stream and the trailer; no Write after it.
  core::Status Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qelvar::archive
