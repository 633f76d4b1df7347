#!/usr/bin/env bash
# Runs every benchmark program and prints one table: each figure beside its aim.
set -euo pipefail
build_dir=${1:-build}
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
for bin in "$build_dir"/bench/*_bench; do
  [ -x "$bin" ] || continue
  echo "== $(basename "$bin")"
  "$bin" --benchmark_min_time=0.2 --benchmark_color=false | tee >(grep -o $'AIM\t.*' >>"$rows") | grep -v $'AIM\t' || true
done
echo
printf '%-60s %-22s %-34s %s\n' "measure" "figure" "aim" "status"
while IFS=$'\t' read -r _ what figure aim status; do
  printf '%-60s %-22s %-34s %s\n' "$what" "$figure" "$aim" "$status"
done <"$rows"
