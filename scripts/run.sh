#!/usr/bin/env bash
# Builds the agent and runs it in the foreground with a local configuration in a
# temporary directory. Ctrl-C stops it; the directory is removed afterwards.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh >/dev/null

work=$(mktemp -d /tmp/agent-run.XXXXXX)
trap 'rm -rf "$work"' EXIT
port=${AGENT_HTTP_PORT:-1988}

cat >"$work/cfg.json" <<JSON
{
  "ip": "127.0.0.1",
  "zk": "127.0.0.1:2181",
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
             "datadir": "$work/data/resend", "datadirgray": "$work/data/resend_gray"}
}
JSON

echo "configuration: $work/cfg.json"
echo "file log:      $work/log/ (fatal.log marks each start)"
echo "stop with Ctrl-C"
./build/agent -c "$work/cfg.json"
