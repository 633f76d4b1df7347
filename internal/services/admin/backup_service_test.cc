#include "internal/services/admin/backup_service.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "internal/repository/repository_testing.h"
#include "platform/archive/gzip.h"
#include "platform/archive/tar_writer.h"
#include "platform/core/wait_testing.h"
#include "platform/sql/sql.h"

namespace qelvar::services {
namespace {

namespace fs = std::filesystem;
using repository::testing::SchemaDB;

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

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
    cache_->Load({{"backup.path", dir_}, {"backup.retention_count", "7"}, {"backup.enabled", "false"}});
  }
  std::shared_ptr<BackupService> Make(core::TimePoint at) {
    BackupOptions o;
    o.work_dir = work_;
    o.now = [at] { return at; };
    return NewBackupService(db_.db(), cache_, o);
  }

  SchemaDB db_;
  std::string dir_;
  std::string work_;
  std::shared_ptr<ConfigManager> cache_;
};

TEST_F(BackupTest, ArchiveExtractsWithTarAndHoldsASoundDatabase) {
  ASSERT_TRUE(db_.db().Pool().Exec("INSERT INTO system_settings (id, key, value) VALUES ('x1', 'probe.key', 'v')"));
  std::ofstream(work_ + "/config.yaml") << "server:\n  address: \":8080\"\n";
  auto svc = Make(core::Now());
  auto path = svc->PerformBackup();
  ASSERT_TRUE(path) << path.error().What();
  EXPECT_EQ(Mode(dir_), 0700u);
  EXPECT_EQ(Mode(*path), 0600u);
  EXPECT_EQ(Listing(dir_).size(), 1u);  // no partial or copy left behind

  const std::string out = db_.dir().File("extract");
  fs::create_directories(out);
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
  cache_->Load({{"backup.retention_count", "0"}});
  std::ofstream(dir_ + "/qelvar_backup_20000101_000000.tar.gz.partial");  // leftover of a killed run
  const core::TimePoint t = core::Now();
  auto first = Make(t - std::chrono::hours(48));
  EXPECT_EQ(Listing(dir_).size(), 0u) << "stale partial files go when the service is built";
  ASSERT_TRUE(first->PerformBackup());
  auto second = Make(t);
  auto newest = second->PerformBackup();
  ASSERT_TRUE(newest);
  EXPECT_EQ(Listing(dir_), std::vector<std::string>{fs::path(*newest).filename().string()});
}

TEST_F(BackupTest, FailedDatabaseStepLeavesNothing) {
  BackupOptions o;
  o.work_dir = work_;
  auto svc = NewBackupService(orm::DB(), cache_, o);
  auto r = svc->PerformBackup();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What().rfind("failed to backup database: ", 0), 0u) << r.error().What();
  EXPECT_TRUE(Listing(dir_).empty());

  cache_->Load({{"backup.path", ""}});
  auto empty = svc->PerformBackup();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().What().rfind("failed to create backup directory: ", 0), 0u);
}

TEST_F(BackupTest, SavingEnabledStartsAtOnceAndDisablingStops) {
  auto svc = Make(core::Now());
  cache_->RegisterWatcher(svc);
  ASSERT_TRUE(cache_->UpdateConfig("backup.enabled", "true"));
  auto done = [&] {
    const auto names = Listing(dir_);
    return names.size() == 1 && names[0].ends_with(".tar.gz");
  };
  ASSERT_TRUE(qelvar::testing::WaitUntil(done));
  ASSERT_TRUE(cache_->UpdateConfig("backup.enabled", "false"));
  EXPECT_TRUE(qelvar::testing::WaitUntil([&] { return !svc->ScheduleRunning(); }));
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A gzip tar of regular files, written the way the backup writes them.
std::string Archive(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string tar;
  for (const auto& [name, content] : files) {
    EXPECT_TRUE(archive::AppendFileHeader(tar, name, content.size(), 0640, 0));
    tar += content + archive::TarPadding(content.size());
  }
  tar += std::string(2 * archive::kTarBlockSize, '\0');
  auto gz = archive::GzipCompress(tar);
  EXPECT_TRUE(gz);
  return gz ? *gz : "";
}

// A backup restores into a fresh place: the database replaces the file there
// (the stale -wal and -shm files of the one it replaces go), the
// configuration goes to the working directory.
TEST_F(BackupTest, RestorePutsTheBackupBackAndDropsTheStaleLog) {
  ASSERT_TRUE(db_.db().Pool().Exec("INSERT INTO system_settings (id, key, value) VALUES ('x1', 'probe.key', 'v')"));
  std::ofstream(work_ + "/config.yaml") << "server: {}\n";
  auto path = Make(core::Now())->PerformBackup();
  ASSERT_TRUE(path) << path.error().What();

  const std::string fresh = db_.dir().File("fresh");
  const RestorePlaces places{.database_file = fresh + "/data/main.db", .work_dir = fresh};
  fs::create_directories(fresh + "/data");
  for (const char* stale : {"/data/main.db", "/data/main.db-wal", "/data/main.db-shm"}) {
    std::ofstream(fresh + stale) << "stale";
  }
  ASSERT_TRUE(RestoreBackup(*path, places));
  EXPECT_FALSE(fs::exists(fresh + "/data/main.db-wal"));
  EXPECT_FALSE(fs::exists(fresh + "/data/main.db-shm"));
  EXPECT_EQ(Slurp(fresh + "/config.yaml"), "server: {}\n");
  sql::PoolOptions po;
  po.path = places.database_file;
  auto pool = sql::Pool::Open(po);
  ASSERT_TRUE(pool);
  auto probe = (*pool)->QueryRow("SELECT value FROM system_settings WHERE key = 'probe.key'");
  ASSERT_TRUE(probe) << probe.error().What();
  EXPECT_EQ(probe->Text(0), "v");
}

TEST_F(BackupTest, RestoreRefusesEntriesOutsideTheirPlaceAndBadArchives) {
  const std::string fresh = db_.dir().File("fresh");
  fs::create_directories(fresh);
  const RestorePlaces places{.database_file = fresh + "/data/qelvar.db", .work_dir = fresh + "/work"};
  struct Case {
    std::string entry;
    std::string escaped;  // where the entry would land, relative to `fresh`
  };
  for (const Case& c : std::vector<Case>{{"/abs.txt", ""},
                                         {"../up.txt", "up.txt"},
                                         {"config/../../up.txt", "up.txt"},
                                         {"database/../../up.txt", "up.txt"},
                                         {"x/../..", ""}}) {
    SCOPED_TRACE(c.entry);
    const std::string file = db_.dir().File("bad.tar.gz");
    std::ofstream(file, std::ios::binary) << Archive({{"config/ok.yaml", "a"}, {c.entry, "evil"}});
    auto st = RestoreBackup(file, places);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().What().find(c.entry), std::string::npos) << st.error().What();
    if (!c.escaped.empty()) {
      EXPECT_FALSE(fs::exists(fresh + "/" + c.escaped));
    }
    EXPECT_EQ(Slurp(fresh + "/work/ok.yaml"), "a");  // entries before it stay written
  }
  const std::string plain = db_.dir().File("plain.tar");
  std::ofstream(plain) << "not gzip at all";
  auto st = RestoreBackup(plain, places);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What().rfind("failed to create gzip reader", 0), 0u) << st.error().What();
  st = RestoreBackup(db_.dir().File("missing.tar.gz"), places);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What().rfind("failed to open backup file", 0), 0u) << st.error().What();
}

}  // namespace
}  // namespace qelvar::services
