// BackupService: backup archives of the controller's state (a gzip tar of a
// consistent copy of the database and the configuration files), one at once
// and then one every 24 h while "backup.enabled" is true, keeping at most
// "backup.retention_count" archives (never fewer than the newest). It watches
// the settings cache, so a save of the backup keys starts, restarts or stops
// the schedule.
//
// Files: the directory is made 0700, an archive is written 0600 as
// "<name>.partial" and renamed when complete; a failed backup removes it.
// Leftover ".partial" files (a killed process) are removed when the service
// is built and are never pruned as archives.
//
// Thread model: watcher calls and the schedule thread may overlap; schedule_mu_
// guards the schedule thread, run_mu_ makes backups run one at a time.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/services/settings/settings.h"
#include "pkg/logger/logger.h"
#include "platform/core/result.h"
#include "platform/core/time.h"
#include "platform/orm/orm.h"

namespace qelvar::services {

struct BackupOptions {
  // Where "config.yaml" and "config.toml" are looked for; "." by default.
  std::string work_dir = ".";
  std::function<core::TimePoint()> now = core::Now;
  std::chrono::nanoseconds period = std::chrono::hours(24);
};

class BackupService : public ConfigWatcher, public std::enable_shared_from_this<BackupService> {
 public:
  BackupService(orm::DB db, std::shared_ptr<ConfigManager> config_manager, BackupOptions options = {});
  ~BackupService() override;

  void OnConfigChanged(std::string_view key, std::string_view old_value, std::string_view new_value) override;
  // (Re)starts the schedule when "backup.enabled" is true: one backup at once,
  // then one each period.
  void StartBackupSchedule();
  void StopBackupSchedule();
  bool ScheduleRunning();
  // One archive, then pruning. Returns the archive's path.
  core::Result<std::string> PerformBackup();

 private:
  void Prune(const std::string& dir);
  void RemovePartials(const std::string& dir);

  orm::DB db_;
  std::shared_ptr<ConfigManager> config_manager_;
  BackupOptions options_;
  logger::Logger log_;      // module "backup_service"
  std::mutex schedule_mu_;  // guards schedule_
  std::jthread schedule_;
  std::mutex run_mu_;  // held by the running backup
};

// Where RestoreBackup puts an archive's entries back: "database/qelvar.db"
// becomes `database_file`, any other "database/<name>" goes beside it,
// "config/<name>" and any other entry go under `work_dir`.
struct RestorePlaces {
  std::string database_file;
  std::string work_dir = ".";
};

// Writes the entries of the archive at `archive_path` back in place. Run it
// only while no process has the database open: the restored database
// replaces the file whole, and the "-wal" and "-shm" files of the one it
// replaces are removed. An entry whose target would lie outside its base
// (an absolute name, or one that climbs out with "..") or that is no plain
// file (a link, a pax hard link with data, a device, a FIFO, a directory)
// stops the restore with an error naming it, and so does a symbolic link or
// a file on the way to a target below its base. Every entry is read into a
// staging directory beside its target first and renamed over it only when
// all of them passed, so a refused archive leaves every target as it was.
// The database and the configuration files are written 0600; any other
// file keeps its archived permission bits less set-uid, set-gid, sticky and
// group or world write.
core::Status RestoreBackup(const std::string& archive_path, const RestorePlaces& places);

std::shared_ptr<BackupService> NewBackupService(orm::DB db, std::shared_ptr<ConfigManager> config_manager,
                                                BackupOptions options = {});

}  // namespace qelvar::services
