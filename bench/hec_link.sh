#!/usr/bin/env bash
# Upload throughput across a simulated link: two private network namespaces
# joined by a veth pair shaped to 100 Mbit/s each way (tc tbf), and 10 ms each
# way (20 ms round trip) added by a relay in front of the collector stand-in
# (bench/link_delay.py; this kernel has no netem). The stand-in runs in one
# namespace, the upload benchmark in the other; nothing touches the host's
# own network.
# Run as root: bench/hec_link.sh <build folder> [benchmark filter]
set -euo pipefail
build=${1:?build folder}
filter=${2:-BM_UploadQueueFile}
bench="$build/bench/bench_hec"
srv=tavro-hec-srv-$$ cli=tavro-hec-cli-$$
cleanup() {
  [ -n "${relay_pid:-}" ] && kill "$relay_pid" 2>/dev/null || true
  [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null || true
  ip netns del "$srv" 2>/dev/null || true
  ip netns del "$cli" 2>/dev/null || true
}
trap cleanup EXIT
ip netns add "$srv"
ip netns add "$cli"
ip link add veth-s$$ netns "$srv" type veth peer name veth-c$$ netns "$cli"
ip -n "$srv" addr add 10.231.0.1/30 dev veth-s$$
ip -n "$cli" addr add 10.231.0.2/30 dev veth-c$$
for ns in "$srv" "$cli"; do ip -n "$ns" link set lo up; done
ip -n "$srv" link set veth-s$$ up
ip -n "$cli" link set veth-c$$ up
ip netns exec "$srv" tc qdisc add dev veth-s$$ root tbf rate 100mbit burst 64kb latency 200ms
ip netns exec "$cli" tc qdisc add dev veth-c$$ root tbf rate 100mbit burst 64kb latency 200ms

fifo=$(mktemp -u /tmp/tavro-hec-link.XXXXXX)
mkfifo "$fifo"
ip netns exec "$srv" "$bench" --serve 127.0.0.1 8088 < "$fifo" &
server_pid=$!
ip netns exec "$srv" python3 "$(dirname "$0")/link_delay.py" 10.231.0.1 8089 127.0.0.1 8088 10 &
relay_pid=$!
exec 3> "$fifo"  # the server runs until this closes
rm -f "$fifo"
sleep 2
ip netns exec "$cli" ip -br addr show
TAVRO_HEC_ENDPOINT=https://10.231.0.1:8089/services/collector/event \
  ip netns exec "$cli" "$bench" --benchmark_filter="$filter" --benchmark_counters_tabular=true
exec 3>&-
wait "$server_pid" 2>/dev/null || true
