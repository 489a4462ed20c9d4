#!/bin/sh
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each one for a while: the drop-file
# readers, and the caller's input on the line (telnet, UTF-8):
#   sh scripts/fuzz.sh [SECONDS_EACH]     (default 12: about a minute and a half in all)
# The test fixtures and the examples seed the runs. An input that crashes,
# hangs, allocates too much or breaks a promise is kept in
# tests/toolkit/dropfiles/fuzz/TARGET/ (tests/host/line_input/fuzz/ for the
# line), where the unit tests replay it from then on; the script then fails.
set -e
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
seconds="${1:-12}"
targets="door_sys pcboard_sys14 pcboard_sys12 callinfo_bbs dorinfo door32_sys line_input"

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQUILLPOST_FUZZ=ON \
  -DQUILLPOST_TESTS=OFF -DQUILLPOST_BENCH=OFF -DQUILLPOST_SANITIZE=address,undefined \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
for t in $targets; do cmake --build build-fuzz --target "fuzz_$t"; done

seeds() {
  case "$1" in
    door_sys) ls tests/toolkit/dropfiles/*door.sys tests/toolkit/dropfiles/*door31.sys \
      tests/toolkit/dropfiles/*door52.sys examples/*/DOOR.SYS ;;
    door32_sys) ls tests/toolkit/dropfiles/*door32.sys examples/*/door32.sys ;;
    callinfo_bbs) ls tests/toolkit/dropfiles/*callinfo*.bbs examples/*/CALLINFO.BBS ;;
    dorinfo) ls tests/toolkit/dropfiles/*dorinfo*.def examples/*/DORINFO1.DEF ;;
    pcboard_sys14) ls examples/pcboard/PCBOARD.SYS ;;
    pcboard_sys12) ls examples/pcboard12/PCBOARD.SYS ;;
    line_input) ls tests/host/line_input/seeds/* ;;
  esac 2>/dev/null
}

kept_dir() {
  case "$1" in
    line_input) echo tests/host/line_input/fuzz ;;
    *) echo "tests/toolkit/dropfiles/fuzz/$1" ;;
  esac
}

for t in $targets; do
  corpus="build-fuzz/corpus/$t"
  kept="$(kept_dir "$t")"
  mkdir -p "$corpus" "$kept"
  for f in $(seeds "$t"); do cp "$f" "$corpus/"; done
  echo "fuzz_$t: $seconds s"
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
      "build-fuzz/fuzz/fuzz_$t" "$corpus" -max_total_time="$seconds" -max_len=8192 \
      -timeout=10 -malloc_limit_mb=64 -rss_limit_mb=1024 -print_final_stats=0 \
      -artifact_prefix="$kept/" 2>"build-fuzz/fuzz_$t.log"; then
    tail -n 40 "build-fuzz/fuzz_$t.log"
    echo "fuzz_$t failed: the input is kept in $kept/" >&2
    exit 1
  fi
  rmdir "$kept" 2>/dev/null || true
done
echo "Fuzzing found nothing."
