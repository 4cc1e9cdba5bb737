#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer test build and runs every test.
set -euo pipefail

top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TAVEL_TEST_BUILD_DIR:-$top/build/test}"

echo "test: checking packages"
bash "$top/scripts/deps.sh"

echo "test: configuring $build"
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTAVEL_SANITIZE=ON

echo "test: building"
cmake --build "$build"

echo "test: running tests"
export LSAN_OPTIONS="suppressions=$top/tests/lsan.supp:print_suppressions=0"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LANG=C.UTF-8
cd "$build"
ctest --output-on-failure -j "$(nproc)" --timeout 600
