#include "cmd/server/console_logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cmd/server/process.h"
#include "platform/core/json_writer.h"
#include "platform/core/time.h"

namespace qelvar::server {
namespace {

// "cmd/server/shutdown.cc" -> "server/shutdown.cc": the folder and the file.
std::string_view ShortCaller(std::string_view file) {
  const size_t last = file.rfind('/');
  if (last == std::string_view::npos || last == 0) return file;
  const size_t prev = file.rfind('/', last - 1);
  return prev == std::string_view::npos ? file : file.substr(prev + 1);
}

}  // namespace

void ConsoleLogger::Write(std::string_view level, std::string_view msg, const Loc& loc) const {
  std::string line = core::FormatTime(core::Now(), "2006-01-02T15:04:05.000Z0700");
  fmt::format_to(std::back_inserter(line), "\t{}\t{}:{}\t", level, ShortCaller(loc.file_name()), loc.line());
  // A message may carry outside text (a path, a peer's answer): one line, always.
  core::AppendLogText(line, msg);
  line.push_back('\n');
  WriteAll(fd_, line);
}

core::Result<ConsoleLogger> NewConsoleLogger() {
  if (::fcntl(2, F_GETFD) < 0) return core::Failf("open stderr: {}", std::strerror(errno));
  return ConsoleLogger(2);
}

}  // namespace qelvar::server
