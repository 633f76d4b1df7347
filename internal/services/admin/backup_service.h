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
  logger::Logger log_;  // module "backup_service"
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
// (an absolute name, or one that climbs out with "..") or that is no
// regular file stops the restore with an error naming it. Each file is
// written beside its target and renamed over it, so a failing entry leaves
// its target as it was; entries written before it stay written.
core::Status RestoreBackup(const std::string& archive_path, const RestorePlaces& places);

std::shared_ptr<BackupService> NewBackupService(orm::DB db, std::shared_ptr<ConfigManager> config_manager,
                                                BackupOptions options = {});

}  // namespace qelvar::services
