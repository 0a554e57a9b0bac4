#!/usr/bin/env bash
# Checks that every loop and timer in src/ waits through the agent's clock
# (common::TickClock in src/common/task.h, which tests replace with a clock
# they move by hand): a sleep_for, sleep_until, usleep or nanosleep in src/
# is an offence unless its line says why it may stay, with a comment
# "// clock-exempt: <reason>" (a short poll within one call, say).
# Prints one file:line per offence and exits 1 if any.
# Usage: check-clock.sh [source root]   (default: the checkout holding this script)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"
if [ ! -d src ]; then
  echo "check-clock: no src/ under $root" >&2
  exit 2
fi
offences=$(grep -rnE --include='*.h' --include='*.cc' '\b(sleep_for|sleep_until|usleep|nanosleep)\b' src |
  grep -vE '// clock-exempt: [^ ]' | LC_ALL=C sort || true)
[ -z "$offences" ] && exit 0
printf '%s\n' "$offences" | sed -E 's/^([^:]*:[0-9]+):.*/\1: waits outside the clock (common::TickClock)/'
exit 1
