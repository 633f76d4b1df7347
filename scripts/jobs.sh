#!/usr/bin/env bash
# Prints how many compile jobs this machine can take now: no more than its
# cores, and no more than the memory available can hold, at the size of the
# heaviest translation unit (about 1.4 GB with its debug sections) and a
# margin. A machine busy with other work has less memory available, so it
# gets fewer jobs; a cgroup limit below the machine's memory counts too.
set -euo pipefail
per_job_kb=$((1600 * 1024))
cores=$(nproc)
avail_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
if [ -r /sys/fs/cgroup/memory.max ] && [ -r /sys/fs/cgroup/memory.current ]; then
  max=$(cat /sys/fs/cgroup/memory.max)
  if [ "$max" != "max" ]; then
    left_kb=$(( (max - $(cat /sys/fs/cgroup/memory.current)) / 1024 ))
    [ "$left_kb" -lt "$avail_kb" ] && avail_kb=$left_kb
  fi
fi
jobs=$((avail_kb / per_job_kb))
[ "$jobs" -gt "$cores" ] && jobs=$cores
[ "$jobs" -lt 1 ] && jobs=1
echo "$jobs"
