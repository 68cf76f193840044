#!/bin/sh
# bench-net.sh [ZELK_EXECUTABLE]: the runtime's network figures beside real
# peers in the same run and the same namespaces, printed as a table of
# ratios (runtime / reference; for times lower is better, for rates higher).
#
#   UDP echo, 16 bytes: round trip p50 and the rate with 16 in flight,
#     against the udp-echo example (192.0.2.10:5000), a C echo and a Python
#     echo of the kernel (192.0.2.2:5001 and :5002), with the same client.
#   HTTP: wrk and ab with 1, 8 and 32 connections against the web example
#     behind its socat relay (192.0.2.2:8080) and against busybox httpd
#     behind the same kind of relay (192.0.2.2:8081), in BENCH_ROUNDS
#     rounds (default 5) that take turns run by run, reported as medians
#     (the ratio: the median of each round's ratio); and once against the
#     same page on the own address (192.0.2.10:80, bench/http_own.zs).
#   TCP bulk, each way, one segment per frame: bench/tcp_bulk.zs on the own
#     address (ports 6100, 6101) and the kernel's sink and source
#     (bench/net_peer.c, 192.0.2.2:6200, 6201), with the same client; the
#     kernel's TCP in both namespaces uses the congestion control
#     $BENCH_TCP_CC (default reno; bbr paces each segment by a timer).
#   Idle: processor share and wakeups (context switches) per second of the
#     runtime with the web example, and of busybox httpd, over 5 s.
#
# Runs as root; every process runs in two namespaces made here (veth pair,
# inner end eth0), removed at the end. The executable defaults to the
# normal build's (build it, and the examples, with scripts/build.sh normal).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
zelk=${1:-$root/build/normal/zelk}
tcp_cc=${BENCH_TCP_CC:-reno}
if [ "$(id -u)" -ne 0 ]; then
  echo "bench-net.sh: run as root (it creates network namespaces)" >&2
  exit 1
fi
zelk_as=$root/build/normal/tools/zelk-as
for tool in wrk ab busybox socat python3 cc "$zelk_as"; do
  command -v "$tool" >/dev/null || { echo "bench-net.sh: no $tool (scripts/install.sh installs it)" >&2; exit 1; }
done
examples=$root/build/normal/examples
[ -f "$examples/udp-echo/flash" ] && [ -f "$examples/web/flash" ] ||
  { echo "bench-net.sh: build the examples first (scripts/build.sh normal)" >&2; exit 1; }

