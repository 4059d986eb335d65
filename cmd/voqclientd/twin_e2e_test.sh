#!/usr/bin/env bash
# End-to-end run of the device twin inside a private sandbox (scripts/sandbox): the daemon with the
# fake platform on its real sockets and ports, and a test cloud connection on the IPC socket that
# sends desired documents and prints the reported documents it gets back.
#   twin_e2e_test.sh VOQCLIENTD FAKEPLATFORM IPCPEER
set -uo pipefail
trap "" PIPE  # a peer that died must not end the script before it reports

voqclientd=$1 fakeplatform=$2 ipcpeer=$3
work=$(mktemp -d /tmp/voq-twin-e2e.XXXXXX)
api=/run/ovx/voqclient/connMgmt.sock
twin=http://x/api/v1/remotectl/plugins/devicedb
. "$(dirname "$0")/../../testing/e2e/lib.sh"
require_built "$voqclientd" "$fakeplatform" "$ipcpeer"
reported() { grep -c '^reported ' "$work/peer.out"; }
reported_count_is() { test "$(reported)" -eq "$1"; }
nth_reported() { grep '^reported ' "$work/peer.out" | sed -n "${1}p" | cut -d' ' -f2-; }

"$fakeplatform" --socket-dir /run/ovx --token voqclient=e2e-token --property 'net/wan={"name":"y","mtu":1500}' \
  --log "$work/platform.jsonl" >"$work/platform.out" 2>&1 &
platform=$!
daemon= peer=
cleanup() {
  exec 3>&- 2>/dev/null
  [ -n "$peer" ] && { kill $peer 2>/dev/null; wait $peer 2>/dev/null; }
  [ -n "$daemon" ] && { kill $daemon 2>/dev/null; wait $daemon 2>/dev/null; }
  kill $platform 2>/dev/null
  wait $platform 2>/dev/null
}
trap cleanup EXIT
wait_for 20 test -S /run/ovx/services.sock || { echo "fake platform did not start"; cat "$work/platform.out"; exit 1; }

"$voqclientd" daemon >"$work/daemon.out" 2>&1 &
daemon=$!
wait_for 30 test -e /tmp/.ovx_module_voqclient.ready || { echo "the daemon did not start"; cat "$work/daemon.out"; exit 1; }
# The twin's download folder is one of its own beside /tmp/.cloud, root's alone, gone at the stop.
download_folders() { find /tmp -maxdepth 1 -name '.cloud.??????' -type d -user 0 -perm 700 | wc -l; }
check "the download folder is private" test "$(download_folders)" = 1

# The twin setting of voq-1: one property "wan", reported and desired whole under "wan".
setting='{"properties":[{"name":"net","properties":[{"name":"wan","eventKey":"net/wan",
  "desired":{"path":"net/wan","method":"PUT"},"source":{"path":"net/wan","method":"GET"}}]}],
  "selections":{"net":{"wan":[{"source":"","reportedPath":"wan","desiredPath":"wan"}]}},
  "connectionID":"voq-1","enable":true}'
body=$(curl -s --unix-socket $api -X PUT "$twin")
check "a route without connectionid answers 400" \
  test "$body" = '{"error":{"code":400,"message":"Need input connectionID"}}'
body=$(curl -s --unix-socket $api -X PUT -H 'connectionid: voq-1' --data-binary "$setting" "$twin")
check "the setting is stored" grep -q '"connectionID":"voq-1","enable":true' <<<"$body"
check "the setting file is written with mode 0644" \
  test "$(stat -c %a /var/orvanta/data/voqclient/twin/voq-1.json)" = 644
stream_open() { grep -q '"target":"/api/v1/core-db?event=true"' "$work/platform.jsonl"; }
check "the twin client follows the change events" wait_for 20 stream_open

# The test cloud connection: desired documents in on a pipe, reported documents out.
mkfifo "$work/peer.in"
"$ipcpeer" /run/ovx/voqclient/remotectrl.sock voq-1 <"$work/peer.in" >"$work/peer.out" 2>"$work/peer.err" &
peer=$!
exec 3>"$work/peer.in"
check "the connection is marked connected" wait_for 40 grep -qx connected "$work/peer.out"

echo '$completeDesired {"wan":{"name":"x"}}' >&3
check "a complete desired document is answered with one reported document" wait_for 20 reported_count_is 1
wan_written() {
  grep '"target":"/api/v1/net/wan"' "$work/platform.jsonl" | grep '"method":"PUT"' | grep -q 'Bearer e2e-token'
}
check "the desired value is written to the platform" wan_written
merged_write() { grep '"method":"PUT"' "$work/platform.jsonl" | grep -qF '"body":"{\"mtu\":1500,\"name\":\"x\"}"'; }
check "the write lays the desired member over the current value" merged_write
check "the reported document holds the new value" test "$(nth_reported 1)" = '{"wan":{"mtu":1500,"name":"x"}}'

# A change on the platform, announced by the change-event stream, is reported again.
curl -s -X PUT --data-binary '{"name":"z","mtu":1500}' http://127.0.0.1:59000/api/v1/net/wan >/dev/null
curl -s -X PUT --data-binary 'data:{"net/wan":{}}' http://127.0.0.1:8082/fake/core-db/push >/dev/null
check "a change event brings a second reported document" wait_for 20 reported_count_is 2
check "the second document holds the changed value" test "$(nth_reported 2)" = '{"wan":{"mtu":1500,"name":"z"}}'

# Twin-clear through the route: answered at once, each name reported as null later.
body=$(curl -s --unix-socket $api -X PUT -H 'connectionid: voq-1' --data-binary '["a","b"]' "$twin/clear")
check "clear answers ok" test "$body" = '{"data":"ok"}'
check "clear reports each name as null" wait_for 20 reported_count_is 4
check "the cleared names come in order" \
  test "$(nth_reported 3) $(nth_reported 4)" = '{"a":null} {"b":null}'

exec 3>&-
wait $peer
check "the test connection ends cleanly" test $? -eq 0
peer=
kill -TERM $daemon
wait $daemon
status=$?
daemon=
check "SIGTERM stops the daemon with status 0" test $status -eq 0
check "the twin client is stopped" grep -q 'connectionID:voq-1 db client stopped' "$work/daemon.out"
check "the download folder is removed" test -z "$(find /tmp -maxdepth 1 -name '.cloud.*')"

if [ $failed -ne 0 ]; then
  echo "--- daemon output"; cat "$work/daemon.out"
  echo "--- peer output"; cat "$work/peer.out" "$work/peer.err"
fi
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
