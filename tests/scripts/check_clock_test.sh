#!/usr/bin/env bash
# scripts/check-clock.sh over a small tree: clean, with a loop that sleeps on
# its own (reported by file:line), and with a poll marked as exempt (passes).
set -uo pipefail
checker="$1/scripts/check-clock.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src/loop"
cd "$work" || exit 1

passed=0 failed=0
expect() {  # name, wanted status, wanted output
  local output status
  output=$(bash "$checker" "$work" 2>&1)
  status=$?
  if [[ $status == "$2" && $output == "$3" ]]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL %s: status %s (wanted %s), output:\n%s\nwanted:\n%s\n' "$1" "$status" "$2" "$output" "$3"
  fi
}

printf 'void Loop(TickClock& clock) {\n  for (;;) clock.SleepFor(period);\n}\n' >src/loop/loop.cc
expect "waits through the clock" 0 ""

printf '#include <thread>\nvoid Pause() {\n  std::this_thread::sleep_for(1s);\n}\n' >src/loop/pause.h
expect "sleeps on its own" 1 "src/loop/pause.h:3: waits outside the clock (common::TickClock)"

printf 'void Pause() {\n  std::this_thread::sleep_for(5ms);  // clock-exempt: a poll within the stop\n}\n' >src/loop/pause.h
expect "a poll with its reason" 0 ""

printf 'void Pause() {\n  std::this_thread::sleep_until(t);  // clock-exempt:\n}\n' >src/loop/pause.h
expect "an exemption without a reason" 1 "src/loop/pause.h:2: waits outside the clock (common::TickClock)"

echo "check-clock: $passed passed, $failed failed"
((failed == 0))
