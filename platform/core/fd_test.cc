/*
 * Runs WriteAll and MakeDirs against real pipes, /dev/null and a temporary directory, and checks
 * what arrives or is left behind. Both pipe tests keep one order: start a reader thread, write,
 * close the write end, join, compare. The reader stops at end of file, which comes once the write
 * end is closed, so a join before the close would hang.
 */
#include "platform/core/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qelvar::core {
namespace {

// More than a pipe holds, so the writer meets short writes and waits.
TEST(WriteAllTest, WholeBufferThroughAPipe) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // 1,048,576 bytes against the 64 KiB a Linux pipe holds by default; without a reader already
  // running, the write could not finish.
  std::string data(1 << 20, '\0');
  // Repeats every 256 bytes, so a lost or repeated piece shows as a shifted pattern or, at a
  // multiple of 256, as a wrong size.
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

// Lines far above PIPE_BUF from many threads at once: each reaches the
// reader whole, never cut by another thread's line.
TEST(WriteAllTest, LongLinesFromManyThreadsArriveWhole) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  constexpr int kThreads = 16, kLines = 40;
  constexpr size_t kLength = 9000;
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    for (ssize_t n; (n = ::read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      const std::string line = std::string(kLength, static_cast<char>('a' + t)) + "\n";
      for (int i = 0; i < kLines; ++i) EXPECT_EQ(WriteAll(p[1], line), 0);
    });
  }
  // Joined before the close, as a writer still running would find its descriptor gone.
  for (auto& w : writers) w.join();
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  size_t lines = 0;
  for (size_t start = 0; start < got.size(); ++lines) {
    const size_t nl = got.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    const std::string_view line(got.data() + start, nl - start);
    ASSERT_EQ(line.size(), kLength) << "line " << lines;
    // Each thread writes a single letter, 'a' to 'p', so a second letter in a line betrays a cut.
    EXPECT_EQ(line.find_first_not_of(line.front()), std::string_view::npos) << "line " << lines << " mixes threads";
    start = nl + 1;
  }
  EXPECT_EQ(lines, size_t{kThreads * kLines});
}

// Every directory MakeDirs makes is 0750 (a lax umask changes nothing);
// one already there keeps its mode.
TEST(MakeDirsTest, NewDirectoriesAreClosedToOthers) {
  char tmpl[] = "/tmp/qelvar_dirs_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path root(tmpl);
  // mkdtemp makes the directory 0700; 0755 sets it apart from the 0750 that new directories get.
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  // The umask belongs to the whole process, so it is put back before the assertions, which may
  // leave the test early.
  const mode_t old = ::umask(0);
  const Status made = MakeDirs(root / "data" / "db");
  ::umask(old);
  ASSERT_TRUE(made) << made.error().What();
  auto mode = [](const std::filesystem::path& d) {
    struct stat st {};
    EXPECT_EQ(::stat(d.c_str(), &st), 0) << d;
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(root / "data"), 0750u);
  EXPECT_EQ(mode(root / "data" / "db"), 0750u);
  EXPECT_EQ(mode(root), 0755u);
  EXPECT_TRUE(MakeDirs(root / "data"));
  ASSERT_EQ(::close(::open((root / "file").c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  EXPECT_FALSE(MakeDirs(root / "file" / "below"));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace qelvar::core
