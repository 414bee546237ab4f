#!/usr/bin/env bash
# Builds the engine and its tools (scripts/build.sh) and runs the gateway
# in the foreground with the default configuration. Extra arguments go to
# the engine.
#
# The gateway serves the machine's internal interfaces: every interface
# that neither carries the default route nor has a public address gets
# the default proxies, the DHCP server and the DNS proxy. On a machine in
# someone else's network (a second card, a bridge of virtual machines or
# containers) that is a DHCP server there; build only (scripts/build.sh)
# and read the README's "Setting up an office gateway" first.
#
# The build goes to build-run/, which the test command never touches, so a
# test run never rebuilds or replaces the binary under a running gateway.
# The home folder (TROVANE_HOME) is home/ at the top of the repository,
# outside every build folder: the configuration (registry.db), logs, cache
# and history survive a clean build. The tools find the same home when
# they are given TROVANE_HOME=home.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
export TROVANE_HOME="$PWD/home"
mkdir -p "$TROVANE_HOME"
# A fresh home folder is installed first: its first start creates the
# default proxies.
bash scripts/install_setup.sh build-run/bin
echo "Starting the gateway on $TROVANE_HOME: DHCP and DNS answer on every internal interface" \
     "(the event log names the external ones). Ctrl-C stops it." >&2
exec build-run/bin/trovane-engine "$@"
