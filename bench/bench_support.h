// Shared pieces of the in-process benchmarks: silencing the components' log
// lines while a scenario runs, and a database file with the full schema in a
// directory of the benchmark's own.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "internal/database/database.h"

namespace qelvar::bench {

// stdout and stderr go to /dev/null for the life of this object.
class Quiet {
 public:
  Quiet() {
    std::fflush(stdout);
    out_ = ::dup(1);
    err_ = ::dup(2);
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    ::close(devnull);
  }
  ~Quiet() {
    std::fflush(stdout);
    ::dup2(out_, 1);
    ::dup2(err_, 2);
    ::close(out_);
    ::close(err_);
  }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  int out_;
  int err_;
};

// Opens "<dir>/qelvar.db" in the default mode with every migration, the
// bring-up's lines going to `log_sink`.
inline core::Result<orm::DB> OpenBenchDatabase(const std::filesystem::path& dir, FILE* log_sink) {
  std::filesystem::create_directories(dir / "tmp");
  config::DatabaseConfig cfg;
  cfg.Driver = "sqlite";
  cfg.Path = (dir / "qelvar.db").string();
  database::InitOptions o;
  o.packaged = false;
  o.sleep = [](std::chrono::nanoseconds) {};
  o.migrations_dir = dir / "migrations";
  o.home = dir.string();
  o.temp_dir = dir / "tmp";
  o.start_monitor = false;
  o.out = log_sink;
  o.err = log_sink;
  return database::Open(cfg, "info", o);
}

}  // namespace qelvar::bench
