/*
 * Writes the controller's state into gzip tar archives on a schedule and puts such an archive
 * back. A backup copies the database, streams that copy and the configuration files into a partial
 * file, renames it when complete and then prunes old archives. The schedule thread holds the
 * service only weakly between runs, and one mutex keeps backups from overlapping. Restoring is a
 * free function that shares only the logger and small helpers with the service. It stages every
 * entry first, checks all the target places next and renames last, so the order of its three loops
 * matters.
 */
#include "internal/services/admin/backup_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "pkg/logger/module_logger.h"
#include "platform/archive/gzip_stream.h"
#include "platform/archive/tar_reader.h"
#include "platform/archive/tar_writer.h"
#include "platform/core/fd.h"
#include "platform/core/time.h"
#include "platform/core/uuid.h"
#include "platform/sql/sql.h"

namespace qelvar::services {
namespace {

namespace fs = std::filesystem;

// Built once on first use and shared by the service and RestoreBackup, which has no service object
// to take a logger from.
const logger::Logger& BackupLogger() {
  static const logger::Logger log =
      logger::NewModuleLogger({.module = "backup_service",
                               .global_level = "DEBUG",
                               .rate_interval = std::chrono::seconds(60),
                               .rate_burst = 50,
                               .sensitive = {"key", "secret", "password", "token", "path"}});
  return log;
}

using core::MillisSince;

// Reads errno when called, so it has to come before any clean-up call that could change errno;
// callers that unlink or close after a failure build the error first.
core::Error Errno(std::string_view what) { return core::Error(std::string(what) + ": " + std::strerror(errno)); }

// The length test keeps head and tail from overlapping: 14 + 7 characters, so the shortest
// accepted name has 21. A name ending in ".partial" fails the tail test, which keeps unfinished
// files out of Prune's count.
bool IsArchiveName(std::string_view name) {
  constexpr std::string_view head = "qelvar_backup_";
  constexpr std::string_view tail = ".tar.gz";
  return name.size() >= head.size() + tail.size() && name.substr(0, head.size()) == head &&
         name.substr(name.size() - tail.size()) == tail;
}

// Streams the file at `path` into the archive as `name`, with the mode and
// modification time of `meta_of`.
// `started` tells whether anything of the entry went out: a failure after
// that leaves a broken archive.
core::Status AddFile(archive::GzipFileWriter& gz, const std::string& name, const std::string& path,
                     const struct stat& meta, bool& started) {
  started = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::Fail(Errno("open " + path));
  // Size and file type come from the open descriptor, so they describe the very file that is read.
  // Mode and time come from `meta`, which lets the database copy carry the attributes of the live
  // database instead of its own.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return core::Fail("not a regular file: " + path);
  }
  std::string header;
  if (auto h = archive::AppendFileHeader(header, name, static_cast<uint64_t>(st.st_size), meta.st_mode & 07777,
                                         meta.st_mtim.tv_sec);
      !h) {
    ::close(fd);
    return h;
  }
  // Set before the write, because even a failed write may have put part of the header into the
  // stream. Up to here a failure leaves the archive untouched and the caller may go on without
  // this file.
  started = true;
  core::Status out = gz.Write(header);
  std::vector<char> buf(64 * 1024);
  uint64_t left = static_cast<uint64_t>(st.st_size);
  // The header has already promised st_size bytes, so exactly that many must follow. Bytes
  // appended to the file meanwhile are left out by the min below, and a file that ends early is an
  // error, since the next header would otherwise be read from the wrong place.
  while (out && left > 0) {
    const ssize_t n = ::read(fd, buf.data(), std::min<uint64_t>(buf.size(), left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      out = core::Fail(n == 0 ? core::Error("file shrank while read: " + path) : Errno("read " + path));
      break;
    }
    left -= static_cast<uint64_t>(n);
    out = gz.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  if (!out) return out;
  // Tar data fills whole 512-byte blocks: a file of 1000 bytes is followed by 24 bytes of padding,
  // one of 1024 by none.
  return gz.Write(archive::TarPadding(static_cast<uint64_t>(st.st_size)));
}

}  // namespace

// Does not start the schedule. The schedule needs weak_from_this, which yields nothing until a
// shared_ptr owns the object, so StartBackupSchedule has to be called after construction.
BackupService::BackupService(orm::DB db, std::shared_ptr<ConfigManager> config_manager, BackupOptions options)
    : db_(std::move(db)),
      config_manager_(std::move(config_manager)),
      options_(std::move(options)),
      log_(BackupLogger()) {
  // A caller may pass options with an empty function, and calling that in PerformBackup would
  // throw.
  if (!options_.now) options_.now = core::Now;
  RemovePartials(config_manager_ ? config_manager_->GetString("backup.path", "./backups") : "./backups");
}

// May run on the schedule thread itself, when that thread's temporary shared_ptr turns out to be
// the last one. StopBackupSchedule detaches instead of joining, so the thread never waits for
// itself.
BackupService::~BackupService() { StopBackupSchedule(); }

std::shared_ptr<BackupService> NewBackupService(orm::DB db, std::shared_ptr<ConfigManager> config_manager,
                                                BackupOptions options) {
  return std::make_shared<BackupService>(std::move(db), std::move(config_manager), std::move(options));
}

// Matches both kinds of leftover, the unfinished archive ("….tar.gz.partial") and the database
// copy ("….tar.gz.db.partial"). A directory that can't be opened simply ends the loop.
void BackupService::RemovePartials(const std::string& dir) {
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 8 && name.ends_with(".partial") && name.starts_with("qelvar_backup_")) {
      // A failed removal does not end the scan: the increment that follows resets `ec` when it
      // succeeds, before the loop condition looks at it.
      fs::remove(it->path(), ec);
    }
  }
}

