#!/usr/bin/env bash
# The service "voq" in the built daemon, on the device's real paths inside a private sandbox
# (scripts/sandbox), with the fake platform on its real sockets and ports: the service is listed,
# an enabled but not enrolled connection fails each pass and says so, the VPN's routes answer, and
# the daemon stops cleanly.
#   service_e2e_test.sh VOQCLIENTD FAKEPLATFORM
set -uo pipefail

voqclientd=$1 fakeplatform=$2
# The VPN keeps its log under /var/log: the host's stays out of reach of the run.
mount -t tmpfs -o mode=0755 tmpfs /var/log
work=$(mktemp -d /tmp/voq-service-e2e.XXXXXX)
. "$(dirname "$0")/../../testing/e2e/lib.sh"
require_built "$voqclientd" "$fakeplatform"
count() {  # count PATTERN FILE: matching lines
  grep -c -- "$1" "$2" 2>/dev/null || true
}

platform=
trap 'kill $platform 2>/dev/null; wait $platform 2>/dev/null' EXIT
start_platform

# The connection is switched on, but the device never enrolled.
folder=/boot_device/p4/orvanta/voqclient/voq_device_x509
mkdir -p "$folder"
printf '{"connection":{"enable":true,"retryDelaySec":10,"jexTarget":"prod"}}' >"$folder/voq.json"

"$voqclientd" daemon >"$work/daemon.out" 2>&1 &
daemon=$!
check "the ready file appears" wait_for 30 test -e /tmp/.ovx_module_voqclient.ready
services=$(curl -s --unix-socket /run/ovx/voqclient/connMgmt.sock http://x/api/v1/remotectl/services)
check "the services route lists voq" \
  bash -c "grep -qF '\"name\":\"voq\",\"displayName\":\"VOQ App\",\"connectionID\":[\"voq-1\"],\"path\":\"/api/v1/voq\",\"enable\":true' <<<'$services'"

vpn=$(curl -s --unix-socket /run/ovx/voqclient/connMgmt.sock http://x/api/v1/openvpn)
check "the VPN's routes answer; it is not ready while the connection is on" \
  bash -c "grep -qF '\"ready\":false' <<<'$vpn' && grep -qF '\"enable\":false' <<<'$vpn'"
check "the VPN's folder is in the configuration folder" test -f /var/orvanta/data/voqclient/openvpn/conf.d/sample.ovpn

passes() { [ "$(count 'reconnect after 10 sec \.\.\.' "$work/daemon.out")" -ge 2 ]; }
check "each pass says when the next comes" wait_for 40 passes
audits() { [ "$(grep '"service":"audit"' "$work/platform.jsonl" | grep -c 'CI07')" -ge 2 ]; }
check "each failed pass posts a disconnection (CI07)" wait_for 20 audits
check "no connection event without a connection" bash -c "! grep '\"service\":\"audit\"' '$work/platform.jsonl' | grep -q CI06"
check "the record stays switched on" grep -Eq '"enable": ?true' "$folder/voq.json"

kill -TERM $daemon
wait $daemon
status=$?
check "SIGTERM stops the daemon with status 0" test $status -eq 0
check "the connection task ended before the service stopped" \
  bash -c "grep -n 'connection handler exit\|service voq stopped' '$work/daemon.out' | head -1 | grep -q 'connection handler exit'"
check "the daemon stopped completely" grep -q 'all stopped' "$work/daemon.out"

if [ $failed -ne 0 ]; then
  echo "--- daemon output"; cat "$work/daemon.out"
fi
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
