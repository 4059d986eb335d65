#!/usr/bin/env bash
# The daemon's VPN on the device's real paths, inside a private sandbox (scripts/sandbox), with the
# fake platform on its real sockets and a stand-in openvpn on the PATH: a VPN that cannot start is
# left off while the service starts and stays manageable over its routes; a profile that would have
# openvpn run code is refused by name and leaves nothing behind; an open event stream is ended by
# the service's stop, before the HTTP server's own stop; an openvpn that does not end on SIGTERM is
# killed after the bound and the daemon's stop completes.
#   vpn_e2e_test.sh VOQCLIENTD FAKEPLATFORM FAKEOPENVPN_FOLDER
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../testing/e2e/lib.sh
. "$here/../../testing/e2e/lib.sh"

voqclientd=$1 fakeplatform=$2 fakes=$3
require_built "$voqclientd" "$fakeplatform"
work=$(mktemp -d /tmp/voq-vpn-e2e.XXXXXX)
sock=/run/ovx/voqclient/connMgmt.sock
vpn=/var/orvanta/data/voqclient/openvpn
folder=/boot_device/p4/orvanta/voqclient/voq_device_x509

# Starting the client writes its log rotation rule: the host's rules stay out of reach.
mkdir -p /etc/logrotate.d
mount -t tmpfs -o mode=0755 tmpfs /etc/logrotate.d
# The stand-in openvpn runs until it is stopped; it records each run's arguments.
mkdir -p "$work/bin"
cp "$fakes/openvpn" "$fakes/logrotate" "$work/bin/"
echo wait >"$work/bin/exit"
export PATH="$work/bin:$PATH"
# Debug lines show where the event stream's handler ends.
mkdir -p /var/orvanta/tmp
touch /var/orvanta/tmp/.debug

enabled() {  # the switch answers once the busy flag of the last change has cleared
  [[ "$(request PUT /api/v1/openvpn '{"enable":true}')" == '200 {"message":"enable openvpn client"}' ]]
}
profiles() { ls -A "$vpn/conf.d" | tr '\n' ' '; }
ended() { ! [ -e "/proc/$1" ] || grep -q '^[0-9]* (.*) Z' "/proc/$1/stat"; }  # gone, or a zombie
line_of() { grep -n -m1 "$1" "$work/daemon.out" | cut -d: -f1; }

platform=
daemon=0 stream=0
cleanup() {
  [ "$stream" != 0 ] && kill "$stream" 2>/dev/null
  [ "$daemon" != 0 ] && kill -KILL "$daemon" 2>/dev/null
  kill "$platform" 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT
start_platform

# The cloud connection off; the VPN switched on with a profile that is gone.
mkdir -p "$folder" "$vpn"
printf '{"ready":true,"connection":{"enable":false,"retryDelaySec":10,"jexTarget":"prod"}}' >"$folder/voq.json"
printf '{"type":"openvpn","enable":true,"ready":true,"profile":"gone.ovpn"}' >"$vpn/configuration.json"

"$voqclientd" daemon >"$work/daemon.out" 2>&1 &
daemon=$!
check "the daemon starts" wait_for 30 test -e /tmp/.ovx_module_voqclient.ready
check "the VPN's failure is logged at error level" \
  grep -q '^\[ERRO\].*enable OpenVPN failed, error: target profile is not found' "$work/daemon.out"
check "the service starts all the same" bash -c "! grep -q 'service voq start failed' '$work/daemon.out'"
expect "GET /voq answers" '200 {"data":{"ready":true' GET /api/v1/voq
expect "GET /openvpn says the VPN is off and failed" \
  '200 {"data":{"type":"openvpn","version":"2.6.14","enable":false,"connected":false,"status":"connect failed","ready":true,"profile":"gone.ovpn"' \
  GET /api/v1/openvpn
check "no openvpn ran" test ! -e "$work/bin/calls"

# The user takes over: switches it off, is refused a profile that loads a plugin, uploads another.
expect "PUT /openvpn switches it off" '200 {"message":"disable openvpn client"}' PUT /api/v1/openvpn \
  '{"enable":false}'
# An event stream stays open from here to the stop (while the stand-in runs, openvpn's state cannot
# be read, so the stream sends nothing more).
curl -sS -N --unix-socket "$sock" "http://x/api/v1/openvpn?event" >"$work/stream" 2>"$work/stream.err" &
stream=$!
check "the event stream sends its first event" wait_for 20 grep -q '^id:1$' "$work/stream"
printf 'client\ndev tun\n<connection>\nremote 192.0.2.1 1194\nplugin /tmp/x.so\n</connection>\n' >"$work/plugin.ovpn"
expect "a profile with a plugin is refused by name" \
  '400 {"message":"profile directive \"plugin\" is not allowed (line 5, inside \u003cconnection\u003e)' \
  POST /api/v1/openvpn/profile "" -F "filename=@$work/plugin.ovpn"
check "and leaves nothing in the profile folder" test "$(profiles)" = "sample.ovpn "
printf 'client\ndev tun\nremote 192.0.2.1 1194\n' >"$work/office.ovpn"
expect "another profile is taken" '200 {"message":"Upload config successfully"}' \
  POST /api/v1/openvpn/profile "" -F "filename=@$work/office.ovpn"
# This openvpn will not end on SIGTERM: the stop must not wait for it beyond its bound.
echo ignore-term >"$work/bin/exit"
check "PUT /openvpn switches the VPN on with it" wait_for 10 enabled
check "openvpn runs on a copy of that profile" wait_for 10 cmp -s "$work/bin/configs/1" "$work/office.ovpn"

# The stop, within a generous bound: a daemon that has not ended by then is killed, and fails.
kill -TERM $daemon
check "the daemon ends" wait_for 60 ended $daemon
kill -KILL $daemon 2>/dev/null
wait $daemon
status=$?
daemon=0
check "SIGTERM stops the daemon with status 0" test $status -eq 0
wait $stream
stream_status=$?
stream=0
check "the stream was ended whole by the daemon" test $stream_status -eq 0
check "its last words are the stream's own" bash -c "[[ \"\$(tail -c 28 '$work/stream')\" == '{\"message\":\"streaming exit\"}' ]]"
stream_end=$(line_of 'runtime streaming handler exit')
service_end=$(line_of 'service voq stopped')
check "the service's stop ended the stream, before the HTTP server's stop" \
  test -n "$stream_end" -a -n "$service_end" -a "${stream_end:-0}" -lt "${service_end:-0}"
check "the daemon stopped completely" grep -q 'all stopped' "$work/daemon.out"
check "openvpn was asked to end, and killed only after the bound" \
  grep -q '^\[ERRO\].*openvpn did not end within 5s of SIGTERM and was killed' "$work/daemon.out"

finish_checks "$work/daemon.out"
