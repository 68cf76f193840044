#!/bin/sh
# Installs, from Debian's packages, whatever the build, the tests and the
# demo need and this machine does not have yet. Does nothing when all is there.
set -eu
PACKAGES="
  build-essential g++ clang libclang-rt-14-dev cmake ninja-build pkg-config git
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libfreetype-dev libpng-dev libsystemd-dev nlohmann-json3-dev libcli11-dev libcpp-httplib-dev fonts-dejavu-core
  g++-aarch64-linux-gnu qemu-user libsystemd-dev:arm64 libfreetype-dev:arm64 libpng-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64 libcpp-httplib-dev:arm64 libbenchmark-dev:arm64
  socat net-tools iproute2 iputils-ping curl python3 lua5.4 luajit chromium chromium-driver python3-selenium wrk apache2-utils busybox
"
missing=""
for p in $PACKAGES; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "install.sh: missing packages:$missing (run as root to install them)" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
# The arm64 cross build links Debian's arm64 libraries, installed beside the
# host's own (multiarch).
dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
apt-get update -q
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing
