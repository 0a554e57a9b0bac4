#!/usr/bin/env bash
# Checks the module directions that docs/ARCHITECTURE.md declares in its table
# (the rows between the "module-directions" markers):
# - every quoted #include in src/ names a file of its own module or of a module
#   that the table lets its module include;
# - every file in src/ belongs to a declared module;
# - each module's target (src/<module>/CMakeLists.txt) links exactly the modules
#   that its files include: PUBLIC those that its headers include, PRIVATE those
#   that only its sources include.
# Prints one line per offence (file:line for an include) and exits 1 if any.
# Usage: check-includes.sh [source root]   (default: the checkout holding this script)
# Plain bash and POSIX awk: runs on a minimal Debian.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"
if [ ! -f docs/ARCHITECTURE.md ] || [ ! -d src ]; then
  echo "check-includes: no docs/ARCHITECTURE.md or src/ under $root" >&2
  exit 2
fi
mapfile -t cmakes < <(find src -name CMakeLists.txt | LC_ALL=C sort)
mapfile -t sources < <(find src -type f \( -name '*.h' -o -name '*.cc' \) | LC_ALL=C sort)

program=$(cat <<'AWK'
function report(text) { print text; offences++ }
# The `quoted` names of a table cell, as a list separated by single spaces.
function ticked(cell,   out) {
  out = ""
  while (match(cell, /`[^`]*`/)) {
    out = out (out == "" ? "" : " ") substr(cell, RSTART + 1, RLENGTH - 2)
    cell = substr(cell, RSTART + RLENGTH)
  }
  return out
}
# The declared module that holds a path relative to src/ ("" for none): the
# longest module name that is a leading directory of the path.
function moduleof(path,   m, best) {
  best = ""
  for (m in modules)
    if (index(path, m "/") == 1 && length(m) > length(best)) best = m
  return best
}

FNR == 1 {
  # The plan comes first: its table is complete when the next file starts.
  if (kind == "doc" && !declared) { report("docs/ARCHITECTURE.md: no module-directions table"); tableless = 1; exit }
  kind = FILENAME ~ /\.md$/ ? "doc" : FILENAME ~ /CMakeLists\.txt$/ ? "cmake" : "source"
  if (kind == "source") {
    own = moduleof(substr(FILENAME, 5))
    filemodule[FILENAME] = own
    if (own == "") report(FILENAME ": belongs to no declared module")
  }
}

# Table rows: | `module` | `target` | `allowed`, `allowed`, ... |
kind == "doc" && /<!-- module-directions:begin -->/ { intable = 1; next }
kind == "doc" && /<!-- module-directions:end -->/ { intable = 0; next }
kind == "doc" && intable && /^\|[ \t]*`/ {
  split($0, cell, "|")
  m = ticked(cell[2]); t = ticked(cell[3])
  modules[m] = 1; declared++; target[m] = t; moduleoftarget[t] = m
  n = split(ticked(cell[4]), names, " ")
  for (i = 1; i <= n; i++) { allowed[m, names[i]] = 1; mentioned[m, names[i]] = 1 }
  next
}

kind == "cmake" { line = $0; sub(/#.*/, "", line); cmaketext[FILENAME] = cmaketext[FILENAME] " " line; next }

kind == "source" && own != "" && /^[ \t]*#[ \t]*include[ \t]*"/ {
  included = $0
  sub(/^[^"]*"/, "", included); sub(/".*/, "", included)
  to = moduleof(included)
  # Headers of no module (build_info.h from the build tree) are outside the plan.
  if (to == "" || to == own) next
  if (!((own, to) in allowed))
    report(FILENAME ":" FNR ": #include \"" included "\": " own " may not include " to)
  uses[FILENAME] = uses[FILENAME] " " to
}

END {
  if (tableless) exit 1
  for (key in mentioned) {
    split(key, pair, SUBSEP)
    if (!(pair[2] in modules)) report("docs/ARCHITECTURE.md: " pair[1] " may include `" pair[2] "`, which is no declared module")
  }
  for (file in cmaketext) {
    m = substr(file, 5); sub(/\/CMakeLists\.txt$/, "", m)
    if (!(m in modules)) continue
    cmakeseen[m] = 1
    text = cmaketext[file]
    gsub(/\(/, " ( ", text); gsub(/\)/, " ) ", text)
    n = split(text, tok, /[ \t]+/)
    defined = 0
    for (i = 1; i + 2 <= n; i++) {
      if (tok[i + 1] != "(" || tok[i + 2] != target[m]) continue
      if (tok[i] == "agent_module") {
        defined = 1
        for (j = i + 3; j <= n && tok[j] != ")"; j++) built["src/" m "/" tok[j]] = 1
      } else if (tok[i] == "target_link_libraries") {
        scope = ""
        for (j = i + 3; j <= n && tok[j] != ")"; j++) {
          if (tok[j] ~ /^(PUBLIC|PRIVATE|INTERFACE)$/) scope = tok[j]
          else if (tok[j] in moduleoftarget) linked[m, moduleoftarget[tok[j]]] = scope
        }
      }
    }
    if (!defined) report(file ": no agent_module(" target[m] " ...)")
  }
  for (file in filemodule) {
    m = filemodule[file]
    if (m == "") continue
    hasfiles[m] = 1
    isheader = file ~ /\.h$/
    if (!isheader && !(file in built)) continue
    n = split(uses[file], names, " ")
    for (i = 1; i <= n; i++) {
      if (isheader) { wanted[m, names[i]] = "PUBLIC"; why[m, names[i]] = file }
      else if (wanted[m, names[i]] == "") { wanted[m, names[i]] = "PRIVATE"; why[m, names[i]] = file }
    }
  }
  for (m in hasfiles) {
    if (!(m in cmakeseen)) { report("src/" m ": no CMakeLists.txt defining " target[m]); continue }
    for (to in modules) {
      want = wanted[m, to]; have = linked[m, to]
      if (want == have) continue
      where = "src/" m "/CMakeLists.txt: " target[m] " "
      if (want == "") report(where "links " target[to] " " have ", but includes nothing of " to)
      else if (have == "") report(where "does not link " target[to] ", should link it " want " (" why[m, to] " includes " to ")")
      else report(where "links " target[to] " " have ", should link it " want " (" why[m, to] " includes " to ")")
    }
  }
  exit (offences > 0 ? 1 : 0)
}
AWK
)
# Sorted, so that a run reports the same offences in the same order.
awk "$program" docs/ARCHITECTURE.md "${cmakes[@]}" "${sources[@]}" | LC_ALL=C sort
