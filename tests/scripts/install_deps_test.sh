#!/usr/bin/env bash
# scripts/install-deps.sh with stub apt-get, dpkg-query and sudo on PATH and a
# temporary policy-rc.d path: nothing is installed. Its status is the install's
# status, whether or not a policy-rc.d existed before, and it leaves the
# policy-rc.d as it found it.
set -uo pipefail
script="$1/scripts/install-deps.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
# Every package counts as missing.
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
# apt-get records whether the policy-rc.d was in place during the install and
# fails the install when asked to.
cat >"$work/bin/apt-get" <<'STUB'
#!/bin/sh
[ "$1" = install ] || exit 0
if [ -x "$AGENT_POLICY_RC_D" ]; then "$AGENT_POLICY_RC_D"; echo "policy $?" >>"$STUB_LOG"; else echo "no policy" >>"$STUB_LOG"; fi
exit "${STUB_INSTALL_STATUS:-0}"
STUB
chmod +x "$work/bin/"*

passed=0 failed=0
check() {  # name, condition...
  local name=$1; shift
  if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "FAILED: $name"; fi
}

# name | policy-rc.d before ("" for none) | install status | expected status
while IFS='|' read -r name before install want; do
  policy="$work/policy-rc.d"
  rm -f "$policy" "$work/log"
  if [ -n "$before" ]; then printf '%s\n' "$before" >"$policy"; chmod 755 "$policy"; fi
  PATH="$work/bin:$PATH" AGENT_POLICY_RC_D="$policy" STUB_LOG="$work/log" STUB_INSTALL_STATUS="$install" \
    bash "$script" >/dev/null 2>&1
  status=$?
  check "$name: status $status, want $want" [ "$status" -eq "$want" ]
  if [ -n "$before" ]; then
    check "$name: the policy-rc.d found is kept" [ "$(cat "$policy" 2>/dev/null)" = "$before" ]
  else
    check "$name: the policy-rc.d made for the install is removed" [ ! -e "$policy" ]
    check "$name: services were not allowed to start during the install" [ "$(cat "$work/log")" = "policy 101" ]
  fi
done <<'CASES'
no policy-rc.d before||0|0
policy-rc.d before|#!/bin/sh|0|0
no policy-rc.d, install fails||100|100
policy-rc.d before, install fails|#!/bin/sh|100|100
CASES

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
