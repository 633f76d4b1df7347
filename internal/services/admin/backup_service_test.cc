/*
 * Runs the backup service on real files: a test database is backed up, then the archive is
 * unpacked, pruned or restored and the result read back from disk. The fixture holds the database,
 * the directories and the configuration, and Make builds a service on them with a frozen clock.
 * The restore tests pass RestoreBackup either an archive the service made or one that Archive or
 * RawArchive builds by hand, so odd paths and entry types can be tried too.
 */
#include "internal/services/admin/backup_service.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>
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

// The names are sorted because a directory iterator gives them in no fixed order. Errors go to ec
// and end the loop, so a missing directory gives an empty list, not an exception.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Only the nine permission bits come back; set-uid, set-gid and sticky are masked off. If stat
// fails, the expectation reports the path and the zeroed struct gives 0.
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
  // The clock is frozen at `at`, copied into the closure so that it outlives this call. Services
  // from several calls share the database, configuration and directories, so backups of different
  // ages need no waiting.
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

// Unpacks with the system's tar instead of RestoreBackup, so that a mistake shared by the
// project's own writer and reader would still show. The probe row must come out of the copy,
// because an integrity check alone would also pass on a database without the data.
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

// A retention count of 0 must not remove the backup just made. Two services with clocks 48 hours
// apart each make one, and the second run must leave only the newer name.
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

// A default-constructed orm::DB makes the database step fail. rfind with position 0 can match only
// at index 0, so it tests whether the message begins with the text.
TEST_F(BackupTest, FailedDatabaseStepLeavesNothing) {
  BackupOptions o;
  o.work_dir = work_;
  auto svc = NewBackupService(orm::DB(), cache_, o);
  auto r = svc->PerformBackup();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What().rfind("failed to backup database: ", 0), 0u) << r.error().What();
  EXPECT_TRUE(Listing(dir_).empty());

  // The path changes under the same service, which must pick it up on its next run. Its database
  // would still fail, so the different message shows that the directory step comes first.
  cache_->Load({{"backup.path", ""}});
  auto empty = svc->PerformBackup();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().What().rfind("failed to create backup directory: ", 0), 0u);
}

