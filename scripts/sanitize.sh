#!/usr/bin/env bash
# Builds the C++ tests with AddressSanitizer and UndefinedBehaviorSanitizer
# (or ThreadSanitizer with --tsan) and runs them in a temporary folder of
# their own that they must leave empty.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" = "--tsan" ]; then
  dir=build-tsan; opt=-DHALVO_TSAN=ON
else
  dir=build-asan; opt=-DHALVO_SANITIZE=ON
fi
bash scripts/setup.sh "$dir" "$opt" -DHALVO_WERROR=ON -DHALVO_ADDON=OFF -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  bash scripts/private-tmp.sh ctest --test-dir "$dir" --output-on-failure -j"$(nproc)"