ns="zelk-bench-$$"
peer="zelk-bench-peer-$$"
work=$(mktemp -d /tmp/zelk-bench.XXXXXX)
pids=""
cleanup() {
  for p in $pids; do kill -KILL "-$p" 2>/dev/null || kill -KILL "$p" 2>/dev/null || true; done
  ip netns del "$ns" 2>/dev/null || true
  ip netns del "$peer" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

. "$root/scripts/netns_pair.sh"
netns_pair "$ns" "$peer"
# The clients' kernel may take a port of its own TIME-WAIT connections for
# a new connect. wrk leaves one per request against a reply without a
# length (the web example's HTTP/1.0 reply ends at the close, and wrk opens
# a connection it closes at once after each): after a few seconds at 32
# connections 10 000 of them to the relay's port made every connect() scan
# the port range (1.8 ms each, 280 requests/s for a minute), and a later
# client of that port measured the scan. busybox's replies carry a length.
ip netns exec "$peer" sysctl -qw net.ipv4.tcp_tw_reuse=1
in_dev() { ip netns exec "$ns" "$@"; }
in_peer() { ip netns exec "$peer" "$@"; }
# A process of its own session (its children are stopped with it).
start_dev() { setsid ip netns exec "$ns" "$@" >/dev/null 2>&1 & pids="$pids $!"; last=$!; }

# The measuring client and the kernel's C echo.
cc -O2 -o "$work/netpeer" "$root/bench/net_peer.c"

# The runtime's host files, as the demo sets them up.
mkdir -p "$work/root/proc" "$work/root/usr/bin"
cp -R "$root/dist/virtual-board/." "$work/root/"
printf '\000\044\167\000\000\321' > "$work/root/proc/kzpid"
ln -s "$(command -v socat)" "$work/root/usr/bin/socat"
start_zelk() {
  rm -rf "$work/wd" && mkdir -p "$work/wd" && cp "$1" "$work/wd/flash"
  ZELK_ROOT="$work/root" ZELK_BOARD=virtual start_dev "$zelk" --working-dir "$work/wd"
  zelk_pid=$last
}
stop_last() { kill -KILL "-$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }
wait_udp() { for _ in $(seq 100); do in_peer "$work/netpeer" rtt "$1" "$2" 1 >/dev/null 2>&1 && return 0; sleep 0.1; done; return 1; }
wait_http() { for _ in $(seq 100); do in_peer curl -s -o /dev/null -m 1 "$1" && return 0; sleep 0.1; done; return 1; }

results=$work/results
: > "$results"
put() { echo "$1 $2" >> "$results"; }

# --- UDP echo
start_dev "$work/netpeer" echo 192.0.2.2 5001
start_dev python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("192.0.2.2", 5002))
while True:
    d, a = s.recvfrom(2048)
    s.sendto(d, a)'
start_zelk "$examples/udp-echo/flash"
wait_udp 192.0.2.10 5000 && wait_udp 192.0.2.2 5001 && wait_udp 192.0.2.2 5002 || { echo "bench-net.sh: an echo does not answer" >&2; exit 1; }
for target in zelk:192.0.2.10:5000 c:192.0.2.2:5001 python:192.0.2.2:5002; do
  name=${target%%:*}; addr=${target#*:}
  put "udp_rtt_us_$name" "$(in_peer "$work/netpeer" rtt "${addr%:*}" "${addr#*:}" 2000)"
  put "udp_rate_$name" "$(in_peer "$work/netpeer" rate "${addr%:*}" "${addr#*:}" 2 16)"
done
stop_last "$zelk_pid"

# --- HTTP: the web example and busybox httpd, each behind a socat relay
mkdir -p "$work/www"
start_zelk "$examples/web/flash"
wait_http http://192.0.2.2:8080/ || { echo "bench-net.sh: the web example does not answer" >&2; exit 1; }
in_peer curl -s -m 5 -o "$work/www/index.html" http://192.0.2.2:8080/
start_dev busybox httpd -f -p 127.0.0.1:8082 -h "$work/www"
start_dev socat tcp4-listen:8081,reuseaddr,fork tcp:localhost:8082
busybox_pid=$(pgrep -n -f "busybox httpd -f -p 127.0.0.1:8082" || true)
wait_http http://192.0.2.2:8081/ || { echo "bench-net.sh: busybox httpd does not answer" >&2; exit 1; }
# An application of bench/ with the files next to it: its flash image.
assemble() {
  mkdir -p "$work/app" && cp "$root/bench/$1" "$work/app/" &&
    "$zelk_as" "$work/app/$1" --flash "$work/app/${1%.zs}.flash" -o "$work/app/${1%.zs}.img" >/dev/null &&
    echo "$work/app/${1%.zs}.flash"
}
wrk_rate() { in_peer wrk -t1 -c"$2" -d2s "$1" 2>/dev/null | awk '/Requests\/sec/ {print $2}'; }
ab_count() { [ "$1" -eq 32 ] && echo 5000 || echo 1000; }
ab_rate() {
  out=$(in_peer ab -q -s 5 -c "$2" -n "$(ab_count "$2")" "$1" 2>&1 || true)
  done_n=$(echo "$out" | awk '/Complete requests/ {print $3}')
  rate=$(echo "$out" | awk '/Requests per second/ {print $4}')
  echo "${rate:-0} ${done_n:-0}"
}
# One tool at one connection count: SERVER URL TOOL C
http_run() {
  if [ "$3" = wrk ]; then
    put "wrk$4_$1" "$(wrk_rate "$2" "$4")"
  else
    set -- "$1" "$2" "$3" "$4" $(ab_rate "$2" "$4")
    put "ab$4_$1" "$5"
    put "ab$4_done_$1" "$6"
  fi
}
http_load() {
  for c in 1 8 32; do http_run "$1" "$2" wrk "$c"; http_run "$1" "$2" ab "$c"; done
}
# The relayed runs take turns run by run, and which server goes first
# changes each round, so that a change of the machine's load falls on both.
rounds=${BENCH_ROUNDS:-5}
for round in $(seq "$rounds"); do
  for c in 1 8 32; do
    for tool in wrk ab; do
      if [ $((round % 2)) -eq 1 ]; then
        http_run zelk http://192.0.2.2:8080/ "$tool" "$c"; http_run busybox http://192.0.2.2:8081/ "$tool" "$c"
      else
        http_run busybox http://192.0.2.2:8081/ "$tool" "$c"; http_run zelk http://192.0.2.2:8080/ "$tool" "$c"
      fi
    done
  done
done

# --- Idle: processor share (%) and wakeups per second over 5 s
# The processor time is the threads' own count in nanoseconds (schedstat),
# not the 10 ms ticks of /proc/PID/stat, which would give 0.2 % steps.
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{n += $1} END {printf "%.0f\n", n}'; }
switches() { cat /proc/"$1"/task/*/status | awk '/ctxt_switches/ {n += $2} END {print n}'; }
idle() {
  c0=$(cpu_ns "$1"); w0=$(switches "$1")
  sleep 5
  c1=$(cpu_ns "$1"); w1=$(switches "$1")
  echo "$c0 $c1 $(( w1 - w0 ))" | awk '{printf "%.3f %.0f\n", ($2 - $1) / 1e7 / 5, $3 / 5}'
}
sleep 1
zelk_main=$(pgrep -n -x zelk -s "$zelk_pid" 2>/dev/null || pgrep -n -f "$zelk --working-dir $work/wd")
set -- $(idle "$zelk_main")
put idle_cpu_zelk "$1"; put idle_wakeups_zelk "$2"
if [ -n "$busybox_pid" ]; then
  set -- $(idle "$busybox_pid")
  put idle_cpu_busybox "$1"; put idle_wakeups_busybox "$2"
fi

stop_last "$zelk_pid"

# --- HTTP on the own address: the page the relay served, as a file
mkdir -p "$work/app" && cp "$work/www/index.html" "$work/app/"
own=$(assemble http_own.zs) || { echo "bench-net.sh: bench/http_own.zs does not assemble" >&2; exit 1; }
start_zelk "$own"
wait_http http://192.0.2.10/ || { echo "bench-net.sh: the own-address server does not answer" >&2; exit 1; }
http_load own http://192.0.2.10/
stop_last "$zelk_pid"

# --- TCP bulk, one segment per frame each way (no GSO), median of three
ip -n "$peer" link set dev peer0 gso_max_segs 1
ip -n "$ns" link set dev eth0 gso_max_segs 1
# The kernel's senders in both namespaces use one congestion control, not
# the host's default: bbr paces every segment by a timer, which with one
# segment per frame holds the kernel's own flows near 60 MiB/s on this pair.
for space in "$ns" "$peer"; do
  ip netns exec "$space" sysctl -q net.ipv4.tcp_congestion_control="$tcp_cc" ||
    { echo "bench-net.sh: no congestion control '$tcp_cc' in the namespaces" >&2; exit 1; }
done
bulk=$(assemble tcp_bulk.zs) || { echo "bench-net.sh: bench/tcp_bulk.zs does not assemble" >&2; exit 1; }
start_dev "$work/netpeer" sink 192.0.2.2 6200
start_dev "$work/netpeer" source 192.0.2.2 6201
start_zelk "$bulk"
for _ in $(seq 100); do in_peer "$work/netpeer" receive 192.0.2.10 6101 1 >/dev/null 2>&1 && break; sleep 0.1; done
# The median MiB/s of three transfers of 32 MiB: bulk MODE IP PORT
bulk() {
  for _ in 1 2 3; do in_peer "$work/netpeer" "$1" "$2" "$3" 32 2>/dev/null || echo 0; done | sort -n | sed -n 2p
}
put bulk_in_zelk "$(bulk send 192.0.2.10 6100)"
put bulk_out_zelk "$(bulk receive 192.0.2.10 6101)"
put bulk_in_kernel "$(bulk send 192.0.2.2 6200)"
put bulk_out_kernel "$(bulk receive 192.0.2.2 6201)"

python3 - "$results" "$rounds" "$tcp_cc" <<'EOF'
import statistics, sys
samples = {}
for line in open(sys.argv[1]):
    k, *v = line.split()
    samples.setdefault(k, []).append(float(v[0]) if v and v[0] not in ("", "-") else float("nan"))
r = {k: statistics.median(v) for k, v in samples.items()}
def ratios(a, b):
    # Each round's ratio: the two runs of a round were made one after the other.
    return [x / y for x, y in zip(samples.get(a, []), samples.get(b, [])) if y] or [float("nan")]
rows = [
    ("UDP echo round trip p50, 16 B (us)", "udp_rtt_us_zelk", "udp_rtt_us_c", "udp_rtt_us_python"),
    ("UDP echo rate, 16 in flight (/s)", "udp_rate_zelk", "udp_rate_c", "udp_rate_python"),
] + [
    ("HTTP %s -c%d, %s (req/s)" % (tool, c, path), "%s%d_%s" % (tool, c, name), "%s%d_busybox" % (tool, c), None)
    for name, path in (("zelk", "relayed"), ("own", "own address"))
    for tool in ("wrk", "ab") for c in (1, 8, 32)
] + [
    ("TCP bulk into the device (MiB/s)", "bulk_in_zelk", "bulk_in_kernel", None),
    ("TCP bulk out of the device (MiB/s)", "bulk_out_zelk", "bulk_out_kernel", None),
] + [
    ("idle CPU (%)", "idle_cpu_zelk", "idle_cpu_busybox", None),
    ("idle wakeups (/s)", "idle_wakeups_zelk", "idle_wakeups_busybox", None),
]
print("| measurement | Zelk | reference | Zelk / reference | lowest-highest | second reference | Zelk / second |")
print("|---|---|---|---|---|---|---|")
nan = float("nan")
for name, z, ref, ref2 in rows:
    rounds = ratios(z, ref)
    paired = len(samples.get(z, [])) > 1 and len(samples.get(z, [])) == len(samples.get(ref, []))
    ratio = statistics.median(rounds) if paired else (r[z] / r[ref] if r.get(ref) and z in r else nan)
    cells = [name, "%.4g" % r.get(z, nan), "%.4g" % r.get(ref, nan), "%.3g" % ratio,
             "%.3g-%.3g" % (min(rounds), max(rounds)) if paired else ""]
    cells += ["%.4g" % r[ref2], "%.3g" % (r[z] / r[ref2] if r.get(ref2) else nan)] if ref2 else ["", ""]
    print("| " + " | ".join(cells) + " |")
print("references: kernel C echo / Python echo; busybox httpd behind the same socat relay; the kernel's TCP sink and source (congestion control %s)" % sys.argv[3])
print("relayed HTTP and busybox: medians of %s rounds; their ratio is the median of the rounds' ratios" % sys.argv[2])
for c in (1, 8, 32):
    least = lambda name: min(samples.get("ab%d_done_%s" % (c, name), [0]))
    print("ab -c%d completed of %d (the fewest of any round): Zelk relayed %d, own address %d, busybox %d" % (
        c, 5000 if c == 32 else 1000, least("zelk"), least("own"), least("busybox")))
EOF
