#!/bin/sh
# Prints the value of Static-Built-Using for the agent built in the CMake build
# directory $1: the source packages, at their installed versions, whose code the
# binary carries, so that a security update of one of them is seen to need a
# rebuild of this package. They are the owners of
# - the static archives that the build linked (AGENT_ARCHIVE_* in the CMake
#   cache, found by cmake/StaticAgent.cmake from its list of names),
# - the C++ runtime's archives (-static-libstdc++ -static-libgcc),
# - the library code compiled into the binary: {fmt}'s compiled part
#   (src/common/fmt_library.cc) and the header-only JSON library.
set -eu
cache="$1/CMakeCache.txt"
archives=$(sed -n 's/^AGENT_ARCHIVE_[^:]*:FILEPATH=//p' "$cache")
[ -n "$archives" ] || { echo "$cache: no static archives (AGENT_STATIC off?)" >&2; exit 1; }
cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:FILEPATH=//p' "$cache")
files="$archives
$("$cxx" -print-file-name=libstdc++.a)
$("$cxx" -print-file-name=libgcc.a)
/usr/include/fmt/format-inl.h
/usr/include/nlohmann/json.hpp"

# dpkg -S prints "package[:arch][, package...]: path" and fails for a file no
# package owns, which fails the build.
owners=$(echo "$files" | xargs dpkg -S)
packages=$(echo "$owners" | sed 's/: .*//; s/, /\n/g' | sort -u)
# shellcheck disable=SC2086  # one argument per package
dpkg-query -W -f='${source:Package} (= ${source:Version})\n' $packages | sort -u | paste -sd, - | sed 's/,/, /g'