// The switch is read back through the config manager, not parsed from `new_value`, so it follows
// the same boolean rules as StartBackupSchedule. Changes of path and retention count are only
// logged, because PerformBackup and Prune read those settings afresh on each run.
void BackupService::OnConfigChanged(std::string_view key, std::string_view old_value, std::string_view new_value) {
  if (key == "backup.enabled") {
    if (config_manager_->GetBool("backup.enabled", false)) {
      log_.Info("備份服務已啟用", {{"config_key", key}, {"old_value", old_value}, {"new_value", new_value}});
      StartBackupSchedule();
    } else {
      log_.Info("備份服務已停用", {{"config_key", key}, {"old_value", old_value}, {"new_value", new_value}});
      StopBackupSchedule();
    }
  } else if (key == "backup.retention_count") {
    log_.Info("備份保留數量已更改", {{"config_key", key}, {"old_count", old_value}, {"new_count", new_value}});
  } else if (key == "backup.path") {
    log_.Info("備份路徑已更改", {{"config_key", key}, {"old_path", old_value}, {"new_path", new_value}});
  }
}

// With a schedule already present this is a restart: the old thread is told to stop and let go,
// and the new one makes a backup at once. If the old thread is in the middle of a backup, the new
// one waits for run_mu_ in PerformBackup.
void BackupService::StartBackupSchedule() {
  if (!config_manager_->GetBool("backup.enabled", false)) {
    log_.Warn("備份功能在設定中被停用", {{"action", "start_backup_schedule"}});
    return;
  }
  std::lock_guard lock(schedule_mu_);
  if (schedule_.joinable()) {
    schedule_.request_stop();
    schedule_.detach();  // a backup it runs completes on its own
  }
  const auto period = options_.period;
  // The thread gets a weak pointer and a copy of the period, so while it sleeps it neither keeps
  // the service alive nor touches its members. It must own everything it waits on, since it may
  // outlive the service once detached; hence the mutex and condition variable inside the lambda.
  std::weak_ptr<BackupService> weak = weak_from_this();
  schedule_ = std::jthread([weak, period](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    for (bool first = true; !stop.stop_requested(); first = false) {
      if (!first) {
        std::unique_lock lk(m);
        // The predicate is constantly false, so spurious wake-ups go back to waiting and only the
        // elapsed period or a stop request ends the wait. The stop check below tells the two
        // apart.
        cv.wait_for(lk, stop, period, [] { return false; });
        if (stop.stop_requested()) return;
      }
      // Holds the service for the length of one backup only; `self` is dropped at the end of the
      // iteration, before the next wait.
      auto self = weak.lock();
      if (!self) return;
      (void)self->PerformBackup();
    }
  });
  log_.Info("備份排程已啟動", {{"interval_hours", 24}});
}

