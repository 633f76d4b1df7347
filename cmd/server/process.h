// cmd/server: the process entry, its start-up steps and its shutdown.
//
// Process rules that hold for the whole server: SIGINT and SIGTERM are blocked
// before any thread exists and taken only by the shutdown watcher (sigwait);
// SIGPIPE is ignored; every exit flushes stdout and stderr and ends with
// std::_Exit; marker lines are each one write(2), so none is lost at _Exit.
#pragma once

#include <signal.h>

#include <exception>
#include <string>
#include <string_view>

#include "platform/core/fd.h"

namespace qelvar::server {

// Caps the allocator's arenas, blocks SIGINT and SIGTERM, ignores SIGPIPE,
// installs the terminate handler and starts the allocator's periodic trim.
// The first call in main, before any thread starts.
void InstallProcessRules();

// SIGINT and SIGTERM.
sigset_t ShutdownSignals();

// Hands `data` to `fd`, retrying partial writes; errors are ignored.
using core::WriteAll;

// One marker line on stdout: `line` and a line feed in a single write(2).
void PrintLine(std::string_view line);

// Hands what the log capture still holds to the console (at most 1 s).
void DrainLogCapture();
// Flushes stdout and stderr, drains the log capture and ends the process at once with `status`; no
// destructor or pending clean-up runs.
[[noreturn]] void ExitProcess(int status);

// An exception reached main or escaped a thread: prints
// "FATAL: 服務器發生未捕獲的 panic: %v" and ends with status 1.
[[noreturn]] void Panic(const std::exception_ptr& e);

}  // namespace qelvar::server
