#!/usr/bin/env bash
# Calls go downwards only: binding → engine → link → store → base → platform.
# Fails, naming each line, when a source file of one layer includes a header
# of a layer above it. Checks src/ of the checkout, or the tree given.
set -euo pipefail
src=${1:-"$(dirname "$0")/../src"}
layers=(platform base store link engine binding)

status=0
for ((i = 0; i < ${#layers[@]} - 1; i++)); do
  layer=${layers[i]}
  [ -d "$src/$layer" ] || continue
  above=$(IFS='|'; echo "${layers[*]:i+1}")
  pattern="^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<](\.\./)*($above)/"
  while IFS= read -r hit; do
    echo "$layer includes from above it: ${hit#"$src/"}"
    status=1
  done < <(grep -rnE "$pattern" "$src/$layer" || true)
done
if [ $status -eq 0 ]; then echo "every include goes downwards"; fi
exit $status