// Returns without waiting: a sleeping thread wakes and ends, while one inside PerformBackup
// finishes that backup first. Calling it with no schedule does nothing.
void BackupService::StopBackupSchedule() {
  std::lock_guard lock(schedule_mu_);
  if (!schedule_.joinable()) return;
  schedule_.request_stop();
  schedule_.detach();
}

// True from a start until the next stop, whether or not a backup is being made at the moment.
// After a stop it is false even while the detached thread is still finishing its last backup.
bool BackupService::ScheduleRunning() {
  std::lock_guard lock(schedule_mu_);
  return schedule_.joinable();
}

// Everything is written under ".partial" names in the target directory and renamed at the end, so
// a file with an archive's name is a complete one. Each failure is logged and audited through
// `failed` before it is returned. Pruning comes after success only, so a run of failing backups
// never uses up the old archives.
core::Result<std::string> BackupService::PerformBackup() {
  // One backup at a time; one falling due during another waits for it.
  std::lock_guard run(run_mu_);
  const auto start = std::chrono::steady_clock::now();
  const core::TimePoint now = options_.now();
  const std::string id =
      "backup_" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  const std::string ts = core::FormatTime(now, core::kRFC3339);
  log_.Info("開始備份流程", {{"backup_id", id}, {"timestamp", ts}});
  log_.Audit("系統備份開始", {{"backup_id", id}, {"action", "backup_start"}, {"timestamp", ts}});
  auto failed = [&](std::string_view line, std::string_view reason, const core::Error& err) {
    log_.Error(line, {{"backup_id", id}, logger::Err(err), {"duration_ms", MillisSince(start)}});
    log_.Audit(
        "系統備份失敗",
        {{"backup_id", id}, {"action", "backup_failed"}, {"reason", reason}, {"duration_ms", MillisSince(start)}});
  };

  const std::string dir = config_manager_->GetString("backup.path", "./backups");
  {
    std::error_code ec;
    if (dir.empty()) {
      ec = std::make_error_code(std::errc::no_such_file_or_directory);
    } else if (!fs::is_directory(dir, ec)) {
      // Only a directory made here gets mode 0700; one that already exists keeps the permissions
      // it has.
      fs::create_directories(dir, ec);
      if (!ec) fs::permissions(dir, fs::perms::owner_all, ec);
    }
    if (ec) {
      core::Error err(ec.message());
      failed("備份目錄創建失敗", "directory_creation_failed", err);
      return core::Fail(core::Wrap(err, "failed to create backup directory"));
    }
  }
  // Year first and fixed width, so sorting the names as text sorts them by time, which Prune
  // relies on.
  const std::string name = "qelvar_backup_" + core::FormatTime(now, "20060102_150405") + ".tar.gz";
  const std::string final_path = dir + "/" + name;
  const std::string partial = final_path + ".partial";
  const std::string copy = final_path + ".db.partial";
  ::unlink(partial.c_str());
  // O_EXCL together with the unlink before it makes sure the file is a new one with mode 0600, not
  // an existing file with wider permissions or the target of a link.
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    core::Error err = Errno("open");
    failed("備份文件創建失敗", "file_creation_failed", err);
    return core::Fail(core::Wrap(err, "failed to create backup file"));
  }
  // For failures between opening the partial file and closing it: closes the descriptor and
  // removes both temporary files. Once the file has been closed, the rename failure below cleans
  // up by itself, so the descriptor isn't closed twice.
  auto abandon = [&]() {
    ::close(fd);
    ::unlink(partial.c_str());
    ::unlink(copy.c_str());
  };
  archive::GzipFileWriter gz(fd, 6);

  // The database: a snapshot by VACUUM INTO (every committed transaction, the
  // write-ahead log folded in) into a 0600 file, then streamed in.
  {
    core::Status st = core::Ok();
    const std::string db_path = db_.Valid() ? db_.Pool().Path() : std::string();
    struct stat meta {};
    if (db_path.empty() || ::stat(db_path.c_str(), &meta) != 0) {
      st = core::Fail(Errno("stat database " + db_path));
    }
    if (st) {
      ::unlink(copy.c_str());
      // VACUUM INTO accepts a target that exists as long as it is empty. Creating it here first
      // fixes the mode at 0600 before any data goes in, where SQLite would otherwise create the
      // file with its own default mode.
      const int cfd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (cfd < 0) {
        st = core::Fail(Errno("create database copy"));
      } else {
        ::close(cfd);
        auto r = db_.Pool().Exec("VACUUM INTO ?", {sql::Value(copy)});
        if (!r) st = core::Fail(r.error());
      }
    }
    bool started = false;
    // The entry name is fixed whatever the live file is called; TargetOf maps it back to the
    // configured database file on restore.
    if (st) st = AddFile(gz, "database/qelvar.db", copy, meta, started);
    ::unlink(copy.c_str());
    if (!st) {
      failed("數據庫備份失敗", "database_backup_failed", st.error());
      abandon();
      return core::Fail(core::Wrap(st.error(), "failed to backup database"));
    }
  }
  // Configuration files are optional: a missing one is skipped, and one that fails before its
  // entry was begun costs only a warning. The backup then succeeds without it.
  for (const char* file : {"config.yaml", "config.toml"}) {
    const std::string path = options_.work_dir + "/" + file;
    struct stat meta {};
    if (::stat(path.c_str(), &meta) != 0 && errno == ENOENT) continue;
    bool started = false;
    if (auto st = AddFile(gz, std::string("config/") + file, path, meta, started); !st) {
      log_.Warn("Failed to backup config file", {{"file", file}, logger::Err(st.error())});
      if (started) {  // half an entry: the archive is unusable
        failed("數據庫備份失敗", "database_backup_failed", st.error());
        abandon();
        return core::Fail(core::Wrap(st.error(), "failed to backup database"));
      }
    }
  }
  // Two zero-filled blocks mark the end of a tar archive.
  core::Status done = gz.Write(std::string(2 * archive::kTarBlockSize, '\0'));
  if (done) done = gz.Finish();
  // Flushed before the rename, so that after a crash the final name does not stand for an archive
  // whose data never reached the disk.
  if (done && ::fsync(fd) != 0) done = core::Fail(Errno("fsync"));
  if (!done) {
    failed("數據庫備份失敗", "database_backup_failed", done.error());
    abandon();
    return core::Fail(core::Wrap(done.error(), "failed to backup database"));
  }
  ::close(fd);
  if (::rename(partial.c_str(), final_path.c_str()) != 0) {
    core::Error err = Errno("rename");
    ::unlink(partial.c_str());
    failed("備份文件創建失敗", "file_creation_failed", err);
    return core::Fail(core::Wrap(err, "failed to create backup file"));
  }
  struct stat fin {};
  ::stat(final_path.c_str(), &fin);
  log_.Info("備份完成", {{"backup_id", id},
                         {"backup_file", final_path},
                         {"backup_size", static_cast<int64_t>(fin.st_size)},
                         {"duration_ms", MillisSince(start)}});
  log_.Audit("系統備份完成", {{"backup_id", id},
                              {"action", "backup_success"},
                              {"backup_file", final_path},
                              {"backup_size", static_cast<int64_t>(fin.st_size)},
                              {"duration_ms", MillisSince(start)}});
  Prune(dir);
  return final_path;
}

