#!/usr/bin/env bash
# Sets everything up, builds and runs every test.
#   ./test.sh              the normal build in build/
#   ./test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build in build-san/
#   extra arguments after the options go to ctest (for example -R Registry)
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup
if [[ "${1:-}" == "--sanitize" ]]; then
  shift
  export BUILD_DIR=build-san
  scripts/build -DVENDREL_ASAN=ON -DVENDREL_UBSAN=ON
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
else
  export BUILD_DIR=build
  scripts/build
fi
ctest --test-dir "$BUILD_DIR" -j "$(nproc)" --output-on-failure --timeout 600 "$@"
