#!/usr/bin/env bash
# End-to-end run of the built daemon on the device's real paths, inside a private sandbox
# (scripts/sandbox) with the fake platform on its real sockets and ports.
#   daemon_e2e_test.sh VOQCLIENTD FAKEPLATFORM GRPCREFLECT
set -uo pipefail

voqclientd=$1 fakeplatform=$2 grpcreflect=$3
work=$(mktemp -d /tmp/voq-e2e.XXXXXX)
. "$(dirname "$0")/../../testing/e2e/lib.sh"
require_built "$voqclientd" "$fakeplatform" "$grpcreflect"

cat >"$work/script.json" <<'JSON'
[{"service": "app", "method": "PUT", "path": "/api/v1/openvpn/status", "status": 200, "body": "{\"data\":\"ok\"}"}]
JSON
"$fakeplatform" --socket-dir /run/ovx --token voqclient=e2e-token --script "$work/script.json" \
  --log "$work/platform.jsonl" >"$work/platform.out" 2>&1 &
platform=$!
trap 'kill $platform 2>/dev/null; wait $platform 2>/dev/null' EXIT
wait_for 20 test -S /run/ovx/services.sock || { echo "fake platform did not start"; cat "$work/platform.out"; exit 1; }

# The tools.
"$voqclientd" conf >"$work/conf.out" 2>"$work/conf.err"
check "conf prints the settings" grep -q '"unixSock": "/run/ovx/voqclient/connMgmt.sock"' "$work/conf.out"
check "conf leaves the token out" bash -c "! grep -q e2e-token '$work/conf.out'"
mkdir -p /var/orvanta/data/voqclient
"$voqclientd" conf -u '{"a":1}' >"$work/confu.out" 2>&1
check "conf -u reports success" grep -qx "configuration update success, need restart application" "$work/confu.out"
check "conf -u writes the text unchanged" test "$(cat /var/orvanta/data/voqclient/.configuration)" = '{"a":1}'
"$voqclientd" report -d '{"state":"up"}' >"$work/report.out" 2>&1
check "report sends PUT openvpn/status with the data and the token" \
  bash -c "grep '\"target\":\"/api/v1/openvpn/status\"' '$work/platform.jsonl' | grep '\"method\":\"PUT\"' |
           grep 'Bearer e2e-token' | grep -qF '\"body\":\"{\\\"state\\\":\\\"up\\\"}\"'"
check "a successful report prints nothing" test ! -s "$work/report.out"
"$voqclientd" --help >"$work/help.out" 2>&1
check "help lists the tools" grep -qE '^ +monitor ' "$work/help.out"
check "help lists neither af nor core-db" bash -c "! grep -qE '^ +(af|core-db) ' '$work/help.out'"
"$voqclientd" nosuchcommand >"$work/bad.out" 2>&1
check "an unknown command ends with status 1" test $? -eq 1
check "and says so once" test "$(grep -c nosuchcommand "$work/bad.out")" -eq 1

# Debug lines show where the monitor's stream ends at the stop.
mkdir -p /var/orvanta/tmp
touch /var/orvanta/tmp/.debug

# The daemon.
"$voqclientd" daemon >"$work/daemon.out" 2>&1 &
daemon=$!
check "the ready file appears" wait_for 30 test -e /tmp/.ovx_module_voqclient.ready
check "the ready file is empty" test ! -s /tmp/.ovx_module_voqclient.ready
# The IPC server binds on a task of its own: the ready file does not wait for it.
ipc_mode() { test "$(stat -c %a /run/ovx/voqclient/remotectrl.sock 2>/dev/null)" = 600; }
wait_for 30 ipc_mode
check "the HTTP socket is 0660" test "$(stat -c %a /run/ovx/voqclient/connMgmt.sock)" = 660
check "the IPC socket is 0600" test "$(stat -c %a /run/ovx/voqclient/remotectrl.sock)" = 600
check "reflection lists ipc.ExportEngine" \
  bash -c "'$grpcreflect' unix:/run/ovx/voqclient/remotectrl.sock | grep -qx ipc.ExportEngine"
body=$(curl -s --unix-socket /run/ovx/voqclient/connMgmt.sock http://x/no/such/route)
check "an unknown route answers the router's 404" test "$body" = "404 page not found"
services=$(curl -s --unix-socket /run/ovx/voqclient/connMgmt.sock http://x/api/v1/remotectl/services)
check "the services route answers" test -n "$services"

# The console monitor draws both tables on each event; `clear` comes from the PATH.
mkdir -p "$work/bin"
printf '#!/bin/sh\necho cleared >>"%s/clear.calls"\n' "$work" >"$work/bin/clear"
chmod +x "$work/bin/clear"
PATH="$work/bin:$PATH" "$voqclientd" monitor >"$work/monitor.out" 2>&1 &
monitor=$!
check "monitor draws the connection table" wait_for 20 grep -q '| Type *| Name *| State' "$work/monitor.out"
check "monitor draws the message group table" grep -q '| Type *| ID *| Target' "$work/monitor.out"
check "monitor runs clear before drawing" test -s "$work/clear.calls"

ended() { ! [ -e "/proc/$1" ] || grep -q '^[0-9]* (.*) Z' "/proc/$1/stat"; }  # gone, or a zombie
line_of() { grep -n -m1 "$1" "$work/daemon.out" | cut -d: -f1; }
stop_began=$(date +%s%N)
kill -TERM $daemon
kill -TERM $daemon 2>/dev/null  # a second signal does not cut the stop short
# A daemon that has not ended within a generous bound is killed, and fails. Whether the attached
# monitor held the stop shows in the order of the stop's lines below, not in its time.
check "the daemon ends with the monitor attached" wait_for 60 ended $daemon
echo "# the stop took $((($(date +%s%N) - stop_began) / 1000000)) ms"
kill -KILL $daemon 2>/dev/null
wait $daemon
status=$?
check "SIGTERM stops the daemon with status 0" test $status -eq 0
check "the stop is logged in order" bash -c "grep -n 'ipc service stopped\|api service stopped\|all stopped' '$work/daemon.out' | cut -d: -f1 | sort -c -n && grep -q 'all stopped' '$work/daemon.out'"
stream_end=$(line_of 'runtime streaming handler exit')
ipc_end=$(line_of 'ipc service stopped')
# Held, the stream would end only at the HTTP server's own bound (10 s), after the IPC server's stop.
check "the worker's stop ended the monitor's stream, before the IPC and HTTP servers' stops" \
  test -n "$stream_end" -a -n "$ipc_end" -a "${stream_end:-0}" -lt "${ipc_end:-0}"
wait $monitor
check "monitor ends with a non-zero status when the daemon stops" test $? -ne 0
check "monitor says why it ended" grep -q '^\[PANIC\].*reader read bytes failed, error:EOF' "$work/monitor.out"
check "the IPC socket is removed" test ! -e /run/ovx/voqclient/remotectrl.sock
check "the banner is printed" grep -q '^\*\{73\}$' "$work/daemon.out"

if [ $failed -ne 0 ]; then
  echo "--- monitor output (end)"; tail -c 2000 "$work/monitor.out"
  echo "--- daemon output"; cat "$work/daemon.out"
fi
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