// Called from PerformBackup with run_mu_ held, so no other backup adds or removes archives during
// the count. Problems here are logged only and leave the backup's result as it is.
void BackupService::Prune(const std::string& dir) {
  const int64_t keep_setting = config_manager_->GetInt("backup.retention_count", 7);
  log_.Info("開始清理舊備份", {{"backup_path", dir}, {"retention_count", keep_setting}});
  // The newest archive always stays, whatever the count says.
  const size_t keep = static_cast<size_t>(std::max<int64_t>(keep_setting, 1));
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (IsArchiveName(n)) names.push_back(n);
  }
  if (ec) {
    log_.Error("備份文件列表獲取失敗", {{"backup_path", dir}, {"error", ec.message()}});
    return;
  }
  log_.Info("發現備份文件", {{"total_backups", names.size()}, {"retention_count", keep_setting}});
  if (names.size() <= keep) {
    log_.Debug("無需清理舊備份", {{"current_count", names.size()}, {"retention_count", keep_setting}});
    return;
  }
  std::sort(names.begin(), names.end());
  size_t removed = 0;
  // The oldest names come first after the sort: with 9 archives and `keep` 7, indexes 0 and 1 are
  // removed. The subtraction can't wrap, because the early return above has dealt with size <=
  // keep. A file that can't be removed is logged and the loop goes on.
  for (size_t i = 0; i < names.size() - keep; ++i) {
    const std::string path = dir + "/" + names[i];
    if (::unlink(path.c_str()) == 0) {
      ++removed;
      log_.Info("舊備份已刪除", {{"backup_file", path}});
    } else {
      log_.Error("舊備份刪除失敗", {{"backup_file", path}, {"error", std::strerror(errno)}});
    }
  }
  if (removed > 0) {
    log_.Info("舊備份清理完成", {{"removed_count", removed}, {"remaining_count", names.size() - removed}});
  }
}

