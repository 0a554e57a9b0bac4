#!/usr/bin/env bash
# Builds the agent and runs it in the foreground with a local configuration in a
# temporary directory, beside a local ZooKeeper and the test server (which
# stands in for the transfer and heartbeat servers and records what it
# receives), all on 127.0.0.1. Ctrl-C stops everything the script started; the
# directory is removed afterwards.
#
#   scripts/run.sh [--tls]
#
# --tls: the test server speaks mutual TLS only, with a throw-away certificate
# authority and certificates (build/tools/test_certs) in the temporary
# directory, and the agent's configuration turns TLS on with them.
set -euo pipefail
cd "$(dirname "$0")/.."
tls=0
for arg in "$@"; do
  case "$arg" in
    --tls) tls=1 ;;
    *) echo "usage: scripts/run.sh [--tls]" >&2; exit 2 ;;
  esac
done
source scripts/processes.sh
bash scripts/build.sh >/dev/null

work=$(mktemp -d /tmp/agent-run.XXXXXX)
pids=()  # started in the background after ZooKeeper, oldest first

zookeeper_pid=""
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do stop "${pids[i]}"; done
  if [ -n "$zookeeper_pid" ]; then stop "$zookeeper_pid"; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

port=${AGENT_HTTP_PORT:-$(free_port 1988)}
start_zookeeper "$work/zookeeper"

tls_server=() tls_enabled=false tls_ca="" tls_cert="" tls_key=""
if [ "$tls" -eq 1 ]; then
  ./build/tools/test_certs "$work/tls"
  tls_server=(--tls-cert "$work/tls/server.pem" --tls-key "$work/tls/server.key" --tls-client-ca "$work/tls/ca.pem")
  # No server_name: the server's certificate names 127.0.0.1, the address the agent dials.
  tls_enabled=true tls_ca="$work/tls/ca.pem" tls_cert="$work/tls/client.pem" tls_key="$work/tls/client.key"
fi

# The test server, registered where the agent's configuration looks for its servers.
./build/tools/test_server --zk "127.0.0.1:$zk_port" \
  --register /quorvex3/transfer --register /quorvex3/heartbeat \
  --record "$work/received.jsonl" --control "$work/control.json" \
  --monitor-port "$port" "${tls_server[@]}" >"$work/test_server.out" 2>"$work/test_server.err" &
pids+=($!)
registered() { [ "$(grep -c '^registered ' "$work/test_server.out")" -ge 2 ]; }
wait_for "The test server" "${pids[-1]}" "$work/test_server.err" registered
server=$(sed -n 's/^listening //p' "$work/test_server.out")

cat >"$work/cfg.json" <<JSON
{
  "ip": "127.0.0.1",
  "zk": "127.0.0.1:$zk_port",
  "plugin": {"dir": "$work/plugin", "wget": ""},
  "heartbeat": {"addr": "", "ns": "/quorvex3/heartbeat", "enabled": true, "interval": 60, "timeout": 5, "alive_interval": 60},
  "transfer": {"addr": "", "ns": "/quorvex3/transfer", "gray": "", "enabled": true, "interval": 60, "timeout": 5},
  "interval": {"cpu": 10, "net": 10, "mem": 10, "load": 10, "diskio": 10, "agent": 60},
  "log": {"logdir": "$work/log", "logprefix": "talvern_", "logsuffix": ".log", "logsize": 50,
          "logtotalsize": 500, "loglevel": "DEBUG", "logretention": 86400},
  "limit": {"cpu_disable": true, "memory_disable": true, "cpu": 20, "memory": 200},
  "collector": {"ifaceprefix": ["eth", "ens", "lo"], "diskstats": {"deviceName": {"whitelist": [], "blacklist": []}},
                "filesys": {"fileSystem": {"whitelist": [], "blacklist": ["tmpfs"]},
                            "mountDevice": {"whitelist": [], "blacklist": []},
                            "mountPoint": {"whitelist": [], "blacklist": []}}},
  "http": {"enabled": true, "listen_port": $port},
  "package": {"size": 100, "frequency": 10, "queuelen": 10000},
  "resend": {"enabled": true, "splittime": 300, "retentiontime": 86400,
             "datadir": "$work/data/resend", "datadirgray": "$work/data/resend_gray"},
  "tls": {"enabled": $tls_enabled, "ca_file": "$tls_ca", "cert_file": "$tls_cert", "key_file": "$tls_key", "server_name": ""}
}
JSON

echo "configuration:   $work/cfg.json"
echo "file log:        $work/log/ (fatal.log marks each start)"
echo "HTTP interface:  http://127.0.0.1:$port/api (routes), /api/stats, /api/metrics, /api/config"
echo "received values: $work/received.jsonl (one JSON line per request; summaries in $work/test_server.out)"
echo "test server:     $server, registered in ZooKeeper 127.0.0.1:$zk_port; change its answers with $work/control.json"
if [ "$tls" -eq 1 ]; then
  echo "TLS:             on, mutual; CA, server and client certificates in $work/tls/"
fi
echo "stop with Ctrl-C"
./build/agent -c "$work/cfg.json"
