// The pinned host keys: a small text file, rewritten whole through a
// temporary file and a rename, so a crash never leaves half a line.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "platform/core/fd.h"
#include "platform/ssh/ssh.h"

namespace qelvar::ssh {
namespace {

using core::Fail;

struct Entry {
  std::string id;
  HostKey key;
};

Status ValidId(std::string_view id) {
  if (id.empty()) return Fail("ssh: empty host-key id");
  for (unsigned char c : id) {
    if (c <= ' ' || c == 0x7F) return Fail("ssh: invalid host-key id");
  }
  return core::Ok();
}

// The entries of the file; a missing file has none. Lines that are not
// three fields (blank ones, comments) are kept out of the result.
Result<std::vector<Entry>> ReadEntries(const std::filesystem::path& file) {
  std::vector<Entry> entries;
  std::ifstream in(file);
  if (!in) {
    if (errno == ENOENT) return entries;
    return core::Failf("ssh: cannot read {}: {}", file.string(), std::strerror(errno));
  }
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Entry e;
    std::string extra;
    if (!(fields >> e.id >> e.key.type >> e.key.fingerprint) || (fields >> extra) || e.id[0] == '#') continue;
    entries.push_back(std::move(e));
  }
  return entries;
}

Status WriteEntries(const std::filesystem::path& file, const std::vector<Entry>& entries) {
  static std::atomic<unsigned> counter{0};
  std::string text;
  for (const auto& e : entries) text += e.id + " " + e.key.type + " " + e.key.fingerprint + "\n";
  const std::string tmp = file.string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return core::Failf("ssh: cannot write {}: {}", tmp, std::strerror(errno));
  const int write_err = core::WriteAll(fd, text);
  if (write_err != 0) errno = write_err;
  const bool ok = write_err == 0 && ::fsync(fd) == 0;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    const std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    return core::Failf("ssh: cannot write {}: {}", file.string(), why);
  }
  return core::Ok();
}

}  // namespace

Status KnownHosts::Check(std::string_view id, const HostKey& key) {
  if (auto v = ValidId(id); !v) return v;
  std::lock_guard lock(mu_);
  auto entries = ReadEntries(file_);
  if (!entries) return Fail(entries.error());
  for (const auto& e : *entries) {
    if (e.id != id) continue;
    if (e.key.type == key.type && e.key.fingerprint == key.fingerprint) return core::Ok();
    return Fail(core::Error(kHostKeyMismatch));
  }
  entries->push_back({std::string(id), key});
  return WriteEntries(file_, *entries);
}

Status KnownHosts::Forget(std::string_view id) {
  if (auto v = ValidId(id); !v) return v;
  std::lock_guard lock(mu_);
  auto entries = ReadEntries(file_);
  if (!entries) return Fail(entries.error());
  const size_t before = entries->size();
  std::erase_if(*entries, [&](const Entry& e) { return e.id == id; });
  if (entries->size() == before) return core::Ok();
  return WriteEntries(file_, *entries);
}

Result<std::optional<HostKey>> KnownHosts::Lookup(std::string_view id) {
  std::lock_guard lock(mu_);
  auto entries = ReadEntries(file_);
  if (!entries) return Fail(entries.error());
  for (const auto& e : *entries) {
    if (e.id == id) return std::optional<HostKey>(e.key);
  }
  return std::optional<HostKey>();
}

HostKeyCheck KnownHosts::For(std::string id) {
  return [this, id = std::move(id)](const HostKey& key) { return Check(id, key); };
}

KnownHosts& SharedKnownHosts(const std::filesystem::path& file) {
  static std::mutex mu;
  static auto* files = new std::map<std::filesystem::path, std::unique_ptr<KnownHosts>>();
  std::lock_guard<std::mutex> lock(mu);
  auto& slot = (*files)[file];
  if (!slot) slot = std::make_unique<KnownHosts>(file);
  return *slot;
}

}  // namespace qelvar::ssh
