#include "platform/archive/tar_reader.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include <fmt/format.h>

namespace qelvar::archive {
namespace {

struct ReaderDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};

std::string Text(struct archive* a) {
  const char* s = archive_error_string(a);
  return s != nullptr ? s : "unknown error";
}

}  // namespace

core::Result<std::vector<TarEntry>> ReadTarGz(std::string_view data) {
  // The gzip header alone decides whether a gzip reader can be made; what
  // follows it is the tar stream's to fail (libarchive reads the first tar
  // header while it opens).
  if (data.size() < 10) return core::Fail(core::Error(kGzipOpen, "failed to create gzip reader: unexpected EOF"));
  if (static_cast<unsigned char>(data[0]) != 0x1f || static_cast<unsigned char>(data[1]) != 0x8b || data[2] != 8 ||
      (static_cast<unsigned char>(data[3]) & 0xe0) != 0) {
    return core::Fail(core::Error(kGzipOpen, "failed to create gzip reader: gzip: invalid header"));
  }
  std::unique_ptr<struct archive, ReaderDeleter> a(archive_read_new());
  if (!a) return core::Fail(core::Error(kGzipOpen, "failed to create gzip reader: out of memory"));
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return core::Fail(core::Error(kTarHeader, fmt::format("failed to read tar header: {}", Text(a.get()))));
  }
  if (archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return core::Fail(core::Error(kGzipOpen, "failed to create gzip reader: gzip: invalid header"));
  }
  std::vector<TarEntry> out;
  for (;;) {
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
    if (!entry.directory) {
      char buf[16384];
      for (;;) {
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
