#!/usr/bin/env bash
# Installs what is needed, builds, and runs the gateway in the foreground on
# its default home folder (the folder of the executable, build/bin) with the
# default configuration. Extra arguments go to the engine.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/common.sh
install_packages scripts/packages.txt
configure_and_build build -DCMAKE_BUILD_TYPE=RelWithDebInfo
if [[ -x build/bin/trovane-engine ]]; then
  # A fresh home folder is installed first: its first start creates the
  # default proxies.
  bash scripts/install_setup.sh build/bin
  exec build/bin/trovane-engine "$@"
fi
echo "trovane-engine is not part of this build yet; the platform tools are in build/bin."
