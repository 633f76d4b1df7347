// qelvar-server: the controller server. No arguments; configured by
// config.yaml and the environment.
#include <exception>

#include "cmd/server/process.h"
#include "cmd/server/startup.h"
#include "internal/config/config.h"
#include "internal/database/database.h"
#include "internal/models/loggers.h"
#include "pkg/logger/logger.h"

int main() {
  // Before any thread exists: the loggers below start timer tasks.
  qelvar::server::InstallProcessRules();
  try {
    qelvar::logger::InitMainLogger();
    qelvar::config::InitLoggers();
    qelvar::models::InitModelLoggers();
    qelvar::database::InitLoggers();
    // CALL POINT (services layer): build its module loggers ("backup_service",
    // "device_group_service", "device_service") and the shared service Masker here.
    qelvar::server::Run();
  } catch (...) {
    qelvar::server::Panic(std::current_exception());
  }
}