namespace {

// Where one entry goes: a path relative to one of the two bases.
struct RestoreTarget {
  bool database_dir = false;  // the database file's directory, else the working directory
  fs::path rel;               // normalised, inside its base
  bool secret = false;        // the database or a configuration file: owner-only
};

// The target of one archive entry, or an error naming it when it would lie
// outside its base directory.
core::Result<RestoreTarget> TargetOf(const std::string& name, const RestorePlaces& places) {
  RestoreTarget t;
  std::string rel = name;
  if (name.starts_with("database/")) {
    rel = name.substr(9);
    t.database_dir = true;
    t.secret = true;
  } else if (name.starts_with("config/")) {
    rel = name.substr(7);
    t.secret = true;
  }
  const fs::path p = fs::path(rel).lexically_normal();
  // After normalising, ".." can remain only at the front, so testing the first component is
  // enough. "a/.." collapses to "." and "a/" has no file name; both are refused because neither
  // names a file.
  if (rel.empty() || p.is_absolute() || p.empty() || *p.begin() == ".." || p == "." || !p.has_filename()) {
    return core::Fail("refusing backup entry outside its directory: " + name);
  }
  // Only the exact name "qelvar.db" is translated: with a database file "/data/my.db" it becomes
  // "my.db" in /data. Other database entries keep their names beside it.
  t.rel = t.database_dir && p == "qelvar.db" ? fs::path(places.database_file).filename() : p;
  return t;
}

using core::UniqueFd;

// The directory `rel` below the open directory `base`, one component at a
// time and never through a symbolic link. With `make`, missing components are
// made 0700; without it a missing one gives a UniqueFd that holds none.
core::Result<UniqueFd> OpenBelow(int base, const fs::path& rel, bool make, const std::string& shown) {
  // Works on a duplicate, so the caller's base stays open and the result can be closed on its own.
  // An empty `rel`, the parent of a file directly in the base, skips the loop and returns this
  // duplicate.
  UniqueFd dir(::fcntl(base, F_DUPFD_CLOEXEC, 0));
  if (dir.get() < 0) return core::Fail(Errno("open " + shown));
  for (const fs::path& part : rel) {
    int next = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && make) {
      // EEXIST is accepted because something may have created the name since the failed open. The
      // second open, again without following links, decides whether it is a usable directory.
      if (::mkdirat(dir.get(), part.c_str(), 0700) != 0 && errno != EEXIST) return core::Fail(Errno("mkdir " + shown));
      next = ::openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0 && errno == ENOENT) return UniqueFd();
    if (next < 0) {
      // ELOOP or ENOTDIR: a link or a file where a directory belongs.
      return core::Fail(Errno("refusing to restore through " + shown));
    }
    dir = UniqueFd(next);
  }
  return dir;
}

