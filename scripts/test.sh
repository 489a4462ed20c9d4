#!/bin/sh
# Installs what is needed, builds and runs every test: a plain build with
# warnings fatal (and its Debian package, checked), the whole suite under
# AddressSanitizer + UndefinedBehaviorSanitizer, the threaded tests under
# ThreadSanitizer, and a bounded fuzz run of the drop-file readers. Then the
# tree must hold nothing the build or the tests left behind.
set -e
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
# What git sees in the tree before the run (empty in a clean checkout): the
# build trees are ignored, anything new after the run is a leftover.
tree_state() { git status --porcelain --untracked-files=all 2>/dev/null || true; }
before="$(tree_state)"
sh scripts/setup.sh
jobs="$(nproc)"

sh scripts/build.sh build -DQUILLPOST_WERROR=ON
ctest --test-dir build --output-on-failure -j "$jobs"
# The Debian package from the same tree: lintian, unpacked and run; the manual page lint.
sh scripts/check-package.sh build

sh scripts/build.sh build-asan -DQUILLPOST_WERROR=ON -DQUILLPOST_BENCH=OFF \
  -DQUILLPOST_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

sh scripts/build.sh build-tsan -DQUILLPOST_WERROR=ON -DQUILLPOST_BENCH=OFF \
  -DQUILLPOST_SANITIZE=thread -DCMAKE_BUILD_TYPE=Debug
TSAN_OPTIONS=halt_on_error=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -R 'Threaded'
# The drop-file readers under libFuzzer, about a minute in all.
sh scripts/fuzz.sh 12

after="$(tree_state)"
if [ "$after" != "$before" ]; then
  echo "The build or the tests left files in the tree:" >&2
  printf '%s\n' "$after" | grep -vxF "$before" >&2 || true
  exit 1
fi
echo "All tests passed."
