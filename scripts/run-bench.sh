#!/usr/bin/env bash
# Runs every benchmark program and prints one table: each figure beside its aim.
# A missed aim is only shown; the exit status is non-zero only when a program
# failed to run (crashed or exited non-zero).
set -uo pipefail
build_dir=${1:-build}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rows=$work/rows
: >"$rows"
failed=()
# Several programs seed databases of a few GB in the temporary directory.
echo "free space for temporary files: $(df -h --output=avail "${TMPDIR:-/tmp}" | tail -1 | tr -d ' ')"
for bin in "$build_dir"/bench/*_bench; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  echo "== $name"
  "$bin" --benchmark_min_time=0.2 --benchmark_color=false 2>&1 | tee "$work/$name.log" | grep -v $'AIM\t'
  rc=${PIPESTATUS[0]}
  # Rows as the program printed them: AIM, what, figure, unit, aim, status, note.
  grep -o $'AIM\t.*' "$work/$name.log" | cut -f2- >"$work/$name.rows"
  cat "$work/$name.rows" >>"$rows"
  why=""
  if [ "$rc" -ne 0 ]; then
    why="exit status $rc"
  elif [ ! -s "$work/$name.rows" ]; then
    why="no figures printed"
  fi
  if [ -n "$why" ]; then
    failed+=("$name ($why)")
    printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "did not finish" "" "runs to the end" "FAILED" "$why" >>"$rows"
  fi
done

echo
{
  printf 'benchmark\tfigure\tunit\taim\tstatus\tnote\n'
  cat "$rows"
} | awk -F'\t' '
  { for (i = 1; i <= 6; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
  END {
    for (r = 1; r <= NR; r++) {
      line = ""
      for (i = 1; i <= 6; i++) line = line sprintf("%" (i == 2 ? "" : "-") w[i] "s  ", cell[r, i])
      sub(/ +$/, "", line)
      print line
    }
  }'
met=$(awk -F'\t' '$5 == "met"' "$rows" | wc -l)
missed=$(awk -F'\t' '$5 == "MISSED"' "$rows" | wc -l)
printed=$(awk -F'\t' '$5 == "printed"' "$rows" | wc -l)
echo
echo "met: $met, MISSED: $missed, printed: $printed"
if [ "${#failed[@]}" -gt 0 ]; then
  printf 'benchmark programs that failed to run: %s\n' "${failed[*]}"
  exit 1
fi
