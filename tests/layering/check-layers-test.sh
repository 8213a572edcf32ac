#!/usr/bin/env bash
# scripts/check-layers.sh over the small tree beside this script: it must
# fail, naming each upward include and no other line.
set -euo pipefail
cd "$(dirname "$0")/../.."

expected='platform includes from above it: platform/Upward.h:3:#include "base/Log.h"
platform includes from above it: platform/Upward.h:4:#include <store/LocalDB.h>
store includes from above it: store/Upward.h:4:#include "../engine/SyncStatus.h"
store includes from above it: store/Upward.h:5:  #  include "binding/HalvoSync.h"'

if out=$(bash scripts/check-layers.sh tests/layering/upward); then
  echo "the check passed a tree with upward includes:"
  echo "$out"
  exit 1
fi
if [ "$out" != "$expected" ]; then
  echo "the check named other lines than the upward includes:"
  diff <(echo "$expected") <(echo "$out") || true
  exit 1
fi
