#include "platform/core/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace qelvar::core {
namespace {

// More than a pipe holds, so the writer meets short writes and waits.
TEST(WriteAllTest, WholeBufferThroughAPipe) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string data(1 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(WriteAll(p[1], data), 0);
  EXPECT_EQ(WriteAll(p[1], ""), 0);
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  EXPECT_EQ(got, data);
}

TEST(WriteAllTest, FailureGivesTheErrno) {
  EXPECT_EQ(WriteAll(-1, "x"), EBADF);
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(WriteAll(fd, "x"), EBADF);
  ::close(fd);
}

}  // namespace
}  // namespace qelvar::core
