// qelvar-restore: puts a backup archive back in place for qelvar-server.
//
//   qelvar-restore <archive>
//
// Run it with the server stopped, from the server's working directory and
// with the server's environment (DATA_PATH, QELVAR_* overrides): it reads the
// same configuration to find the database file. The database entry replaces
// that file (its "-wal" and "-shm" files are removed), the configuration
// entries go to the working directory. The pass phrase files of the data
// directory are not in an archive: keep the ones the backed-up server used.
// Nothing is replaced unless every entry is a plain file that lands inside
// its directory, with no link on the way; the database and the
// configuration are written owner-only.
// Exit status: 0 restored, 1 failed, 2 wrong use.
#include <cstdio>
#include <exception>
#include <string>

#include <fmt/format.h>

#include "internal/config/config.h"
#include "internal/services/admin/admin.h"
#include "pkg/logger/logger.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]).empty()) {
    std::fprintf(stderr, "usage: qelvar-restore <archive>\n");
    return 2;
  }
  try {
    qelvar::logger::InitMainLogger();
    qelvar::config::InitLoggers();
    auto cfg = qelvar::config::Load();
    if (!cfg) {
      std::fprintf(stderr, "[FATAL] Failed to load configuration: %s\n", cfg.error().What().c_str());
      return 1;
    }
    const qelvar::services::RestorePlaces places{.database_file = cfg->Database.Path, .work_dir = "."};
    if (auto st = qelvar::services::RestoreBackup(argv[1], places); !st) {
      std::fprintf(stderr, "[FATAL] Restore failed: %s\n", st.error().What().c_str());
      return 1;
    }
    std::printf("%s\n", fmt::format("[RESTORE] {} restored; database {}", argv[1], places.database_file).c_str());
    // The setting lives in the restored database: a copy of a live server
    // would otherwise prune the live server's archives unnoticed.
    std::printf(
        "[RESTORE] The restored server keeps the original's backup.path: its first backup writes into that "
        "directory and prunes the archives there to backup.retention_count. If the original server still "
        "uses it, set another backup.path before backups run.\n");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[FATAL] Restore failed: %s\n", e.what());
    return 1;
  }
}
