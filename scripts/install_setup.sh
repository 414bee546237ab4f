#!/usr/bin/env bash
# The installer's step: on a home folder whose configuration has never been
# started ("Settings" is missing), writes the installation choices into
# "Setup", so that the engine's first start creates the default proxies
# (WWW, FTP, POP3, SOCKS, Telnet, RealAudio, VDOLive, XDMA), as an
# installed gateway has them. "Setup" acts on that one start and is then
# deleted by the engine. A home folder that has run before is left alone.
#
#   scripts/install_setup.sh BIN_DIR
#
# The home folder is the one trovane-reg uses: TROVANE_HOME when set, else
# BIN_DIR itself.
set -euo pipefail
bin="$1"
app='HKLM\SOFTWARE\Vorn Software\Trovane'
reg="$bin/trovane-reg"
if "$reg" query "$app\\Settings" >/dev/null 2>&1; then
  exit 0
fi
for value in InstallProxies InstallWWW InstallFTP InstallPOP3 InstallSOCKS InstallTelnet \
             InstallRealAudio InstallVDOLive InstallXDMA; do
  "$reg" add "$app\\Setup" /v "$value" /t REG_DWORD /d 1 >/dev/null
done
# A secure installation: the first start gives every service bindings on
# the private network's interfaces instead of every address, so that the
# proxies never listen on the Internet side (an address the reachability
# probe cannot tell apart counts as external).
"$reg" add "$app\\Setup" /v SecureInstall /t REG_DWORD /d 1 >/dev/null
