#include "cmd/server/process.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/api/routes/slots.h"
#include "internal/services/admin/admin.h"
#include "pkg/logger/logger.h"
#include "platform/core/allocator.h"
#include "platform/core/exception_text.h"

namespace qelvar::server {
namespace {

[[noreturn]] void OnTerminate() {
  // Reached when an exception escapes a thread (or main's own handler).
  Panic(std::current_exception());
}

}  // namespace

sigset_t ShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void InstallProcessRules() {
  // Before any thread: arenas made earlier would stay (platform/core/allocator.h).
  core::LimitAllocatorArenas(core::kAllocatorArenas);
  logger::SetBeforeFatalExit(DrainLogCapture);
  const sigset_t set = ShutdownSignals();
  // Every thread started later inherits this mask, so only the watcher's
  // sigwait ever takes the two signals.
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  std::set_terminate(OnTerminate);
  (void)core::StartAllocatorTrim(core::kAllocatorTrimInterval);
}

void PrintLine(std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  WriteAll(1, text);
}

void DrainLogCapture() {
  // What the log capture still holds reaches the console before the end.
  if (routes::GlobalLogStreamService != nullptr) {
    routes::GlobalLogStreamService->Drain(std::chrono::seconds(1));
  }
}

void ExitProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  DrainLogCapture();
  std::_Exit(status);
}

void Panic(const std::exception_ptr& e) {
  PrintLine(fmt::format("FATAL: 服務器發生未捕獲的 panic: {}", core::ExceptionText(e)));
  ExitProcess(1);
}

}  // namespace qelvar::server
