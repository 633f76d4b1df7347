#!/usr/bin/env bash
# Fails when a handler reaches past the services: only device_common.cc, which
# builds the per-request services, may include a repository header, the
# database bring-up or the SQL layer. Tests may include what they need.
set -uo pipefail
cd "$(dirname "$0")/.."
banned='(internal/repository/|internal/database/database\.h"|platform/sql/sql\.h")'
found=$(grep -rnE --include='*.cc' --include='*.h' "^[[:space:]]*#[[:space:]]*include[[:space:]]*\"$banned" \
  internal/api/handlers |
  grep -vE '^internal/api/handlers/(device_common\.cc|[^:]*_test\.cc|[^:]*_testing\.h):')
if [ -n "$found" ]; then
  echo "handlers must reach the database through services (or device_common.cc):"
  echo "$found"
  exit 1
fi
