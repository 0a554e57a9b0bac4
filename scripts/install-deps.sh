#!/usr/bin/env bash
# Installs every Debian package the agent needs to build, test and run locally.
# Idempotent and quick when everything is present; apt-get update runs only when
# something is missing.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake git pkg-config ca-certificates
  # HTTP/2 for the gRPC client, gRPC for the test servers, Protocol Buffers
  libgrpc++-dev protobuf-compiler-grpc libnghttp2-dev libprotobuf-dev protobuf-compiler
  # name service: client library, server for tests and local runs
  libzookeeper-mt-dev zookeeper default-jre-headless
  # HTTP server (libmicrohttpd), tests' HTTP client (cpp-httplib), HTTP client, JSON, regular expressions, digests, hashes, formatting
  libmicrohttpd-dev libcpp-httplib-dev libcurl4-openssl-dev nlohmann-json3-dev libre2-dev libssl-dev
  zlib1g-dev libfmt-dev
  # profiling routes
  libgoogle-perftools-dev
  # for the static agent binary (AGENT_STATIC): the shared libunwind beside the
  # archives, GnuTLS's declarations for the stand-ins of its TLS calls
  libunwind-dev libgnutls28-dev
  # tests and benchmarks; promtool checks the exposition format
  libgtest-dev libgmock-dev libbenchmark-dev prometheus
  # the peers that bench/overhead runs beside the agent (the daemons and their
  # plugins only; their services never start, see below)
  collectd-core prometheus-node-exporter
  # process inspection used by collectors and tests
  procps iproute2 curl
  # the Debian package (scripts/package.sh)
  debhelper lintian
  # coverage-guided fuzzing (scripts/fuzz.sh): clang with libFuzzer and the sanitizers
  clang-16 libclang-rt-16-dev
  # formatting and static analysis (scripts/lint.sh)
  clang-format-16 clang-tidy-16
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

# Packaged services (Prometheus, ZooKeeper, collectd, node_exporter) must not
# start on install: the tests and benchmarks start their own instances on
# loopback. policy-rc.d answers "not allowed".
# (AGENT_POLICY_RC_D points elsewhere only in the test of this script.)
policy=${AGENT_POLICY_RC_D:-/usr/sbin/policy-rc.d}
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
  $sudo chmod 755 "$policy"
  own_policy=1
fi
# An if, not "[ ] &&": under set -e the test's failure would become the script's status.
cleanup() { if [ "$own_policy" -eq 1 ]; then $sudo rm -f "$policy"; fi; }
trap cleanup EXIT

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
