/*
 * Runs the backup service on a real database and real directories and judges it by what is left on
 * disk. The fixture puts the settings into a ConfigManager, Make builds a service with a fixed
 * clock, and PerformBackup writes an archive that the tests list, unpack or see pruned. The
 * service keeps using that shared ConfigManager, so a later Load or UpdateConfig changes what an
 * already built service does.
 */
#include "internal/services/backup_service.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/repository/repository_testing.h"
#include "platform/core/wait_testing.h"
#include "platform/sql/sql.h"

namespace qelvar::services {
namespace {

namespace fs = std::filesystem;
using repository::testing::SchemaDB;

// A missing directory gives an empty list instead of an error. The names are sorted because
// directory order is unspecified.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A failed stat marks the test failed and yields 0, since the struct starts zeroed; the mask drops
// the file type bits.
unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

class BackupTest : public ::testing::Test {
 protected:
  BackupTest() {
    dir_ = db_.dir().File("backups");
    work_ = db_.dir().File("work");
    fs::create_directories(work_);
    cache_ = NewConfigManager(ConfigManagerOptions{});
    // The schedule starts disabled, so archives come only from a test's own PerformBackup calls
    // until a test enables it.
    cache_->Load({{"backup.path", dir_}, {"backup.retention_count", "7"}, {"backup.enabled", "false"}});
  }
  std::shared_ptr<BackupService> Make(core::TimePoint at) {
    BackupOptions o;
    o.work_dir = work_;
    // The clock is frozen at the given time, so two services can make archives 48 hours apart
    // without waiting.
    o.now = [at] { return at; };
    return NewBackupService(db_.db(), cache_, o);
  }

  SchemaDB db_;
  std::string dir_;
  std::string work_;
  std::shared_ptr<ConfigManager> cache_;
};

TEST_F(BackupTest, ArchiveExtractsWithTarAndHoldsASoundDatabase) {
  // This row is looked up in the unpacked copy, to show that the archive holds this database's
  // data and not just a valid empty file.
  ASSERT_TRUE(db_.db().Pool().Exec("INSERT INTO system_settings (id, key, value) VALUES ('x1', 'probe.key', 'v')"));
  std::ofstream(work_ + "/config.yaml") << "server:\n  address: \":8080\"\n";
  auto svc = Make(core::Now());
  auto path = svc->PerformBackup();
  ASSERT_TRUE(path) << path.error().What();
  // The archive carries the whole database and the configuration, so the directory and the file
  // are open to their owner only.
  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_EQ(Mode(*path), 0600u);
  EXPECT_EQ(Listing(dir_).size(), 1u);  // no partial or copy left behind

  const std::string out = db_.dir().File("extract");
  fs::create_directories(out);
  // Unpacked with the system's tar, so the format is checked by an independent reader.
  ASSERT_EQ(std::system(("tar -xzf '" + *path + "' -C '" + out + "'").c_str()), 0);
  EXPECT_TRUE(fs::exists(out + "/config/config.yaml"));
  EXPECT_FALSE(fs::exists(out + "/config/config.toml"));
  sql::PoolOptions po;
  po.path = out + "/database/qelvar.db";
  auto pool = sql::Pool::Open(po);
  ASSERT_TRUE(pool);
  auto check = (*pool)->QueryRow("PRAGMA integrity_check");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->Text(0), "ok");
  auto probe = (*pool)->QueryRow("SELECT value FROM system_settings WHERE key = 'probe.key'");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->Text(0), "v");
}

TEST_F(BackupTest, PruningKeepsTheNewestWhateverTheCount) {
  // Names one key only; the backup path loaded by the fixture has to stay in force for the
  // archives to land in dir_.
  cache_->Load({{"backup.retention_count", "0"}});
  std::ofstream(dir_ + "/qelvar_backup_20000101_000000.tar.gz.partial");  // leftover of a killed run
  const core::TimePoint t = core::Now();
  auto first = Make(t - std::chrono::hours(48));
  EXPECT_EQ(Listing(dir_).size(), 0u) << "stale partial files go when the service is built";
  ASSERT_TRUE(first->PerformBackup());
  auto second = Make(t);
  auto newest = second->PerformBackup();
  ASSERT_TRUE(newest);
  // A count of 0 still keeps one archive: the second run removes the one dated 48 hours earlier
  // but not its own.
  EXPECT_EQ(Listing(dir_), std::vector<std::string>{fs::path(*newest).filename().string()});
}

TEST_F(BackupTest, FailedDatabaseStepLeavesNothing) {
  BackupOptions o;
  o.work_dir = work_;
  // A default-constructed DB has no database behind it, which makes the copy step fail.
  auto svc = NewBackupService(orm::DB(), cache_, o);
  auto r = svc->PerformBackup();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What().rfind("failed to backup database: ", 0), 0u) << r.error().What();
  EXPECT_TRUE(Listing(dir_).empty());

  cache_->Load({{"backup.path", ""}});
  auto empty = svc->PerformBackup();
  // The service still has no database, yet the error is now about the directory: that step comes
  // first, and the path is read when PerformBackup runs.
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().What().rfind("failed to create backup directory: ", 0), 0u);
}

TEST_F(BackupTest, SavingEnabledStartsAtOnceAndDisablingStops) {
  auto svc = Make(core::Now());
  // Without this registration the UpdateConfig calls below would not reach the service.
  cache_->RegisterWatcher(svc);
  ASSERT_TRUE(cache_->UpdateConfig("backup.enabled", "true"));
  auto done = [&] {
    const auto names = Listing(dir_);
    // The run goes on in the background, so an unfinished archive, whose name ends in ".partial",
    // must not count as done.
    return names.size() == 1 && names[0].ends_with(".tar.gz");
  };
  ASSERT_TRUE(qelvar::testing::WaitUntil(done));
  ASSERT_TRUE(cache_->UpdateConfig("backup.enabled", "false"));
  EXPECT_TRUE(qelvar::testing::WaitUntil([&] { return !svc->ScheduleRunning(); }));
}

}  // namespace
}  // namespace qelvar::services
