/*
 * Writes whole buffers under a lock per descriptor, creates directory chains step by step, and
 * closes owned descriptors on move assignment and destruction.
 */
#include "platform/core/fd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>

namespace qelvar::core {

namespace {
// One lock per descriptor number (folded into a fixed table): what keeps the
// kernel from splitting a long line between the chunks of another writer.
std::mutex& DescriptorLock(int fd) {
  static std::mutex locks[256];
  // Descriptors 3 and 259 share a lock, which costs some waiting but not correctness. The unsigned
  // cast keeps a negative number inside the table.
  return locks[static_cast<unsigned>(fd) % 256];
}
}  // namespace

int WriteAll(int fd, std::string_view data) {
  std::lock_guard lock(DescriptorLock(fd));
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Status MakeDirs(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return Ok();
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return Ok();
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (std::filesystem::is_directory(partial, ec)) continue;
    // Another process may create the directory between the check and this call, so EEXIST is
    // accepted; the check after the loop catches a path that is not a directory.
    if (::mkdir(partial.c_str(), mode) != 0 && errno != EEXIST) {
      return Failf("mkdir {}: {}", partial.string(), std::error_code(errno, std::generic_category()).message());
    }
  }
  if (!std::filesystem::is_directory(dir, ec)) return Failf("mkdir {}: not a directory", dir.string());
  return Ok();
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Without this test, a self-move would close the descriptor and go on holding its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qelvar::core
