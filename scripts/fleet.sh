#!/bin/sh
# fleet.sh N [--image FLASH] [-- COMMAND...]: starts N virtual devices on one
# Ethernet segment. Each runs in a network namespace of its own, its eth0 one
# end of a veth pair whose other end is a port of the bridge br0 in the
# segment's namespace, with its own MAC (02:5a:00:00:HH:LL, HHLL = its number)
# and its own working directory, host root and serial number. In the segment's
# namespace br0 is 192.0.2.1/24: the station a development environment runs
# on.
#
# With a COMMAND, it runs in the segment's namespace once every device's
# virtual board answers (FLEET_DIR names the fleet's folder), and the fleet is
# taken down when it ends, with its status; without one, the fleet runs until
# Ctrl-C. Either way everything set up is removed at the end: runtimes,
# namespaces and folder.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
usage() {
  echo "usage: fleet.sh N [--image FLASH] [-- COMMAND...]   (1 <= N <= 250)" >&2
  exit 2
}
[ $# -ge 1 ] || usage
count=$1
shift
case $count in '' | *[!0-9]*) usage ;; esac
[ "$count" -ge 1 ] && [ "$count" -le 250 ] || usage
image=""
while [ $# -gt 0 ]; do
  case $1 in
    --image) [ $# -ge 2 ] || usage; image=$(realpath "$2"); shift 2 ;;
    --) shift; break ;;
    *) usage ;;
  esac
done
if [ "$(id -u)" -ne 0 ]; then
  echo "fleet.sh: run as root (it creates network namespaces)" >&2
  exit 1
fi
zelk=${ZELK_BIN:-$root/build/normal/zelk}
if [ ! -x "$zelk" ]; then
  "$root/scripts/install.sh"
  "$root/scripts/build.sh" normal
fi

log() { echo "fleet: $*" >&2; }

seg="zelk-fleet-$$"
work=$(mktemp -d /tmp/zelk-fleet.XXXXXX)
pids=""

cleanup() {
  trap - EXIT INT TERM
  for pid in $pids; do kill -TERM "-$pid" 2>/dev/null || true; done
  for pid in $pids; do wait "$pid" 2>/dev/null || true; done
  i=1
  while [ "$i" -le "$count" ]; do
    ip netns del "$seg-$i" 2>/dev/null || true
    i=$((i + 1))
  done
  ip netns del "$seg" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ip netns add "$seg"
ip -n "$seg" link set lo up
ip -n "$seg" link add br0 type bridge
ip -n "$seg" addr add 192.0.2.1/24 brd + dev br0
ip -n "$seg" link set br0 up

start_device() {
  n=$1
  ns="$seg-$n"
  dir="$work/dev$n"
  hex=$(printf '%04x' "$n")
  mac="02:5a:00:00:$(echo "$hex" | cut -c1-2):$(echo "$hex" | cut -c3-4)"
  ip netns add "$ns"
  ip -n "$seg" link add "d$n" type veth peer name eth0 netns "$ns"
  ip -n "$seg" link set "d$n" master br0 up
  ip -n "$ns" link set lo up
  ip -n "$ns" link set eth0 address "$mac" up
  mkdir -p "$dir/wd" "$dir/root/proc"
  cp -R "$root/dist/virtual-board/." "$dir/root/"
  # Serial number 00247700HHLL.
  printf "\\000\\044\\167\\000\\$(printf '%03o' $((n / 256)))\\$(printf '%03o' $((n % 256)))" >"$dir/root/proc/kzpid"
  [ -z "$image" ] || cp "$image" "$dir/wd/flash"
  ZELK_ROOT="$dir/root" ZELK_LOG_STDERR=1 ZELK_BOARD=virtual \
    setsid ip netns exec "$ns" "$zelk" --working-dir "$dir/wd" 2>"$dir/log" &
  pids="$pids $!"
}

i=1
while [ "$i" -le "$count" ]; do
  start_device "$i"
  i=$((i + 1))
done
# Each device is up once its virtual board answers (at most 20 s each), so
# that a COMMAND finds every device running its application.
zelkctl=$root/build/normal/tools/zelkctl
i=1
[ -x "$zelkctl" ] || i=$((count + 1))
while [ "$i" -le "$count" ]; do
  tries=0
  until "$zelkctl" -C "$work/dev$i/wd" board identity >/dev/null 2>&1 || [ "$tries" -ge 200 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  i=$((i + 1))
done
log "$count devices on br0 in namespace $seg (192.0.2.1); folders under $work"
if [ $# -gt 0 ]; then
  status=0
  FLEET_DIR="$work" ip netns exec "$seg" "$@" || status=$?
  exit "$status"
fi
log "zelkctl from the segment: ip netns exec $seg $root/build/normal/tools/zelkctl discover; Ctrl-C stops"
while :; do sleep 3600; done
