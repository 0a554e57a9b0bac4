#!/usr/bin/env bash
# scripts/check-includes.sh over a small tree of two modules: `low` and `high`,
# where high may include low. The tree starts clean (status 0, no output); each
# case then breaks it one way and expects exactly the offence named, by
# file:line for an include.
set -uo pipefail
checker="$1/scripts/check-includes.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make_tree() {
  rm -rf "$work/tree"
  mkdir -p "$work/tree/docs" "$work/tree/src/low" "$work/tree/src/high"
  cd "$work/tree" || exit 1
  cat >docs/ARCHITECTURE.md <<'EOF'
# Plan

A row outside the markers is not part of the table:
| `low` | `agent_low` | `high` |

<!-- module-directions:begin -->
| module | target | may include |
|---|---|---|
| `low` | `agent_low` | nothing |
| `high` | `agent_high` | `low` |
<!-- module-directions:end -->
EOF
  printf '#pragma once\n#include <string>\n' >src/low/low.h
  printf '#include "low/low.h"\n' >src/low/low.cc
  # high's header includes low (PUBLIC), its source only its own header.
  printf '#pragma once\n#include "low/low.h"\n' >src/high/high.h
  printf '#include "high/high.h"\n#include "build_info.h"\n' >src/high/high.cc
  printf 'agent_module(agent_low low.cc)\n' >src/low/CMakeLists.txt
  printf 'agent_module(agent_high\n  high.cc\n)\n# links\ntarget_link_libraries(agent_high PUBLIC agent_low)\n' \
    >src/high/CMakeLists.txt
}

passed=0 failed=0
expect() {  # name, wanted status, wanted output
  local output status
  output=$(bash "$checker" "$work/tree" 2>&1)
  status=$?
  if [ "$status" -eq "$2" ] && [ "$output" = "$3" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAILED: %s\n  status %s, want %s\n  output:\n%s\n  want:\n%s\n' "$1" "$status" "$2" "$output" "$3"
  fi
}

make_tree
expect "allowed includes and exact links pass" 0 ""

make_tree
printf '#include "low/low.h"\n\n#include "high/high.h"\n' >src/low/low.cc
expect "an include against the directions is named by file:line" 1 \
  'src/low/CMakeLists.txt: agent_low does not link agent_high, should link it PRIVATE (src/low/low.cc includes high)
src/low/low.cc:3: #include "high/high.h": low may not include high'

make_tree
printf 'target_link_libraries(agent_low PRIVATE agent_high)\n' >>src/low/CMakeLists.txt
expect "a link to a module that is never included" 1 \
  'src/low/CMakeLists.txt: agent_low links agent_high PRIVATE, but includes nothing of high'

make_tree
sed -i 's/PUBLIC agent_low/PRIVATE agent_low/' src/high/CMakeLists.txt
expect "a module that a header includes is linked PUBLIC" 1 \
  'src/high/CMakeLists.txt: agent_high links agent_low PRIVATE, should link it PUBLIC (src/high/high.h includes low)'

make_tree
mkdir src/extra && printf '#pragma once\n' >src/extra/extra.h
expect "a file outside every declared module" 1 'src/extra/extra.h: belongs to no declared module'

make_tree
sed -i 's/| `agent_high` | `low` |/| `agent_high` | `low`, `lowest` |/' docs/ARCHITECTURE.md
expect "the table names only declared modules" 1 \
  'docs/ARCHITECTURE.md: high may include `lowest`, which is no declared module'

make_tree
sed -i '/module-directions/d' docs/ARCHITECTURE.md
expect "a plan without the table fails" 1 'docs/ARCHITECTURE.md: no module-directions table'

echo "check-includes: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
