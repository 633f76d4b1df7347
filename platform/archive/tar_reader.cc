/*
 * Reads gzip-compressed tars through libarchive in two ways: ReadTarGz collects all entries of a
 * buffer at once, and TarGzFile steps through a descriptor with Next and Read. Both look at the
 * first ten bytes before libarchive does, so that a file that is not gzip gives kGzipOpen, while
 * damage behind a sound header shows up as kTarHeader or kTarContent.
 */
#include "platform/archive/tar_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace qelvar::archive {
namespace {

// Lets a unique_ptr free the reader on every early return.
struct ReaderDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

std::string Text(struct archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "unknown error";
}

// The size test comes first, so the indexing stays in range. Without the casts a signed char would
// hold 0x8b as -117 and never match.
bool GzipHeader(std::string_view head) {
  return head.size() >= 10 && static_cast<unsigned char>(head[0]) == 0x1f &&
         static_cast<unsigned char>(head[1]) == 0x8b && head[2] == 8 &&
         (static_cast<unsigned char>(head[3]) & 0xe0) == 0;
}

}  // namespace

struct TarGzFile::Impl {
  std::unique_ptr<struct archive, ReaderDeleter> a;
  // Read gets no header from its caller, so Next leaves the name here.
  std::string name;  // of the current entry, for messages
};

TarGzFile::TarGzFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TarGzFile::~TarGzFile() = default;

core::Result<std::unique_ptr<TarGzFile>> TarGzFile::Open(int fd) {
  char head[10];
  ssize_t got = 0;
  while (got < static_cast<ssize_t>(sizeof head)) {
    // Reads at absolute offsets and leaves the descriptor's own position alone. A short read is
    // continued: after 4 bytes, the next call asks for 6 at offset 4.
    const ssize_t n = ::pread(fd, head + got, sizeof head - static_cast<size_t>(got), got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      return core::Fail(core::Error(kGzipOpen, fmt::format("failed to create gzip reader: {}", std::strerror(errno))));
    // End of file; fewer than ten bytes are reported below as an unexpected EOF.
    if (n == 0) break;
    got += n;
  }
  if (got < static_cast<ssize_t>(sizeof head)) {
    return core::Fail(core::Error(kGzipOpen, "failed to create gzip reader: unexpected EOF"));
  }
  if (!GzipHeader(std::string_view(head, sizeof head))) {
    return core::Fail(core::Error(kGzipOpen, "failed to create gzip reader: gzip: invalid header"));
  }
  auto impl = std::make_unique<Impl>();
  impl->a.reset(archive_read_new());
  if (!impl->a) return core::Fail(core::Error(kGzipOpen, "failed to create gzip reader: out of memory"));
  archive_read_support_filter_gzip(impl->a.get());
  archive_read_support_format_tar(impl->a.get());
  // pread did not move the position, and the caller may have left it anywhere, but libarchive
  // reads from where it stands. This needs a seekable descriptor, and since later Next and Read
  // calls go on reading from it, nobody else may move it meanwhile.
  if (::lseek(fd, 0, SEEK_SET) != 0 || archive_read_open_fd(impl->a.get(), fd, 64 * 1024) != ARCHIVE_OK) {
    return core::Fail(core::Error(kTarHeader, fmt::format("failed to read tar header: {}", Text(impl->a.get()))));
  }
  return std::unique_ptr<TarGzFile>(new TarGzFile(std::move(impl)));
}

core::Result<std::optional<TarGzFile::Header>> TarGzFile::Next() {
  struct archive_entry* e = nullptr;
  const int rc = archive_read_next_header(impl_->a.get(), &e);
  if (rc == ARCHIVE_EOF) return std::optional<Header>();
  // A warning still comes with a usable entry.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
    return core::Fail(core::Error(kTarHeader, fmt::format("failed to read tar header: {}", Text(impl_->a.get()))));
  }
  Header h;
  const char* name = archive_entry_pathname(e);
  h.name = name != nullptr ? name : "";
  // libarchive reports a pax hard link that carries data as a regular file:
  // an entry that names a link target is no plain file, whatever its type.
  h.regular = archive_entry_filetype(e) == AE_IFREG && archive_entry_hardlink(e) == nullptr &&
              archive_entry_symlink(e) == nullptr;
  h.directory = archive_entry_filetype(e) == AE_IFDIR;
  h.mode = archive_entry_perm(e);
  h.size = archive_entry_size(e);
  // Has to be copied before the next line moves h away.
  impl_->name = h.name;
  return std::optional<Header>(std::move(h));
}

// May return fewer than n bytes, so callers loop until it returns 0. Next must have delivered an
// entry first.
core::Result<size_t> TarGzFile::Read(char* buf, size_t n) {
  const la_ssize_t got = archive_read_data(impl_->a.get(), buf, n);
  if (got < 0) {
    return core::Fail(
        core::Error(kTarContent, fmt::format("failed to read file {}: {}", impl_->name, Text(impl_->a.get()))));
  }
  return static_cast<size_t>(got);
}

core::Result<std::vector<TarEntry>> ReadTarGz(std::string_view data) {
  // The gzip header alone decides whether a gzip reader can be made; what
  // follows it is the tar stream's to fail (libarchive reads the first tar
  // header while it opens).
  if (data.size() < 10) return core::Fail(core::Error(kGzipOpen, "failed to create gzip reader: unexpected EOF"));
  if (!GzipHeader(data)) {
    return core::Fail(core::Error(kGzipOpen, "failed to create gzip reader: gzip: invalid header"));
  }
  std::unique_ptr<struct archive, ReaderDeleter> a(archive_read_new());
  if (!a) return core::Fail(core::Error(kGzipOpen, "failed to create gzip reader: out of memory"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return core::Fail(core::Error(kTarHeader, fmt::format("failed to read tar header: {}", Text(a.get()))));
  }
  // libarchive also opens an uncompressed tar without complaint, so this confirms that the gzip
  // filter was really used.
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return core::Fail(core::Error(kGzipOpen, "failed to create gzip reader: gzip: invalid header"));
  }
  // Gets complete entries only. Any failure returns an error instead, so a caller never sees part
  // of an archive.
  std::vector<TarEntry> out;
  for (;;) {
    // Belongs to the reader, which reuses it for the next header; what is needed is copied into
    // entry.
    struct archive_entry* e = nullptr;
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return core::Fail(core::Error(kTarHeader, fmt::format("failed to read tar header: {}", Text(a.get()))));
    }
    TarEntry entry;
    const char* name = archive_entry_pathname(e);
    entry.name = name != nullptr ? name : "";
    entry.directory = archive_entry_filetype(e) == AE_IFDIR;
    // Everything but a directory is read, so a link or device is listed too, usually with empty
    // content.
    if (!entry.directory) {
      char buf[16384];
      for (;;) {
        // At most 16384 bytes a turn: content of 40000 bytes takes three or more, then a 0 ends
        // the loop.
        const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
          return core::Fail(
              core::Error(kTarContent, fmt::format("failed to read file {}: {}", entry.name, Text(a.get()))));
        }
        entry.content.append(buf, static_cast<size_t>(n));
      }
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace qelvar::archive
