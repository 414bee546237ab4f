#!/usr/bin/env bash
# Installs what is needed, checks the layers (scripts/check_layers.sh),
# then builds three times and runs the tests: a
# normal build runs every test (unit and end-to-end), a build with
# AddressSanitizer and UndefinedBehaviorSanitizer runs the unit tests, and so
# does a build with ThreadSanitizer. It builds in build/, build-asan/ and
# build-tsan/ only, and every test has a home folder of its own: the run
# command's build-run/ and home/ are left alone, even while a gateway runs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
install_packages scripts/packages-run.txt
install_packages scripts/packages-test.txt

# The layers first: it needs no build and fails in a second.
scripts/check_layers.sh --self-test
scripts/check_layers.sh

jobs=$(nproc)
configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVANE_WERROR=ON
ctest --test-dir build --output-on-failure -j "$jobs"

configure_and_build build-asan -DCMAKE_BUILD_TYPE=Debug -DTROVANE_SANITIZE=ON -DTROVANE_WERROR=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j "$jobs"

# ThreadSanitizer maps its shadow memory at fixed addresses, which a kernel
# that randomises mmap with more than 28 bits can collide with ("unexpected
# memory mapping"). The tests then run without address randomisation, for
# this process tree only.
configure_and_build build-tsan -DCMAKE_BUILD_TYPE=Debug -DTROVANE_TSAN=ON -DTROVANE_WERROR=ON
no_aslr=()
if [[ $(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0) -gt 28 ]]; then
  no_aslr=(setarch "$(uname -m)" -R)
fi
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan.supp" \
  "${no_aslr[@]}" ctest --test-dir build-tsan -L unit --output-on-failure -j "$jobs"

# The parsers' libFuzzer targets (fuzz/), built with clang in build-fuzz/
# (only the targets and the libraries they need), each run for 60 seconds,
# as many at once as there are cores. A finding fails CI and prints the
# sanitizer's report with the input that caused it.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVANE_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14
cmake --build build-fuzz --target trovane_fuzz
scripts/run_fuzzers.sh build-fuzz 60 "$jobs"
