#!/usr/bin/env bash
# Builds the Debian package of the agent into build/ (build/quorvex3-agent_*.deb)
# with the Debian tools, and checks it with lintian. The build runs on a copy
# of the tree in build/package/, so the source tree stays as it is.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
bash scripts/install-deps.sh

work=build/package
rm -rf "$work"
mkdir -p "$work/src"
# The files of the checkout (tracked, and new ones not ignored), as they are now.
git ls-files -z --cached --others --exclude-standard \
  | tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -xf - -C "$work/src"

args=""
if command -v ccache >/dev/null; then args="-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache"; fi
(cd "$work/src" && AGENT_CMAKE_ARGS="$args" DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" \
  dpkg-buildpackage -b -us -uc)

rm -f build/quorvex3-agent_*.deb
mv "$work"/quorvex3-agent_*.deb build/
deb=$(ls build/quorvex3-agent_*.deb)
echo "lintian:"
lintian --fail-on error "$deb"
echo "built $root/$deb"
