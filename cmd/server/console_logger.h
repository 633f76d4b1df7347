// The console logger of the entry point: human-readable lines on stderr,
//   2006-01-02T15:04:05.000-0700<TAB>INFO<TAB>server/shutdown.cc:42<TAB>message
// with DEBUG enabled. Messages are formatted by the caller. Each line is one
// write(2), so Sync has nothing left to flush. Any thread may use it.
#pragma once

#include <source_location>
#include <string_view>

#include "platform/core/result.h"

namespace qelvar::server {

class ConsoleLogger {
 public:
  using Loc = std::source_location;

  void Debug(std::string_view msg, Loc loc = Loc::current()) const { Write("DEBUG", msg, loc); }
  void Info(std::string_view msg, Loc loc = Loc::current()) const { Write("INFO", msg, loc); }
  void Warn(std::string_view msg, Loc loc = Loc::current()) const { Write("WARN", msg, loc); }
  void Error(std::string_view msg, Loc loc = Loc::current()) const { Write("ERROR", msg, loc); }
  void Sync() const {}

 private:
  friend core::Result<ConsoleLogger> NewConsoleLogger();
  explicit ConsoleLogger(int fd) : fd_(fd) {}
  void Write(std::string_view level, std::string_view msg, const Loc& loc) const;

  int fd_;
};

// Fails when stderr is not open.
core::Result<ConsoleLogger> NewConsoleLogger();

}  // namespace qelvar::server
