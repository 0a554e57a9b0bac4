#!/usr/bin/env bash
# Builds the agent and its tests with AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer into build-asan/ and runs the whole suite there;
# the whole-agent tests start the sanitized agent and test servers of that
# tree. With --tsan it also builds the unit tests of the modules that run
# their own threads (receive queue, scheduler, tasks, plugin runner, logger,
# expiring cache) with ThreadSanitizer into build-tsan/ and runs them.
#
# Every sanitizer report, of a test program or of a process it started, is
# written to a file under <tree>/sanitizer-logs/; the script prints each one
# with its stack and exits non-zero when there is any or a test fails.
#
# Usage: scripts/sanitize.sh [--tsan]
# Run it before every change to threads, buffers or parsers.
set -euo pipefail
cd "$(dirname "$0")/.."

tsan=0
for arg in "$@"; do
  case "$arg" in
    --tsan) tsan=1 ;;
    *) echo "usage: $0 [--tsan]" >&2; exit 2 ;;
  esac
done

# The unit tests of the modules whose threads are the agent's own. The other
# suites go through gRPC and the ZooKeeper client, which are not instrumented:
# ThreadSanitizer cannot see their locks and would report them. The plugin
# runner's tests send through gRPC too: scripts/tsan-libraries.supp leaves out
# reports whose stacks run inside those libraries.
tsan_tests=(cache_queue_test common_test collector_test plugins_test command_test log_test)

bash scripts/install-deps.sh

# configure <tree> <cmake options...>
configure() {
  local tree=$1
  shift
  cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DAGENT_BENCH=OFF "$@" >/dev/null
}

# Prints every report under <logs>; its count on the last line.
report() {
  local logs=$1 count=0 file
  for file in "$logs"/*; do
    [[ -f "$file" ]] || continue
    count=$((count + 1))
    echo "---- finding $count: $file" >&2
    cat "$file" >&2
  done
  echo "$count"
}

# sanitizer_env <logs>: every sanitizer report of the programs started with
# this environment (and of their children) goes to a file under <logs>.
sanitizer_env() {
  local logs=$1
  rm -rf "$logs"
  mkdir -p "$logs"
  export ASAN_OPTIONS="log_path=$logs/asan:detect_leaks=1:check_initialization_order=1"
  export UBSAN_OPTIONS="log_path=$logs/ubsan:print_stacktrace=1:halt_on_error=1"
  export TSAN_OPTIONS="log_path=$logs/tsan:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan-libraries.supp"
}

configure build-asan -DAGENT_SANITIZE=ON
cmake --build build-asan -j"$(nproc)"
sanitizer_env "$PWD/build-asan/sanitizer-logs"
# Only a failed integration case runs once more, and is named at the end
# (scripts/suite.sh); a report from its first run stays counted.
asan_status=0
bash scripts/suite.sh build-asan || asan_status=$?
asan_findings=$(report build-asan/sanitizer-logs)

tsan_status=0 tsan_findings=0
if ((tsan)); then
  configure build-tsan -DAGENT_TSAN=ON
  cmake --build build-tsan -j"$(nproc)" --target "${tsan_tests[@]}"
  sanitizer_env "$PWD/build-tsan/sanitizer-logs"
  for test in "${tsan_tests[@]}"; do
    binary=$(find build-tsan/tests -type f -name "$test")
    echo "== ThreadSanitizer: $test"
    "$binary" --gtest_brief=1 || tsan_status=1
  done
  tsan_findings=$(report build-tsan/sanitizer-logs)
fi

echo "sanitize: AddressSanitizer, LeakSanitizer, UndefinedBehaviorSanitizer: whole suite exit $asan_status, $asan_findings reports"
if ((tsan)); then
  echo "sanitize: ThreadSanitizer: unit tests of the own threads exit $tsan_status, $tsan_findings reports"
fi
if ((asan_status || asan_findings || tsan_status || tsan_findings)); then exit 1; fi