// Registering the service as a watcher carries the change of backup.enabled to it. The effects may
// come after UpdateConfig has returned, hence the polling.
TEST_F(BackupTest, SavingEnabledStartsAtOnceAndDisablingStops) {
  auto svc = Make(core::Now());
  cache_->RegisterWatcher(svc);
  ASSERT_TRUE(cache_->UpdateConfig("backup.enabled", "true"));
  // The suffix matters: a name ending in .tar.gz.partial belongs to a backup not yet finished and
  // must not count as done.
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
  // Tar works in 512-byte blocks, so each content is filled up to the next boundary, where the
  // next header must begin: the 4 bytes of "evil" get 508 bytes of padding.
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

  // The database must land at main.db although the archive holds it as qelvar.db: the name comes
  // from `places`, not from the entry.
  const std::string fresh = db_.dir().File("fresh");
  const RestorePlaces places{.database_file = fresh + "/data/main.db", .work_dir = fresh};
  fs::create_directories(fresh + "/data");
  for (const char* stale : {"/data/main.db", "/data/main.db-wal", "/data/main.db-shm"}) {
    std::ofstream(fresh + stale) << "stale";
  }
  ASSERT_TRUE(RestoreBackup(*path, places));
  // Checked before the pool opens the restored file, since SQLite may then create a new -wal and
  // -shm under the same names.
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
  // Joined to the work directory unchecked, "../up.txt" would be fresh/work/../up.txt, that is
  // fresh/up.txt; the longer paths through config/ and database/ would end there too.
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
    EXPECT_FALSE(fs::exists(fresh + "/work/ok.yaml"));  // nothing restored, not even the entries before it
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

// One raw tar header block of any type, with a link name, and its checksum.
std::string RawHeader(const std::string& name, uint64_t size, int64_t mode, char type, const std::string& link = "") {
  // AppendFileHeader fills in the fields of a plain file; type and link are then patched in at
  // their fixed tar offsets, 156 and 157. The link field holds 100 bytes, so keep targets short.
  std::string h;
  EXPECT_TRUE(archive::AppendFileHeader(h, name, size, mode, 0));
  h.resize(archive::kTarBlockSize);
  h[156] = type;
  std::copy(link.begin(), link.end(), h.begin() + 157);
  // The checksum covers the whole header with its own 8-byte field taken as spaces. So the field
  // is blanked before the sum, and type and link must be set by then.
  std::fill(h.begin() + 148, h.begin() + 156, ' ');
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  // Six octal digits are enough: 512 bytes of 255 add up to 130560, which is 377000 in octal. A
  // NUL at 154 and the space left at 155 follow them.
  const std::string digits = fmt::format("{:06o}", sum);
  std::copy(digits.begin(), digits.end(), h.begin() + 148);
  h[154] = '\0';
  return h;
}

// One entry of a hand-made archive: a header block and its content.
struct RawEntry {
  std::string name;
  std::string content;
  int64_t mode = 0644;
  char type = '0';
  std::string link = {};
  std::string pax = {};  // records of a pax header ahead of it ("linkpath=x")
};

std::string RawArchive(const std::vector<RawEntry>& entries) {
  std::string tar;
  for (const RawEntry& e : entries) {
    if (!e.pax.empty()) {
      std::string record = " " + e.pax + "\n";
      // With "linkpath=config/config.yaml" the record is 29 bytes before its length. 30 fails, as
      // 2 digits and 29 bytes make 31; 31 fits, so the record starts with "31 ".
      for (size_t n = record.size() + 1;; ++n) {  // the length counts its own digits
        if (std::to_string(n).size() + record.size() == n) {
          record = std::to_string(n) + record;
          break;
        }
      }
      tar += RawHeader("PaxHeader/x", record.size(), 0644, 'x') + record + archive::TarPadding(record.size());
    }
    // The content size goes into the header whatever the type, so a link entry can carry data as
    // well.
    tar +=
        RawHeader(e.name, e.content.size(), e.mode, e.type, e.link) + e.content + archive::TarPadding(e.content.size());
  }
  tar += std::string(2 * archive::kTarBlockSize, '\0');
  auto gz = archive::GzipCompress(tar);
  EXPECT_TRUE(gz);
  return gz ? *gz : "";
}

// The names and contents of every file below `dir`, links shown as "-> target".
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string rel = it->path().lexically_relative(dir).string();
    // Asked first because is_regular_file follows links: a link to a file would otherwise be
    // listed as a file with that content.
    if (it->is_symlink())
      out[rel] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      out[rel] = Slurp(it->path().string());
    else
      out[rel] = "<dir>";
  }
  return out;
}

