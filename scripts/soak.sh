#!/bin/sh
# soak.sh MINUTES: the bounded soak. Builds the normal tree and runs
# tests/soak/soak.cpp for MINUTES: three runtimes in network rigs of their
# own (namespaces, 192.0.2.0/24, lossy links) under TCP echo, HTTP, UDP,
# monitor and restart load at once; it prints a summary and fails on
# resource growth or on any lost or wrong answer. Needs root. Not part of
# the test command.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -ne 1 ]; then
  echo "usage: soak.sh MINUTES" >&2
  exit 2
fi
"$root/scripts/build.sh" normal >/dev/null
exec "$root/build/normal/tests/zelk_soak" "$1"
