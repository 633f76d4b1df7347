// A process killed with SIGKILL in the middle of a burst of committed writes
// loses none of them, and the file stays intact. Its own binary, so that the
// fork happens before any thread exists.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>

#include "internal/database/database.h"
#include "internal/database/test_support.h"
#include "internal/models/device.h"

namespace qelvar::database {
namespace {

using testing::DatabaseAt;
using testing::TempDir;

InitOptions Quiet(const TempDir& dir, FILE* sink) {
  InitOptions o;
  o.packaged = false;
  o.sleep = [](std::chrono::nanoseconds) {};
  o.migrations_dir = dir.path() / "no-migrations";
  o.out = sink;
  o.err = sink;
  o.start_monitor = false;
  return o;
}

// The child: writes tags for ever, reporting each committed id on `fd`.
[[noreturn]] void WriteUntilKilled(const TempDir& dir, int fd) {
  FILE* sink = std::fopen("/dev/null", "w");
  auto db = Open(DatabaseAt(dir.File("qelvar.db")), "info", Quiet(dir, sink));
  if (!db) _exit(2);
  for (int64_t i = 0;; ++i) {
    std::vector<int64_t> ids;
    if (i % 10 == 0) {
      // Now and then a transaction of several rows.
      auto st = db->Transaction([&](orm::DB& tx) -> core::Status {
        for (int k = 0; k < 5; ++k) {
          models::Tag tag;
          tag.Name = "tx-" + std::to_string(i) + "-" + std::to_string(k);
          if (auto c = tx.Create(tag); !c) return c;
          ids.push_back(tag.ID);
        }
        return core::Ok();
      });
      if (!st) _exit(3);
    } else {
      models::Tag tag;
      tag.Name = "tag-" + std::to_string(i);
      tag.Color = "#00ff00";
      if (!db->Create(tag)) _exit(3);
      ids.push_back(tag.ID);
    }
    for (int64_t id : ids) {
      if (::write(fd, &id, sizeof id) != sizeof id) _exit(4);
    }
  }
}

TEST(CrashTest, CommittedRowsSurviveSigkill) {
  TempDir dir;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    WriteUntilKilled(dir, fds[1]);
  }
  ::close(fds[1]);

  std::set<int64_t> committed;
  int64_t id = 0;
  while (committed.size() < 400 && ::read(fds[0], &id, sizeof id) == sizeof id) committed.insert(id);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << status;
  // Ids the child reported before it died were committed too.
  while (::read(fds[0], &id, sizeof id) == sizeof id) committed.insert(id);
  ::close(fds[0]);
  ASSERT_GE(committed.size(), 400u);

  FILE* sink = std::fopen("/dev/null", "w");
  auto db = Open(DatabaseAt(dir.File("qelvar.db")), "info", Quiet(dir, sink));
  ASSERT_TRUE(db) << db.error().What();
  auto check = db->Pool().QueryRow("PRAGMA integrity_check");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->Text(0), "ok");
  auto rows = db->Pool().Query("SELECT id FROM tags");
  ASSERT_TRUE(rows);
  std::set<int64_t> stored;
  for (const auto& r : *rows) stored.insert(r.Int(0));
  for (int64_t c : committed) EXPECT_TRUE(stored.count(c)) << "row " << c << " lost";
  db->Pool().Close();
  std::fclose(sink);
}

}  // namespace
}  // namespace qelvar::database
