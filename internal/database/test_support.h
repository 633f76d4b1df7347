// Helpers shared by the tests of this folder: a private temporary directory,
// files in it, and a captured output stream.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "internal/database/database.h"

namespace qelvar::database::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qelvar-db-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << text;
}

inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A FILE* whose text the test reads back.
class Capture {
 public:
  Capture() : file_(std::tmpfile()) {}
  ~Capture() { std::fclose(file_); }
  FILE* file() const { return file_; }
  std::string Text() const {
    std::fflush(file_);
    std::string out;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }

 private:
  FILE* file_;
};

// Bring-up options for a test: output captured, no monitor, migrations from
// `migrations_dir` (a path that does not exist selects the built-in set).
inline InitOptions TestOptions(const TempDir& dir, const Capture& out, const Capture& err, bool packaged = false) {
  InitOptions o;
  o.packaged = packaged;
  o.sleep = [](std::chrono::nanoseconds) {};
  o.migrations_dir = dir.path() / "migrations";
  o.home = dir.path().string();
  o.temp_dir = dir.path() / "tmp";
  o.out = out.file();
  o.err = err.file();
  o.start_monitor = false;
  return o;
}

inline config::DatabaseConfig DatabaseAt(const std::string& path) {
  config::DatabaseConfig c;
  c.Driver = "sqlite";
  c.Path = path;
  return c;
}

}  // namespace qelvar::database::testing
