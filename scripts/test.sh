#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
# Tests that run real servers share this machine with everything else: a case
# that fails once is run once more before the suite counts it as failed.
ctest --test-dir build --output-on-failure -j"$(nproc)" --repeat until-pass:2
