#!/usr/bin/env bash
# Fails when the code leaves the layout of the services layer:
#  - internal/services holds only subsystem folders (and its CMakeLists.txt),
#    each with its face <folder>/<folder>.h;
#  - code outside a folder includes only the folder's face or its *_testing.h;
#  - a folder's own code includes only the faces of the folders its library
#    links (its CMakeLists.txt), and those links never form a circle;
#  - handlers reach the database only through services: no handler but
#    device_common.cc (which builds the per-request services) includes a
#    repository, the database bring-up or the SQL layer.
set -euo pipefail
cd "$(dirname "$0")/.."
svc=internal/services
fail=0
complain() { echo "layout: $*" >&2; fail=1; }

for entry in "$svc"/*; do
  name=${entry##*/}
  if [[ -d $entry ]]; then
    [[ -f $entry/$name.h ]] || complain "$entry has no face $name.h"
  elif [[ $name != CMakeLists.txt ]]; then
    complain "$entry: only subsystem folders belong in $svc"
  fi
done
folders=$(find "$svc" -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort)

# The folders a folder's library links, straight or through another folder.
declare -A direct
for f in $folders; do
  direct[$f]=$(sed '/TEST_LIBS/,$d' "$svc/$f/CMakeLists.txt" | grep -o 'internal_services_[a-z_]*' |
    sed 's/^internal_services_//' | grep -vx "$f" | sort -u | tr '\n' ' ' || true)
done
below() {  # below <folder> <path so far>: prints every folder below, and "circle" on a circle
  local f=$1 path=$2 d
  for d in ${direct[$f]:-}; do
    [[ -d $svc/$d ]] || continue
    if [[ " $path " == *" $d "* ]]; then echo "circle"; continue; fi
    echo "$d"
    below "$d" "$path $d"
  done
}
declare -A allowed
for f in $folders; do
  allowed[$f]=" $(below "$f" "$f" | sort -u | tr '\n' ' ')"
  [[ ${allowed[$f]} != *" circle "* ]] || complain "the libraries linked from $svc/$f link back to it"
done

while IFS=: read -r file _ line; do
  target=$(sed -n 's|.*#include "internal/services/\([a-z]*\)/\([^"]*\)".*|\1 \2|p' <<<"$line")
  [[ -n $target ]] || continue
  read -r to header <<<"$target"
  from=$(sed -n 's|^internal/services/\([a-z]*\)/.*|\1|p' <<<"$file")
  [[ $from == "$to" ]] && continue
  if [[ $header != "$to.h" && $header != *_testing.h ]]; then
    complain "$file includes $to/$header; outside $to include $to/$to.h"
  fi
  # Tests may reach up through their test libraries; the code may not.
  if [[ -n $from && $file != *_test.cc && $file != *_testing.h && ${allowed[$from]} != *" $to "* ]]; then
    complain "$file ($from) includes $to, which $svc/$from/CMakeLists.txt does not link"
  fi
done < <(git grep -n '#include "internal/services/' -- '*.cc' '*.h')

while IFS= read -r hit; do
  complain "$hit: handlers reach the database through services (or device_common.cc)"
done < <(git grep -nE '^#include "(internal/repository/|internal/database/database\.h"|platform/sql/sql\.h")' \
  -- 'internal/api/handlers/*.cc' 'internal/api/handlers/*.h' ':!*_test.cc' ':!*_testing.h' \
  ':!internal/api/handlers/device_common.cc')

exit $fail
