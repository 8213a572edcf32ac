#!/usr/bin/env bash
# Sets up and builds (scripts/setup.sh), then runs every test: the C++ unit
# tests under CTest, then the Node.js tests of the simulated peers and the
# end-to-end tests of the add-on, each runner in a temporary folder of its
# own that it must leave empty.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh build -DHALVO_WERROR=ON

bash scripts/private-tmp.sh ctest --test-dir build --output-on-failure -j"$(nproc)"

node_dirs=()
for d in tests/peers tests/e2e; do
  if compgen -G "$d/*.test.js" >/dev/null || compgen -G "$d/*.test.mjs" >/dev/null; then
    node_dirs+=("$d")
  fi
done
if [ ${#node_dirs[@]} -gt 0 ]; then
  bash scripts/private-tmp.sh node --test "${node_dirs[@]}"
fi
