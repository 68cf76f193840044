#!/bin/sh
# bench-fleet.sh [N...]: discovery and upload of one project to a fleet of N
# devices (default: 1 50 200), against the same for one device, as ratios.
#
# Each fleet is started with scripts/fleet.sh running the fleet example
# (every device at an address of its own, from its MAC). In the segment's
# namespace, three times each: `zelkctl discover --json` (the broadcast and
# a version request to each device), then `zelkctl upload --all` of the
# example under a new project name (1.2 KiB), and of the same with four
# ROM files of 64000 bytes (251 KiB), taking turns between two names so that every upload
# brings a new project; after each upload a discovery checks that every
# device runs it. Printed: the median of the three, the ratio to one
# device, and the time per device. Before the first fleet, the memory
# each runtime holds (RSS) is measured on a fleet of 10 and a fleet that
# would not fit the available memory is left out.
#
# Runs as root. Every process it starts belongs to fleet.sh, which takes
# the fleet down when its command ends.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
zelkctl=$root/build/normal/tools/zelkctl

if [ "${1:-}" = "--inside" ]; then
  # In the segment: N and the folder of the images; prints a line per run,
  # "discover SECONDS upload SECONDS upload256 SECONDS".
  n=$2 images=$3
  now() { date +%s.%N; }
  count_running() {  # devices that answer with project $1
    "$zelkctl" discover --json 2>/dev/null | python3 -c "import json,sys; print(sum(1 for d in json.load(sys.stdin) if d.get('project') == sys.argv[1]))" "$1"
  }
  upload() {  # upload IMAGE PROJECT: the seconds it took, once every device runs PROJECT
    t0=$(now)
    "$zelkctl" upload --all "$1" >/dev/null 2>&1 || { echo "bench-fleet: upload of $1 failed" >&2; exit 1; }
    t1=$(now)
    running=$(count_running "$2")
    [ "$running" = "$n" ] || { echo "bench-fleet: $running of $n devices run $2" >&2; exit 1; }
    awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }'
  }
  # Every device up first (each is started, and its application set its address).
  deadline=$(($(date +%s) + 120))
  until [ "$(count_running fleet)" = "$n" ]; do
    [ "$(date +%s)" -lt "$deadline" ] || { echo "bench-fleet: not all $n devices came up" >&2; exit 1; }
    sleep 1
  done
  for turn in b c b; do
    t0=$(now)
    found=$("$zelkctl" discover --json | python3 -c "import json,sys; print(len(json.load(sys.stdin)))")
    t1=$(now)
    [ "$found" = "$n" ] || { echo "bench-fleet: discovery found $found of $n" >&2; exit 1; }
    small=$(upload "$images/fleet-$turn.img" "fleet-$turn")
    large=$(upload "$images/fleet-$turn-256k.img" "fleet-$turn-256k")
    awk -v a="$t0" -v b="$t1" -v s="$small" -v l="$large" 'BEGIN { printf "discover %.3f upload %s upload256 %s\n", b - a, s, l }'
  done
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "bench-fleet.sh: run as root (it creates network namespaces)" >&2
  exit 1
fi
flash=$root/build/normal/examples/fleet/flash
[ -f "$flash" ] && [ -x "$zelkctl" ] || { echo "bench-fleet.sh: build first (scripts/build.sh normal)" >&2; exit 1; }
sizes=${*:-1 50 200}
work=$(mktemp -d /tmp/zelk-bench-fleet.XXXXXX)
trap 'rm -rf "$work"' EXIT
for i in 1 2 3 4; do head -c 64000 /dev/urandom >"$work/pad$i.bin"; done
for project in fleet-b fleet-c fleet-b-256k fleet-c-256k; do
  sed "s/^\.project \"fleet\"/.project \"$project\"/" "$root/examples/fleet/fleet.zs" >"$work/$project.zs"
  case $project in *-256k) for i in 1 2 3 4; do echo ".file \"pad$i.bin\", \"pad$i.bin\"" >>"$work/$project.zs"; done ;; esac
  "$root/build/normal/tools/zelk-as" "$work/$project.zs" -o "$work/$project.img"
done

# The memory of one runtime, from a fleet of 10.
rss_kib=$("$root/scripts/fleet.sh" 10 --image "$flash" -- sh -c \
  'sleep 3; for p in $(pgrep -f "$FLEET_DIR/dev"); do ps -o rss= -p "$p"; done | sort -n | tail -1' 2>/dev/null)
avail_kib=$(awk '/MemAvailable/ {print $2}' /proc/meminfo)
echo "bench-fleet: one runtime holds ${rss_kib} KiB; ${avail_kib} KiB available"

median() { sort -n | sed -n 2p; }
results=""
for n in $sizes; do
  # A working directory holds an 8 MiB flash file: count it with the runtime,
  # and keep half of what is available for everybody else.
  need=$((n * (rss_kib + 8192)))
  if [ "$need" -gt $((avail_kib / 2)) ]; then
    echo "bench-fleet: $n devices would need ${need} KiB: left out"
    continue
  fi
  out=$("$root/scripts/fleet.sh" "$n" --image "$flash" -- "$root/scripts/bench-fleet.sh" --inside "$n" "$work" 2>/dev/null)
  d=$(echo "$out" | awk '{print $2}' | median)
  u=$(echo "$out" | awk '{print $4}' | median)
  l=$(echo "$out" | awk '{print $6}' | median)
  echo "bench-fleet: $n devices: discover $d s, upload $u s, upload of 251 KiB $l s (median of 3)"
  results="$results$n $d $u $l
"
done
echo "devices  discover: s  ratio  ms/device   upload 1.2 KiB: s  ratio  ms/device   upload 251 KiB: s  ratio  ms/device"
echo "$results" | awk 'NF == 4 {
  if (!d1) { d1 = $2; u1 = $3; l1 = $4 }
  printf "%7d  %11.2f  %5.2f  %9.1f   %17.2f  %5.2f  %9.1f   %16.2f  %5.2f  %9.1f\n",
    $1, $2, $2 / d1, 1000 * $2 / $1, $3, $3 / u1, 1000 * $3 / $1, $4, $4 / l1, 1000 * $4 / $1 }'