// Hostile archives: every entry that is no plain file, and every plain file
// whose way to its target passes a link, is refused, and the target is left
// exactly as it was (no file replaced, no staging left behind).
TEST_F(BackupTest, RestoreRefusesHostileArchivesAndLeavesTheTargetUntouched) {
  // `outside` lies next to `work` under one root, so a single Tree(root) shows a change in either
  // of them.
  const std::string root = db_.dir().File("hostile");
  const std::string outside = root + "/outside";
  const std::string work = root + "/work";
  const RestorePlaces places{.database_file = work + "/data/qelvar.db", .work_dir = work};
  fs::create_directories(work + "/data");
  fs::create_directories(outside);
  std::ofstream(work + "/config.yaml") << "original config";
  std::ofstream(work + "/data/qelvar.db") << "original database";
  std::ofstream(outside + "/victim.yaml") << "outside";
  fs::create_symlink(outside, work + "/linked");  // a link already in the target
  fs::create_symlink(outside, work + "/data/linked");
  std::ofstream(work + "/plainfile") << "a file, no directory";
  fs::create_directories(work + "/config.toml");
  // These two go ahead of the bad entry in each archive. Both name files that exist in the target,
  // so a restore that stopped halfway would change the tree.
  const RawEntry good_config{"config/config.yaml", "restored config"};
  const RawEntry good_db{"database/qelvar.db", "restored database"};

  struct Case {
    const char* name;
    RawEntry entry;
    std::string error;  // a part of the refusal
  };
  const std::vector<Case> cases = {
      {"symbolic link", {"config/config.yaml", "", 0777, '2', "/etc/passwd"}, "not a regular file"},
      {"hard link", {"config/config.yaml", "", 0644, '1', "database/qelvar.db"}, "not a regular file"},
      {"pax hard link carrying data",
       {"database/qelvar.db", "", 0644, '1', "x", "linkpath=config/config.yaml"},
       "not a regular file"},
      {"pax hard link with content",
       {"database/qelvar.db", "data", 0644, '1', "config/config.yaml", "comment=x"},
       "not a regular file"},
      {"character device", {"config/tty", "", 0666, '3'}, "not a regular file"},
      {"block device", {"config/disk", "", 0666, '4'}, "not a regular file"},
      {"FIFO", {"config/fifo", "", 0666, '6'}, "not a regular file"},
      {"directory", {"config/sub", "", 0755, '5'}, "not a regular file"},
      {"through a linked directory", {"config/linked/victim.yaml", "evil"}, "refusing to restore through"},
      {"through a linked database directory", {"database/linked/victim.yaml", "evil"}, "refusing to restore through"},
      {"through a file", {"config/plainfile/x.yaml", "evil"}, "refusing to restore through"},
      {"climbing out", {"config/../../outside/victim.yaml", "evil"}, "outside its directory"},
      {"a directory in the place of the file", {"config/config.toml", "evil"}, "a directory is in the place"},
  };
  const auto before = Tree(root);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawEntry pax_data = c.entry;
    // Applies to the one case with pax records and no content of its own: a hard link whose header
    // is followed by data.
    if (c.entry.content.empty() && !c.entry.pax.empty()) pax_data.content = "carried data";
    const std::string file = db_.dir().File("hostile.tar.gz");
    std::ofstream(file, std::ios::binary) << RawArchive({good_config, good_db, pax_data});
    auto st = RestoreBackup(file, places);
    // Ends the test at the first archive that is accepted, because later cases compare with a tree
    // taken before the loop.
    ASSERT_FALSE(st) << "restored";
    EXPECT_NE(st.error().What().find(c.error), std::string::npos) << st.error().What();
    EXPECT_EQ(Tree(root), before);
  }
}

// Modes: owner-only for the database and the configuration, whatever the
// archive says; no set-uid, set-gid or world-writable file ever.
TEST_F(BackupTest, RestoredModesAreOwnerOnlyAndNeverSpecial) {
  const std::string work = db_.dir().File("modes");
  fs::create_directories(work);
  const RestorePlaces places{.database_file = work + "/data/qelvar.db", .work_dir = work};
  const std::string file = db_.dir().File("modes.tar.gz");
  // The leading octal digit holds the special bits: 06666 is set-uid and set-gid with read and
  // write for everyone. The helper's 06777 must come out as 0755, still executable but writable by
  // its owner only.
  std::ofstream(file, std::ios::binary) << RawArchive({{"database/qelvar.db", "db", 06666},
                                                       {"config/config.yaml", "cfg", 04777},
                                                       {"config/config.toml", "toml", 0644},
                                                       {"tools/helper.sh", "#!/bin/sh\n", 06777}});
  ASSERT_TRUE(RestoreBackup(file, places));
  EXPECT_EQ(Mode(work + "/data/qelvar.db"), 0600u);
  EXPECT_EQ(Mode(work + "/config.yaml"), 0600u);
  EXPECT_EQ(Mode(work + "/config.toml"), 0600u);
  EXPECT_EQ(Mode(work + "/tools/helper.sh"), 0755u);
  // Mode masks the special bits off, so stat is called directly; 07000 covers set-uid, set-gid and
  // sticky.
  struct stat st {};
  ASSERT_EQ(::stat((work + "/tools/helper.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07000, 0u);
  EXPECT_EQ(Slurp(work + "/data/qelvar.db"), "db");
  // Nothing of the staging is left.
  EXPECT_EQ(Listing(work), (std::vector<std::string>{"config.toml", "config.yaml", "data", "tools"}));
}

}  // namespace
}  // namespace qelvar::services
