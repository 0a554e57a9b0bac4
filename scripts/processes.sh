# Helpers for scripts that start processes in the background on 127.0.0.1 and
# stop them by process id (sourced by scripts/run.sh and bench/overhead).

# Stops one started process by its id: SIGTERM, SIGKILL after 10 seconds.
stop() {
  kill -TERM "$1" 2>/dev/null || return 0
  for _ in $(seq 100); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
free_port() {
  local port=$1
  while listening "$port"; do port=$((port + 1)); done
  echo "$port"
}

# Waits up to 30 seconds for `check` while the process `pid` runs; else shows `log` and fails.
wait_for() {
  local what=$1 pid=$2 log=$3
  shift 3
  for _ in $(seq 300); do
    "$@" && return 0
    if ! kill -0 "$pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "$what did not start; its output ($log):" >&2
  tail -n 20 "$log" >&2
  exit 1
}

# Starts ZooKeeper on 127.0.0.1 at the first free port from 2181, with its
# configuration, data and log under `dir`, and waits until it listens. Sets
# `zookeeper_pid` (before the wait, so that a caller's clean-up can stop it)
# and `zk_port`. The jar's manifest brings its dependency jars; slf4j-simple
# makes it log.
start_zookeeper() {
  local dir=$1
  zk_port=$(free_port 2181)
  mkdir -p "$dir/data"
  cat >"$dir/zoo.cfg" <<CFG
tickTime=2000
dataDir=$dir/data
clientPort=$zk_port
clientPortAddress=127.0.0.1
admin.enableServer=false
CFG
  java -Xmx256m -cp /usr/share/java/zookeeper.jar:/usr/share/java/slf4j-simple.jar \
    org.apache.zookeeper.server.ZooKeeperServerMain "$dir/zoo.cfg" >"$dir/zookeeper.log" 2>&1 &
  zookeeper_pid=$!
  wait_for ZooKeeper "$zookeeper_pid" "$dir/zookeeper.log" listening "$zk_port"
}
