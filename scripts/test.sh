#!/usr/bin/env bash
# Installs what is needed, checks the layers (scripts/check_layers.sh), then
# builds twice and runs the tests: a normal build runs every test (unit and
# end-to-end), a build with AddressSanitizer and UndefinedBehaviorSanitizer
# runs the unit tests. It builds in build/ and build-asan/ only, and every
# test has a home folder of its own: the run command's build-run/ and home/
# are left alone, even while a gateway runs.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
install_packages scripts/packages.txt

# The layers first: it needs no build and fails in a second.
scripts/check_layers.sh --self-test
scripts/check_layers.sh

jobs=$(nproc)
configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVANE_WERROR=ON
ctest --test-dir build --output-on-failure -j "$jobs"

configure_and_build build-asan -DCMAKE_BUILD_TYPE=Debug -DTROVANE_SANITIZE=ON -DTROVANE_WERROR=ON
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j "$jobs"
