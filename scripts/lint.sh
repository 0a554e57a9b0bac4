#!/usr/bin/env bash
# Style and static analysis of the C++ sources.
# - clang-format-16 in check mode over every C++ file of the repository
#   (.clang-format holds the style): prints what it would change.
# - clang-tidy-16 (.clang-tidy holds the checks) over the compiled sources of
#   the agent and its tools (src/, tools/) in BUILD_DIR/compile_commands.json,
#   about ten minutes on two CPUs; --all also over the tests and benchmarks
#   (about half an hour).
# A finding is fixed, or suppressed on its line with NOLINT(check) and the reason.
# Exits 1 on any finding.
# Usage: scripts/lint.sh [--all] [BUILD_DIR]   (default build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

all=0 build=build
for arg in "$@"; do
  case $arg in
    --all) all=1 ;;
    -*) echo "usage: scripts/lint.sh [--all] [BUILD_DIR]" >&2 && exit 2 ;;
    *) build=$arg ;;
  esac
done

status=0

mapfile -t sources < <(git ls-files '*.cc' '*.h' | grep -v '\.pb\.')
if ! clang-format-16 --dry-run --Werror "${sources[@]}"; then
  echo "lint: clang-format-16 would change the files above (clang-format-16 -i FILE applies it)" >&2
  status=1
fi

[ -f "$build/compile_commands.json" ] || { echo "lint: no $build/compile_commands.json: build first" >&2; exit 2; }
# clang 16 spells the standard c++2b, and libstdc++ 12 offers std::expected to
# it only when __cpp_concepts says 202002L (as CMakeLists.txt does for clang).
commands=$(mktemp -d)
trap 'rm -rf "$commands"' EXIT
sed 's/-std=c++23/-std=c++2b -Wno-unknown-warning-option -Wno-unknown-attributes -Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L/g' \
  "$build/compile_commands.json" >"$commands/compile_commands.json"
dirs='src\|tools'
[ "$all" -eq 0 ] || dirs='src\|tools\|tests\|bench'
mapfile -t checked < <(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$commands/compile_commands.json" |
  grep "^$root/\($dirs\)/" | LC_ALL=C sort -u)
echo "lint: clang-tidy over ${#checked[@]} sources"

if [ ${#checked[@]} -gt 0 ]; then
  if ! printf '%s\n' "${checked[@]}" | xargs -P"$(nproc)" -n1 clang-tidy-16 -p "$commands" --quiet; then
    echo "lint: clang-tidy-16 found the faults above" >&2
    status=1
  fi
fi
exit $status
