// Writing a whole buffer to a file descriptor, and making the directories
// the server keeps its data in.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "platform/core/result.h"

namespace qelvar::core {

// Writes all of `data` to `fd`, retrying after EINTR and short writes.
// 0 when all was written, else the errno of the failed write (EIO when a
// write took nothing). Calls for one descriptor are serialised, so a buffer
// reaches the file or pipe whole even when it is larger than PIPE_BUF and
// other threads write log lines to the same descriptor at once.
int WriteAll(int fd, std::string_view data);

// Owns one descriptor and closes it when it goes; -1 holds none.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// What a directory of the server's data is made with: its files hold device
// keys and password hashes, so other local users may not even list them.
inline constexpr mode_t kDataDirMode = 0750;

// mkdir -p: each missing directory of `dir` is made with `mode` (less the
// umask); directories already there are left as they are. Fails when a
// component is not a directory or cannot be made.
Status MakeDirs(const std::filesystem::path& dir, mode_t mode = kDataDirMode);

}  // namespace qelvar::core
