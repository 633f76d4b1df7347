// Starting child processes that hold nothing of the server: a child gets its
// three standard streams and no other descriptor (a listening socket or a
// database file held by a child that outlives the server would keep the port
// bound or the file open), an empty signal mask and every signal at its default.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/core/result.h"

namespace qelvar::core {

struct SpawnOptions {
  // Where the child's stdout and stderr go; -1: /dev/null. Its stdin is /dev/null.
  int output_fd = -1;
  // A process group of its own, so that a kill of the group reaches what it started.
  bool own_group = false;
};

// Starts argv[0], looked up on PATH, with `argv` (no shell). The error names
// the cause ("No such file or directory").
Result<pid_t> Spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Marks `fd` close-on-exec, for descriptors a library opened without the flag.
void SetCloseOnExec(int fd);

}  // namespace qelvar::core
