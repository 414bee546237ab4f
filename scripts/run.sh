#!/usr/bin/env bash
# Installs what running needs, builds the engine and its tools, and runs the
# gateway in the foreground with the default configuration. Extra arguments
# go to the engine.
#
# The build goes to build-run/, which the test command never touches, so a
# test run never rebuilds or replaces the binary under a running gateway.
# The home folder (TROVANE_HOME) is home/ at the top of the repository,
# outside every build folder: the configuration (registry.db), logs, cache
# and history survive a clean build. The tools find the same home when
# they are given TROVANE_HOME=home.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
install_packages scripts/packages-run.txt
# Only the engine and the tools: the tests and benchmarks are the test
# command's (and their packages too, scripts/packages-test.txt).
configure_and_build build-run -DCMAKE_BUILD_TYPE=RelWithDebInfo -- \
  --target trovane-engine trovane-reg trovane-sync trovane-history trovane-user
export TROVANE_HOME="$PWD/home"
mkdir -p "$TROVANE_HOME"
# A fresh home folder is installed first: its first start creates the
# default proxies.
bash scripts/install_setup.sh build-run/bin
exec build-run/bin/trovane-engine "$@"
