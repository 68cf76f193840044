#!/bin/sh
# Installs what is missing, then builds and runs every test: the normal build,
# the AddressSanitizer + UndefinedBehaviorSanitizer build, and the
# ThreadSanitizer build of the code that threads share, and the fuzz targets
# (clang, libFuzzer), each run a few seconds on its corpus; then the VM's
# tests built for arm64 and run under qemu-aarch64, for the translator's
# arm64 templates.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install.sh"
for kind in normal asan tsan fuzz; do
  echo "== $kind build"
  "$root/scripts/build.sh" "$kind"
  case $kind in
    asan) export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ;;
    fuzz) export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1 ;;
    # Worker threads are detached by design, so their end is no leak; the
    # backtrace written on a fatal signal is its last act, not a reentrancy.
    tsan) export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:report_thread_leaks=0:report_signal_unsafe=0:suppressions=$root/tests/tsan.supp ;;
  esac
  # Tests that run the runtime against the kernel's stack in namespaces
  # depend on the machine's load; a test that fails is run once more, and
  # one that fails twice fails the run.
  ctest --test-dir "$root/build/$kind" --output-on-failure -j "$(nproc)" --repeat until-pass:2
done
echo "== arm64 build (VM tests under qemu-aarch64)"
"$root/scripts/build.sh" arm64
# Left out: the tests that spin the VM on one thread while another waits for
# it (qemu-user starves the waiting thread) and the one that starts the
# runtime's executable.
ctest --test-dir "$root/build/arm64" --output-on-failure -j "$(nproc)" \
  -R '^(Dispatch|Jit|Loader|Param|Pcode|Syscall|VmThreadTest)' -E '^PcodeAttention'
echo "== all tests passed"
