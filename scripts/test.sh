#!/usr/bin/env bash
# Installs what is missing, builds, runs the whole test suite, then the
# style and static-analysis checks (scripts/lint.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
# Only a failed integration case runs once more; every retried case is named
# at the end (scripts/suite.sh).
bash scripts/suite.sh build
bash scripts/lint.sh build
