// ConfigService: the UCI view of a history row's archive.
#include "internal/services/config_service.h"
#include "platform/archive/tar_gz_reader.h"

namespace qelvar::services {

// Joins the files under etc/config/ in archive order, each headed by its name. A read error
// discards what was gathered so far.
Result<std::string> ConfigService::ExtractUCIFromTarGz(std::string_view archive) {
  if (archive.empty()) return core::Fail("empty tar.gz data");
  auto reader = archive::TarGzReader::Open(archive);
  if (!reader) return core::Failf("failed to create gzip reader: {}", reader.error().What());
  std::string out;
  bool found = false;
  while (true) {
    auto header = (*reader)->Next();
    if (!header) return core::Failf("failed to read tar header: {}", header.error().What());
    if (!header->has_value()) break;
    const archive::TarGzReader::Header& h = **header;
    if (h.directory || !h.name.starts_with("etc/config/")) continue;
    auto content = (*reader)->ReadContent();
    if (!content) return core::Failf("failed to read file {}: {}", h.name, content.error().What());
    // Separates files, so a body ending in a newline is followed by a blank line before the next
    // header.
    if (!out.empty()) out += '\n';
    out += "# File: " + h.name + "\n";
    out += *content;
    found = true;
  }
  // A matching file with no content still counts, since its header line was written.
  if (!found) return core::Fail("no UCI configuration found in tar.gz");
  return out;
}

}  // namespace qelvar::services
