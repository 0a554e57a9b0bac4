#!/usr/bin/env bash
# Runs the CTest suite of a build tree and says plainly what happened.
#
# Every case runs once, all of them side by side (-j nproc). A failed case
# labelled `integration` (it starts the agent, ZooKeeper, the test servers or
# scripts, or waits on peers in real time, on a machine shared with others)
# then runs once more; a `unit` case is never retried. Every retried case is
# named at the end with how its second run went, so that a flaky case shows
# up even when the suite passes, and the last line counts the whole suite.
# A case with neither label fails the run before anything starts.
#
# Usage: scripts/suite.sh <build tree> [ctest options...]
set -uo pipefail
tree=$1
shift
failed_log=$tree/Testing/Temporary/LastTestsFailed.log
output=$(mktemp)
trap 'rm -f "$output"' EXIT

# The "number:name" lines of the cases that failed in the last run.
failed_cases() { [[ -f "$failed_log" ]] && cat "$failed_log"; }

# The numbers of the cases labelled `integration` among those selected by the
# ctest options "$@".
integration_numbers() {
  ctest --test-dir "$tree" -N -L '^integration$' "$@" | sed -nE 's/^ *Test +#([0-9]+): .*/\1/p'
}

unlabelled=$(ctest --test-dir "$tree" -N -LE '^(unit|integration)$' | sed -nE 's/^ *Test +#[0-9]+: //p')
if [[ -n "$unlabelled" ]]; then
  echo "suite: these cases carry neither the label unit nor integration:" >&2
  echo "$unlabelled" >&2
  exit 1
fi
total=$(ctest --test-dir "$tree" -N "$@" | sed -nE 's/^Total Tests: ([0-9]+)$/\1/p')
[[ -n "$total" ]] || { echo "suite: no CTest suite in $tree" >&2; exit 1; }

rm -f "$failed_log"
ctest --test-dir "$tree" --output-on-failure -j"$(nproc)" -O "$output" "$@" 2>&1
status=$?
skipped=$(grep -cE '^\s+[0-9]+ - .* \((Skipped|Disabled)\)$' "$output")
if ((status == 0)); then
  echo "suite: $((total - skipped)) passed, 0 failed, $skipped skipped"
  exit 0
fi
if [[ ! -s "$failed_log" ]]; then
  echo "suite: ctest ended with status $status before it recorded any failed case" >&2
  exit "$status"
fi

declare -A integration=()
for number in $(integration_numbers "$@"); do integration[$number]=1; done
declare -A name=()
retry=() failed=0
while IFS=: read -r number case_name; do
  name[$number]=$case_name
  if [[ -n "${integration[$number]:-}" ]]; then retry+=("$number"); else failed=$((failed + 1)); fi
done < <(failed_cases)

declare -A failed_again=()
if ((${#retry[@]})); then
  echo "suite: running the ${#retry[@]} failed integration cases once more"
  rm -f "$failed_log"
  ctest --test-dir "$tree" --output-on-failure -j"$(nproc)" -I "0,0,0,$(IFS=,; echo "${retry[*]}")" 2>&1
  while IFS=: read -r number _; do failed_again[$number]=1; done < <(failed_cases)
fi

for number in "${retry[@]}"; do
  if [[ -n "${failed_again[$number]:-}" ]]; then
    echo "retried: ${name[$number]} (failed again)"
    failed=$((failed + 1))
  else
    echo "retried: ${name[$number]} (passed on its second run)"
  fi
done
echo "suite: $((total - skipped - failed)) passed, $failed failed, $skipped skipped"
((failed == 0))
