/*
 * Walks a gzip-compressed tar in memory through libarchive. Open checks the gzip header itself,
 * then lets libarchive open the stream; a failure there is kept in open_error and comes out of
 * Next. Next steps to an entry and ReadContent collects the bytes of that entry, so the calls
 * alternate, and ReadContent needs a successful Next before it.
 */
#include "platform/archive/tar_gz_reader.h"

#include <archive.h>
#include <archive_entry.h>

namespace qelvar::archive {

struct TarGzReader::Impl {
  struct archive* a = nullptr;
  // Open failed before any entry: libarchive reads the first header while opening.
  std::string open_error;
  bool ended = false;
  ~Impl() {
    if (a != nullptr) archive_read_free(a);
  }
  // The fallback text matters to Open as well, because Next takes an empty open_error to mean that
  // opening succeeded.
  std::string ErrorText() const {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown archive error";
  }
};

TarGzReader::TarGzReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TarGzReader::~TarGzReader() = default;

core::Result<std::unique_ptr<TarGzReader>> TarGzReader::Open(std::string_view data) {
  // The gzip header: magic, deflate, no reserved flags.
  if (data.size() < 10) return core::Fail("unexpected EOF in gzip header");
  // The mask covers the top three flag bits: 0x1f passes, 0x20 is refused. The casts are needed
  // where char is signed.
  if (static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b ||
      data[2] != 8 || (static_cast<unsigned char>(data[3]) & 0xe0) != 0) {
    return core::Fail("invalid gzip header");
  }
  auto impl = std::make_unique<Impl>();
  impl->a = archive_read_new();
  if (impl->a == nullptr) return core::Fail("cannot allocate an archive reader");
  archive_read_support_filter_gzip(impl->a);
  archive_read_support_format_tar(impl->a);
  if (archive_read_open_memory(impl->a, data.data(), data.size()) != ARCHIVE_OK) {
    // The gzip header was sound; what follows is damaged, as the first tar read would find.
    impl->open_error = impl->ErrorText();
  }
  return std::unique_ptr<TarGzReader>(new TarGzReader(std::move(impl)));
}

core::Result<std::optional<TarGzReader::Header>> TarGzReader::Next() {
  if (!impl_->open_error.empty()) return core::Fail(impl_->open_error);
  // Once the end was seen, further calls answer from this flag and do not ask libarchive again.
  if (impl_->ended) return std::optional<Header>{};
  struct archive_entry* entry = nullptr;
  const int rc = archive_read_next_header(impl_->a, &entry);
  if (rc == ARCHIVE_EOF) {
    impl_->ended = true;
    return std::optional<Header>{};
  }
  // ARCHIVE_WARN still delivers a usable entry, so only worse results count as errors.
  if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return core::Fail(impl_->ErrorText());
  Header h;
  const char* name = archive_entry_pathname(entry);
  h.name = name != nullptr ? name : "";
  h.directory = archive_entry_filetype(entry) == AE_IFDIR;
  h.size = archive_entry_size(entry);
  return std::optional<Header>(std::move(h));
}

core::Result<std::string> TarGzReader::ReadContent() {
  std::string out;
  char buf[16384];
  while (true) {
    const la_ssize_t n = archive_read_data(impl_->a, buf, sizeof buf);
    // A failure midway drops what was read so far; the caller gets whole content or an error.
    if (n < 0) return core::Fail(impl_->ErrorText());
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace qelvar::archive
