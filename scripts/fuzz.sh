#!/bin/sh
# fuzz.sh [TARGET] [SECONDS]: builds the fuzz targets (build/fuzz: clang,
# libFuzzer, ASan + UBSan) and runs TARGET (all of them in turn when none or
# "all" is named) for SECONDS each (default 60) on its seed corpus and on
# the inputs that once failed (tests/fuzz/corpus/TARGET). New inputs are
# kept in build/fuzz/tests/fuzz/found/TARGET; a failing input is written to
# build/fuzz/tests/fuzz/artifacts/ (copy it into tests/fuzz/corpus/TARGET/
# with the fix, and every test run tries it again).
#
# ZELK_FUZZ_NO_BUILD=1 skips the build, ZELK_FUZZ_BUILD names the build tree,
# ZELK_FUZZ_FOUND=none keeps new inputs only for this run (the tests do).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZELK_FUZZ_BUILD:-$root/build/fuzz}
target=${1:-all}
seconds=${2:-60}
[ -n "${ZELK_FUZZ_NO_BUILD:-}" ] || "$root/scripts/build.sh" fuzz
dir=$build/tests/fuzz
if [ "$target" = all ]; then
  targets=$(cd "$dir" && ls fuzz_* | sed 's/^fuzz_//')
else
  targets=$target
fi
# Leaks are looked for once at the end of a run; UBSan stops at its first
# finding like ASan does.
export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for t in $targets; do
  exe=$dir/fuzz_$t
  if [ ! -x "$exe" ]; then
    echo "fuzz.sh: no target '$t' in $dir" >&2
    exit 2
  fi
  # The targets work in a directory of their own (files they may write).
  work=$(mktemp -d /tmp/zelk-fuzz.XXXXXX)
  if [ "${ZELK_FUZZ_FOUND:-}" = none ]; then
    found=$work/found
  else
    found=$dir/found/$t
  fi
  mkdir -p "$found" "$dir/artifacts"
  corpora="$found $dir/corpus/$t"
  [ -d "$root/tests/fuzz/corpus/$t" ] && corpora="$corpora $root/tests/fuzz/corpus/$t"
  echo "== fuzz $t, ${seconds}s"
  # shellcheck disable=SC2086
  (cd "$work" && "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$dir/artifacts/$t-" $corpora) >"$work/log" 2>&1 || {
    status=1
    tail -n 60 "$work/log" >&2
    echo "fuzz.sh: $t FAILED (input in $dir/artifacts/)" >&2
  }
  grep -E '^stat::number_of_executed_units|^Done|INFO: seed corpus' "$work/log" || true
  rm -rf "$work"
done
exit "$status"
