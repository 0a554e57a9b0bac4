#!/usr/bin/env bash
# scripts/suite.sh over small CTest projects whose cases pass, fail, or fail
# only on their first run: only integration cases are retried, each retried
# case is named with how its second run went, and the status and the closing
# counts follow.
set -uo pipefail
script="$1/scripts/suite.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed=0 failed=0
check() {  # name, condition...
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $name"; fi
}
has() { grep -qxF -- "$2" <<<"$1"; }

# project <name> <case>...: a CTest project whose case "label:kind" is named
# <label>_<kind>_<n>; kind is pass, fail, flaky (fails on its first run only)
# or skip.
project() {
  local dir="$work/$1" n=0 spec label kind
  shift
  mkdir -p "$dir/src"
  {
    echo 'cmake_minimum_required(VERSION 3.20)'
    echo 'project(suite_test NONE)'
    echo 'enable_testing()'
    for spec in "$@"; do
      label=${spec%%:*} kind=${spec#*:} n=$((n + 1))
      local name="${label}_${kind}_$n" body
      case "$kind" in
        pass) body='exit 0' ;;
        fail) body='exit 1' ;;
        flaky) body="[ -e $dir/$name.ran ] || { touch $dir/$name.ran; exit 1; }" ;;
        skip) body='exit 77' ;;
      esac
      echo "add_test(NAME $name COMMAND sh -c \"$body\")"
      echo "set_tests_properties($name PROPERTIES SKIP_RETURN_CODE 77)"
      [[ "$label" == none ]] || echo "set_tests_properties($name PROPERTIES LABELS $label)"
    done
  } >"$dir/src/CMakeLists.txt"
  cmake -S "$dir/src" -B "$dir/build" >/dev/null || echo "FAILED: configure $dir"
}

run() {  # project name: sets out and status
  out=$(bash "$script" "$work/$1/build" 2>&1)
  status=$?
}

project green unit:pass unit:skip integration:pass integration:flaky
run green
check "green: status 0" [ "$status" -eq 0 ]
check "green: the flaky integration case is named" has "$out" "retried: integration_flaky_4 (passed on its second run)"
check "green: closing counts" has "$out" "suite: 3 passed, 0 failed, 1 skipped"

project unit_flaky unit:flaky integration:pass
run unit_flaky
check "unit flaky: status 1" [ "$status" -eq 1 ]
check "unit flaky: never retried" [ -z "$(grep '^retried:' <<<"$out")" ]
check "unit flaky: closing counts" has "$out" "suite: 1 passed, 1 failed, 0 skipped"

project red integration:fail integration:flaky unit:pass
run red
check "red: status 1" [ "$status" -eq 1 ]
check "red: the failing case is named" has "$out" "retried: integration_fail_1 (failed again)"
check "red: the flaky one too" has "$out" "retried: integration_flaky_2 (passed on its second run)"
check "red: closing counts" has "$out" "suite: 2 passed, 1 failed, 0 skipped"

project unlabelled unit:pass none:pass
run unlabelled
check "unlabelled: status 1" [ "$status" -eq 1 ]
check "unlabelled: the case is named" has "$out" "none_pass_2"
check "unlabelled: nothing ran" [ -z "$(grep 'Passed' <<<"$out")" ]

echo "suite_test: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
