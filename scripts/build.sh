#!/usr/bin/env bash
# Installs what building and running need and builds the engine and its
# tools in build-run/, without starting anything: for an operator who will
# not start a gateway on the network this machine is on, and for the
# README's lab. With --lab it also installs the packages the lab's servers
# and clients need (scripts/packages-lab.txt).
#
#   bash scripts/build.sh [--lab]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
case "${1:-}" in
  "") ;;
  --lab) install_packages scripts/packages-lab.txt ;;
  *) echo "usage: bash scripts/build.sh [--lab]" >&2; exit 2 ;;
esac
install_packages scripts/packages-run.txt
# Only the engine and the tools: the tests and benchmarks are the test
# command's (and their packages too, scripts/packages-test.txt).
configure_and_build build-run -DCMAKE_BUILD_TYPE=RelWithDebInfo -- \
  --target trovane-engine trovane-reg trovane-sync trovane-history trovane-user