// One entry written into the staging directory, waiting to be renamed.
struct Staged {
  RestoreTarget target;
  std::string staged;  // its name in the staging directory of its base
  std::string shown;   // the target path, for messages
};

// A directory beside the targets that holds the entries until every one of
// them has been read and checked; removed with what is left in it.
class Staging {
 public:
  Staging(int base, std::string base_path) : base_(base), base_path_(std::move(base_path)) {}
  ~Staging() {
    if (dir_.get() < 0) return;
    // rmdir works only on an empty directory, so files not yet renamed are removed first. After a
    // full restore the list is empty and only the directory goes.
    for (const std::string& n : names_) ::unlinkat(dir_.get(), n.c_str(), 0);
    ::unlinkat(base_, name_.c_str(), AT_REMOVEDIR);
  }
  core::Result<int> Dir() {
    if (dir_.get() >= 0) return dir_.get();
    auto id = core::NewUUID();
    if (!id) return core::Fail(id.error());
    const std::string name = ".qelvar-restore-" + *id;
    if (::mkdirat(base_, name.c_str(), 0700) != 0) return core::Fail(Errno("mkdir " + base_path_ + "/" + name));
    dir_ = UniqueFd(::openat(base_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir_.get() < 0) {
      const core::Error err = Errno("open " + base_path_ + "/" + name);
      ::unlinkat(base_, name.c_str(), AT_REMOVEDIR);
      return core::Fail(err);
    }
    // Recorded only once the directory is open, the state the destructor tests through `dir_`; the
    // failure path above removes the directory itself.
    name_ = name;
    return dir_.get();
  }
  // Staged files are called "0", "1" and so on, so no name from the archive is used here and no
  // subdirectories are needed. Two entries for one target get separate files; they are renamed in
  // archive order and the later one stays.
  std::string Add() {
    names_.push_back(std::to_string(next_++));
    return names_.back();
  }
  void Taken(const std::string& n) { std::erase(names_, n); }
  int base() const { return base_; }

 private:
  int base_;
  std::string base_path_;
  UniqueFd dir_;
  std::string name_;
  std::vector<std::string> names_;  // staged and not yet renamed
  size_t next_ = 0;
};

// The mode a restored file gets: owner-only for the database and the
// configuration (they hold secrets); for anything else the archive's
// permission bits without set-uid, set-gid, sticky and group or world write.
mode_t RestoredMode(const RestoreTarget& t, mode_t archived) { return t.secret ? 0600 : (archived & 0755); }

}  // namespace

