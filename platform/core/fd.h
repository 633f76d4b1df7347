// Writing a whole buffer to a file descriptor.
#pragma once

#include <string_view>

namespace qelvar::core {

// Writes all of `data` to `fd`, retrying after EINTR and short writes.
// 0 when all was written, else the errno of the failed write (EIO when a
// write took nothing).
int WriteAll(int fd, std::string_view data);

}  // namespace qelvar::core
