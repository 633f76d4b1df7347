// platform/archive: byte-exact tar and gzip writing for the configuration
// archive (ustar headers of our own, deflate through zlib). Equal input gives
// equal bytes, so the archive's MD5 can serve as a checksum.
//
// TarWriter appends a POSIX ustar stream to a caller-owned byte string: every
// entry is a regular file with owner 0, time 0 and empty user and group names;
// numeric fields are zero-filled octal followed by one NUL, the checksum six
// digits, a NUL and a space. Close writes the two NUL end blocks and nothing
// more (no rounding up to 20 blocks), as `tar --format=ustar -b 1` does.
// A name longer than 100 bytes is split at a "/" into prefix and name; a name
// that cannot be split so, or that is not ASCII, gets a pax "path" record in a
// type "x" entry ahead of the file's own header. One writer, one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/core/result.h"

namespace qelvar::archive {

class TarWriter {
 public:
  explicit TarWriter(std::string& out) : out_(out) {}

  // Appends one regular file. Refuses an empty name, a name ending in "/",
  // a name holding NUL, a mode above 07777777 and a writer already closed.
  core::Status WriteFile(std::string_view name, std::string_view content, int64_t mode = 0644);
  // The same for content that `write` appends to the string it is given (the
  // stream itself where the header is one block, so the content is not
  // copied): the same bytes as WriteFile with that content.
  core::Status WriteFileWith(std::string_view name, int64_t mode, const std::function<void(std::string&)>& write);
  // Appends the two NUL end blocks. A second Close is refused.
  core::Status Close();

 private:
  std::string& out_;
  bool closed_ = false;
};

inline constexpr size_t kTarBlockSize = 512;

// The header of one regular file entry (a pax record ahead of it when the
// name needs one), with owner 0 and the given mode and modification time in
// Unix seconds, for writers that stream the content themselves; the content
// follows, then TarPadding(size). Refuses what WriteFile refuses.
core::Status AppendFileHeader(std::string& out, std::string_view name, uint64_t size, int64_t mode, int64_t mtime);
// The NUL bytes that round `size` up to whole blocks.
std::string TarPadding(uint64_t size);

}  // namespace qelvar::archive
