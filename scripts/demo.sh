#!/usr/bin/env bash
# Sets up and builds (scripts/setup.sh), then runs the main job: a folder kept
# in step with the simulated cloud on loopback, both ways.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh build
node scripts/demo.js
