// The token-signing secret kept in the data directory when the configuration
// names none, so tokens stay valid across restarts without a built-in key.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "internal/api/routes/routes.h"
#include "platform/core/fd.h"
#include "platform/core/time.h"
#include "platform/crypto/crypto.h"

namespace qelvar::routes {
namespace {

// A file of exactly 4096 bytes passes and one of 4097 fails: the size is tested after each read of
// up to 512 bytes.
constexpr size_t kMaxSecretFile = 4096;

std::string SysText(int err) { return std::strerror(err); }

// Leaves `fd` open whatever happens; the caller owns it and closes it.
core::Result<std::string> ReadSecret(int fd, const std::string& path) {
  struct stat st {};
  // Asks the open descriptor, not the path, so the file checked is the file read even if the path
  // is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return core::Failf("stat {}: {}", path, SysText(errno));
  if (!S_ISREG(st.st_mode)) return core::Failf("{} is not a regular file", path);
  std::string text;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Failf("read {}: {}", path, SysText(errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxSecretFile) return core::Failf("{} is larger than {} bytes", path, kMaxSecretFile);
  }
  // An edited file often ends in a newline, which must not become part of the secret. Leading and
  // inner blanks are kept.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
    text.pop_back();
  }
  if (text.empty()) return core::Failf("{} is empty", path);
  return text;
}

}  // namespace

std::string DataPath() {
  const char* v = std::getenv("DATA_PATH");
  return v != nullptr && *v != '\0' ? std::string(v) : std::string("./data");
}

core::Result<std::string> LoadOrCreateJWTSecret(const std::string& data_path) {
  return LoadOrCreateSecretFile(data_path + "/jwt_secret", "JWT secret");
}

core::Result<std::string> LoadOrCreateSecretFile(const std::string& path, std::string_view what) {
  // The second pass serves one case: another process creates the file between the open and the
  // create below.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      auto secret = ReadSecret(fd, path);
      ::close(fd);
      return secret;
    }
    // A symlink fails here with ELOOP. A missing directory gives ENOENT, goes on, and fails at the
    // create instead.
    if (errno != ENOENT) return core::Failf("open {}: {}", path, SysText(errno));

    auto hex = crypto::RandomHex(32);
    if (!hex) return core::Fail(core::Wrap(hex.error(), fmt::format("generate the {}", what)));
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
      if (errno == EEXIST) continue;  // made meanwhile: read that one
      return core::Failf("create {}: {}", path, SysText(errno));
    }
    int err = core::WriteAll(out, *hex);
    // The error is stored before close, which may change errno.
    if (err == 0 && ::fsync(out) != 0) err = errno;
    ::close(out);
    // A partial file must go, or the next start would read it as the secret.
    if (err != 0) {
      ::unlink(path.c_str());
      return core::Failf("write {}: {}", path, SysText(err));
    }
    return *hex;
  }
  return core::Failf("open {}: created and removed again while starting", path);
}

core::Result<std::chrono::nanoseconds> ParseTokenLifetime(std::string_view text) {
  bool has_unit = false;
  for (char c : text) {
    // Bytes from 0x80 count as a unit because of the micro sign in "5µs"; ParseDuration judges
    // whether the unit is real.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || static_cast<unsigned char>(c) >= 0x80) has_unit = true;
  }
  if (!has_unit && text != "0" && text != "+0" && text != "-0") {
    if (text.empty()) return core::Fail("time: invalid duration \"\"");
    return core::Failf("time: missing unit in duration \"{}\"", text);
  }
  return core::ParseDuration(text);
}

}  // namespace qelvar::routes
