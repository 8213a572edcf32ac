#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer with AddressSanitizer and
# UndefinedBehaviorSanitizer) into build-fuzz/ and runs each one over its
# corpus tests/fuzz/corpus/<name> for FUZZ_SECONDS (default 40) seconds.
# A crash, a broken property or a sanitizer report fails the run; the input
# that found it is kept in build-fuzz/artifacts/. Names given as arguments
# (decimal, pomelo, ...) run only those targets.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-40}
bash scripts/setup.sh build-fuzz -DHALVO_FUZZ=ON -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for dir in tests/fuzz/corpus/*/; do targets+=("$(basename "$dir")"); done
fi

mkdir -p build-fuzz/artifacts
failed=()
for name in "${targets[@]}"; do
  # What the search adds goes into a scratch folder; the corpus in the tree
  # holds the seeds and the inputs that once found a fault.
  scratch=build-fuzz/scratch/$name
  log=build-fuzz/fuzz_$name.log
  rm -rf "$scratch"
  mkdir -p "$scratch"
  echo "fuzz_$name: ${seconds} s"
  if UBSAN_OPTIONS=print_stacktrace=1 bash scripts/private-tmp.sh "build-fuzz/fuzz_$name" \
       -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="build-fuzz/artifacts/$name-" "$scratch" "tests/fuzz/corpus/$name" >"$log" 2>&1; then
    grep -E '^(Done|stat::number_of_executed_units)' "$log" || true
  else
    tail -n 60 "$log"
    failed+=("$name")
  fi
  rm -rf "$scratch"
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]} (inputs in build-fuzz/artifacts/)" >&2
  exit 1
fi
