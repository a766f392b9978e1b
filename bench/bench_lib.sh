# Shared by the benchmark scripts that drive the real server (sourced).
# After sourcing: $state is a fresh directory that goes with the script,
# every pid added to `pids` is stopped on exit, and the helpers below.

state=$(mktemp -d "/tmp/${bench_state_prefix:-taldrin-bench}.XXXXXX")
chmod 755 "$state"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  # A script's own last step (stopping a database it started), if it has one.
  if declare -F bench_before_removal >/dev/null; then bench_before_removal; fi
  rm -rf "$state"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# A server's configuration in $state: the embedded database and the key
# there, both listeners on loopback, and the agent URL of the agent port.
write_server_config() {  # management_port agent_port
  cat > "$state/taldrin.toml" <<TOML
[database]
data_dir = "$state/data"
[secrets]
key_file = "$state/secret.key"
[server]
management_listen = "127.0.0.1:$1"
agent_listen = "127.0.0.1:$2"
agent_url = "http://127.0.0.1:$2"
TOML
}

wait_for() {  # url
  for _ in $(seq 1 600); do
    curl -fs -o /dev/null "$1" && return 0
    sleep 0.1
  done
  echo "no answer from $1" >&2
  exit 1
}
