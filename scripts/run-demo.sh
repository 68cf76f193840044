#!/bin/sh
# run-demo.sh: installs what is missing, builds the runtime and runs it with a
# demo application on a fresh working directory, inside a network namespace
# of its own: a veth pair whose inner end is the namespace's eth0 and whose
# outer end (192.0.2.1) sits in a second namespace that plays the peer on the
# wire. The web page is forwarded to 127.0.0.1:8080 on this machine through
# that peer namespace. Ctrl-C stops it and removes everything it set up.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
if [ "$(id -u)" -ne 0 ]; then
  echo "run-demo.sh: run as root (it creates a network namespace)" >&2
  exit 1
fi
"$root/scripts/install.sh"
"$root/scripts/build.sh" normal

log() { echo "demo: $*" >&2; }

image=""
for example in web hello; do
  if [ -f "$root/build/normal/examples/$example/flash" ]; then
    image="$root/build/normal/examples/$example/flash"
    break
  fi
done

ns="zelk-demo-$$"
peer="zelk-demo-peer-$$"
work=$(mktemp -d /tmp/zelk-demo.XXXXXX)
pid=""
bridge=""

cleanup() {
  trap - EXIT INT TERM
  if [ -n "$pid" ]; then
    kill -TERM "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  if [ -n "$bridge" ]; then
    kill "$bridge" 2>/dev/null || true
    wait "$bridge" 2>/dev/null || true
  fi
  ip netns del "$ns" 2>/dev/null || true
  ip netns del "$peer" 2>/dev/null || true
  rm -rf "$work"
  log "stopped; removed namespaces $ns and $peer and $work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

. "$root/scripts/netns_pair.sh"
netns_pair "$ns" "$peer"

# The host root: the board files the runtime reads (ZELK_ROOT): the virtual
# board's pin map and chips, and the serial number 0024770000D1.
mkdir -p "$work/wd" "$work/root/proc"
cp -R "$root/dist/virtual-board/." "$work/root/"
printf '\000\044\167\000\000\321' > "$work/root/proc/kzpid"
# The port relay tool the runtime starts for the application's HTTP ports.
mkdir -p "$work/root/usr/bin"
ln -s "$(command -v socat)" "$work/root/usr/bin/socat"
if [ -n "$image" ]; then
  cp "$image" "$work/wd/flash"
  log "application image $image"
  case $image in
    */web/flash)
      # This machine's loopback -> a relay in the peer namespace -> the device.
      socat TCP-LISTEN:8080,bind=127.0.0.1,reuseaddr,fork \
        EXEC:"ip netns exec $peer socat STDIO TCP\:192.0.2.2\:8080" &
      bridge=$!
      log "the web example is at http://127.0.0.1:8080/ on this machine"
      ;;
  esac
else
  log "no example image built (build/normal/examples/{web,hello}/flash): running with an erased flash image"
fi
log "namespace $ns: eth0 is 192.0.2.2, its peer (namespace $peer) is 192.0.2.1; Ctrl-C stops"
log "virtual board: $root/build/normal/tools/zelkctl -C $work/wd board help"
log "the board in the browser: $root/build/normal/tools/zelkctl -C $work/wd board serve (http://127.0.0.1:8090/)"
log "monitor protocol: ip netns exec $peer $root/build/normal/tools/zelkctl discover"

# Its own session and process group, so that the stop reaches the runtime's
# children too.
ZELK_ROOT="$work/root" ZELK_LOG_STDERR=1 ZELK_BOARD=virtual \
  setsid ip netns exec "$ns" "$root/build/normal/zelk" --working-dir "$work/wd" &
pid=$!
status=0
wait "$pid" || status=$?
pid=""
log "runtime ended with status $status"
exit "$status"