core::Status RestoreBackup(const std::string& archive_path, const RestorePlaces& places) {
  const logger::Logger& log = BackupLogger();
  const auto start = std::chrono::steady_clock::now();
  const core::TimePoint now = core::Now();
  const std::string id =
      "restore_" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  const std::string ts = core::FormatTime(now, core::kRFC3339);
  log.Info("開始備份恢復流程", {{"restore_id", id}, {"backup_file", archive_path}, {"timestamp", ts}});
  log.Audit("系統備份恢復開始",
            {{"restore_id", id}, {"action", "restore_start"}, {"backup_file", archive_path}, {"timestamp", ts}});
  auto failed = [&](std::string_view line, std::string_view reason, const core::Error& err) {
    log.Error(
        line,
        {{"restore_id", id}, {"backup_file", archive_path}, logger::Err(err), {"duration_ms", MillisSince(start)}});
    log.Audit(
        "系統備份恢復失敗",
        {{"restore_id", id}, {"action", "restore_failed"}, {"reason", reason}, {"duration_ms", MillisSince(start)}});
  };
  UniqueFd archive_fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (archive_fd.get() < 0) {
    core::Error err = Errno("open " + archive_path);
    failed("備份文件打開失敗", "file_open_failed", err);
    return core::Fail(core::Wrap(err, "failed to open backup file"));
  }
  auto reader = archive::TarGzFile::Open(archive_fd.get());
  if (!reader) {
    failed("Gzip讀取器創建失敗", "gzip_reader_failed", reader.error());
    return core::Fail(reader.error());  // "failed to create gzip reader: ..."
  }

  // The two bases are the operator's own: a link there is followed. Below
  // them nothing is: no entry reaches past a link planted in the target.
  std::string db_dir_path = fs::path(places.database_file).parent_path().string();
  // A bare file name such as "qelvar.db" has an empty parent path, which stands for the current
  // directory.
  if (db_dir_path.empty()) db_dir_path = ".";
  const std::string& work_path = places.work_dir;
  for (const std::string& base : {work_path, db_dir_path}) {
    if (auto made = core::MakeDirs(base); !made)
      return core::Fail(core::Wrap(made.error(), "failed to create directory"));
  }
  UniqueFd work_dir(::open(work_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (work_dir.get() < 0) return core::Fail(core::Wrap(Errno("open " + work_path), "failed to create directory"));
  UniqueFd db_dir(::open(db_dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (db_dir.get() < 0) return core::Fail(core::Wrap(Errno("open " + db_dir_path), "failed to create directory"));
  // Declared after the two directory descriptors and so destroyed before them: the clean-up on
  // each return path still has open bases to work with.
  Staging work_staging(work_dir.get(), work_path);
  Staging db_staging(db_dir.get(), db_dir_path);

  // First every entry is read, checked and written into the staging
  // directory of its base; a refused or unreadable entry leaves the target
  // as it was.
  std::vector<Staged> staged;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto header = (*reader)->Next();
    if (!header) return core::Fail(header.error());  // "failed to read tar header: ..."
    if (!header->has_value()) break;
    const archive::TarGzFile::Header& h = **header;
    // Checked before the name is looked at, so links, directories and devices stop the restore
    // wherever they point.
    if (!h.regular) return core::Fail("refusing backup entry that is not a regular file: " + h.name);
    auto target = TargetOf(h.name, places);
    if (!target) return core::Fail(target.error());
    Staging& staging = target->database_dir ? db_staging : work_staging;
    const std::string shown =
        ((target->database_dir ? fs::path(db_dir_path) : fs::path(work_path)) / target->rel).string();
    auto dir = staging.Dir();
    if (!dir) return core::Fail(core::Wrap(dir.error(), "failed to create directory"));
    const std::string name = staging.Add();
    UniqueFd out(::openat(*dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return core::Fail(core::Wrap(Errno("open " + shown), "failed to create file"));
    core::Status copied = core::Ok();
    int64_t size = 0;
    for (;;) {
      auto n = (*reader)->Read(buf.data(), buf.size());
      if (!n) {
        copied = core::Fail(n.error());
        break;
      }
      if (*n == 0) break;
      size_t done = 0;
      // write may take fewer bytes than offered, so the loop continues from `done` until the whole
      // chunk is out.
      while (copied && done < *n) {
        const ssize_t w = ::write(out.get(), buf.data() + done, *n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0)
          copied = core::Fail(Errno("write " + shown));
        else
          done += static_cast<size_t>(w);
      }
      if (!copied) break;
      size += static_cast<int64_t>(*n);
    }
    // The file was created 0600 and gets its final mode only when its content is complete. fchmod,
    // unlike the mode given to open, is not reduced by the umask.
    if (copied && ::fchmod(out.get(), RestoredMode(*target, h.mode)) != 0) copied = core::Fail(Errno("chmod " + shown));
    if (copied && ::fsync(out.get()) != 0) copied = core::Fail(Errno("fsync " + shown));
    if (!copied) return core::Fail(core::Wrap(copied.error(), "failed to extract file"));
    log.Debug("文件已讀出", {{"restore_id", id}, {"file_path", shown}, {"file_size", size}});
    staged.push_back(Staged{std::move(*target), name, shown});
  }

  // Then the place of each: every directory on the way must be a directory
  // and no link, or be missing (made below).
  for (const Staged& e : staged) {
    // Called without `make`, so this pass changes nothing. A missing parent gives an empty
    // descriptor and counts as acceptable, since the last loop creates it.
    auto parent =
        OpenBelow(e.target.database_dir ? db_dir.get() : work_dir.get(), e.target.rel.parent_path(), false, e.shown);
    if (!parent) return core::Fail(core::Wrap(parent.error(), "failed to extract file"));
    struct stat st {};
    // A file can't be renamed over a directory. Finding that out here stops the restore before the
    // first target is replaced, because the renaming loop has no way to undo earlier steps.
    if (parent->get() >= 0 &&
        ::fstatat(parent->get(), e.target.rel.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      return core::Fail("failed to extract file: a directory is in the place of " + e.shown);
    }
  }

  // Last, each file is renamed over its target: a link at the target is
  // replaced, not followed.
  for (const Staged& e : staged) {
    Staging& staging = e.target.database_dir ? db_staging : work_staging;
    // The parent is walked again, not kept from the check above, so links are refused at the
    // moment of use as well, and missing directories are now created.
    auto parent = OpenBelow(staging.base(), e.target.rel.parent_path(), true, e.shown);
    if (!parent) return core::Fail(core::Wrap(parent.error(), "failed to extract file"));
    const std::string leaf = e.target.rel.filename().string();
    if (e.target.database_dir && e.target.rel == fs::path(places.database_file).filename()) {
      // The log and index of the database being replaced must never meet the restored file.
      for (const char* suffix : {"-wal", "-shm"}) {
        const std::string stale = leaf + suffix;
        if (::unlinkat(parent->get(), stale.c_str(), 0) != 0 && errno != ENOENT) {
          return core::Fail(core::Wrap(Errno("remove " + e.shown + suffix), "failed to extract file"));
        }
      }
    }
    auto dir = staging.Dir();
    if (!dir) return core::Fail(core::Wrap(dir.error(), "failed to extract file"));
    if (::renameat(*dir, e.staged.c_str(), parent->get(), leaf.c_str()) != 0) {
      return core::Fail(core::Wrap(Errno("rename " + e.shown), "failed to extract file"));
    }
    // The name is gone from the staging directory, so it leaves the list of files to clean up.
    staging.Taken(e.staged);
    log.Debug("文件已恢復", {{"restore_id", id}, {"file_path", e.shown}});
  }
  log.Info("備份恢復完成", {{"restore_id", id}, {"backup_file", archive_path}, {"duration_ms", MillisSince(start)}});
  log.Audit("系統備份恢復完成", {{"restore_id", id},
                                 {"action", "restore_success"},
                                 {"backup_file", archive_path},
                                 {"duration_ms", MillisSince(start)}});
  return core::Ok();
}

}  // namespace qelvar::services
