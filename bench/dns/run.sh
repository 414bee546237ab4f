#!/usr/bin/env bash
# Queries per second of the DNS proxy against dnsmasq, both answering the
# same names from their caches, measured with dnsperf in one run.
#
#   bash bench/dns/run.sh [BIN_DIR] [SECONDS]
#
# Everything runs in a network namespace of its own, as root: an upstream
# dnsmasq (127.0.0.2:53) owns the names; a caching dnsmasq (127.0.0.3:53)
# forwards to it; the gateway (127.0.0.1:5300) uses it as the system's
# resolver. Both are warmed with every name first, so each measured query
# is a cache hit. Nothing leaves the namespace.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin="${1:-build/bin}"
seconds="${2:-10}"
names=200
ns="trovbench$$"
work="$(mktemp -d)"
cleanup() {
  [[ -n "${gw:-}" ]] && kill "$gw" 2>/dev/null && wait "$gw" 2>/dev/null || true
  [[ -n "${up:-}" ]] && kill "$up" 2>/dev/null || true
  [[ -n "${cache:-}" ]] && kill "$cache" 2>/dev/null || true
  ip netns delete "$ns" 2>/dev/null || true
  rm -rf "/etc/netns/$ns" "$work"
}
trap cleanup EXIT

ip netns add "$ns"
ip -n "$ns" link set lo up
mkdir -p "/etc/netns/$ns"
echo "nameserver 127.0.0.2" > "/etc/netns/$ns/resolv.conf"
echo "127.0.0.1 localhost" > "/etc/netns/$ns/hosts"

records=()
: > "$work/queries"
for i in $(seq 0 $((names - 1))); do
  records+=("--host-record=name$i.bench.test,10.50.$((i / 250)).$((i % 250 + 1))")
  echo "name$i.bench.test A" >> "$work/queries"
done
common=(--keep-in-foreground --conf-file=/dev/null --no-hosts --bind-interfaces --user=root
        --pid-file= --port=53)
ip netns exec "$ns" dnsmasq "${common[@]}" --no-resolv --listen-address=127.0.0.2 \
  --local=/bench.test/ --local-ttl=3600 "${records[@]}" 2>/dev/null &
up=$!
ip netns exec "$ns" dnsmasq "${common[@]}" --no-resolv --listen-address=127.0.0.3 \
  --server=127.0.0.2 --cache-size=10000 2>/dev/null &
cache=$!

export TROVANE_HOME="$work/home"
mkdir -p "$TROVANE_HOME"
app='HKLM\SOFTWARE\Vorn Software\Trovane'
svc="$app\\Services\\DNS Service"
"$bin/trovane-reg" add "$app\\Settings" /v Version /t REG_DWORD /d 769 >/dev/null
"$bin/trovane-reg" add "$svc" /v ServiceType /d CDNSService >/dev/null
"$bin/trovane-reg" add "$svc" /v Name /d "DNS Service" >/dev/null
for v in "PortNumber 5300" "Enabled 1" "BindingOption 1" "AllowAutodial 0"; do
  set -- $v
  "$bin/trovane-reg" add "$svc" /v "$1" /t REG_DWORD /d "$2" >/dev/null
done
"$bin/trovane-reg" add "$svc" /v SpecificBinding /d 127.0.0.1 >/dev/null
"$bin/trovane-reg" add "$svc\\AccessRights" /v RightType /t REG_DWORD /d 0 >/dev/null
"$bin/trovane-reg" add "$svc\\AccessRights" /v IncludeDefaultRights /t REG_DWORD /d 0 >/dev/null
"$bin/trovane-reg" add "$svc\\AccessRights\\Recipient0" /v UserName /d Everyone >/dev/null
ip netns exec "$ns" "$bin/trovane-engine" > /dev/null 2>&1 &
gw=$!

in_ns() { ip netns exec "$ns" "$@"; }
for i in $(seq 1 100); do
  in_ns dig @127.0.0.1 -p 5300 +time=1 +tries=1 +short TROVANE 2>/dev/null | grep -q . && break
  sleep 0.1
done
# Warm both caches with every name.
for server in "127.0.0.1 5300" "127.0.0.3 53"; do
  set -- $server
  in_ns dnsperf -s "$1" -p "$2" -d "$work/queries" -n 1 > /dev/null
done
for server in "gateway 127.0.0.1 5300" "dnsmasq 127.0.0.3 53"; do
  set -- $server
  qps=$(in_ns dnsperf -s "$2" -p "$3" -d "$work/queries" -l "$seconds" -c 4 -q 200 |
        awk '/Queries per second/ {print $4}')
  lost=$(in_ns dnsperf -s "$2" -p "$3" -d "$work/queries" -n 5 -c 4 -q 200 |
         awk '/Queries lost/ {print $3}')
  printf '%-8s %12s queries/s (lost in a 5-pass check: %s)\n' "$1" "$qps" "$lost"
done
