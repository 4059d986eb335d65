#!/usr/bin/env bash
# Store-and-forward end to end: the built daemon on the device's real paths inside a private sandbox
# (scripts/sandbox), the fake platform listing a disk, and a test connection on the IPC socket.
# While the connection is down, messages sent through the worker's message route land in voq-1.db;
# the daemon killed with SIGKILL and started again still has every row; once the connection is up,
# every message arrives, oldest first, and the table ends empty.
#   durability_e2e_test.sh VOQCLIENTD FAKEPLATFORM STORE_TEST_PEER
set -uo pipefail

voqclientd=$1 fakeplatform=$2 peer=$3
work=$(mktemp -d /tmp/voq-store-e2e.XXXXXX)
sock=/run/ovx/voqclient/connMgmt.sock
api=http://x/api/v1/remotectl
count=20
. "$(dirname "$0")/../../testing/e2e/lib.sh"
require_built "$voqclientd" "$fakeplatform" "$peer"

# Outside gateway mode the databases live under the host's root as the agent sees it: give the
# sandbox its own. The empty folder stays behind: removing it from the host's file system would
# also detach the mounts that other sandboxes hold on it.
mkdir -p /host
mount -t tmpfs -o mode=0755 tmpfs /host
disk=/var/orvanta/disk-data
database=/host$disk/orvanta_cloud_store/voq-1.db
mkdir -p "$disk"

daemon=0 peer_pid=0
cleanup() {
  [ "$peer_pid" != 0 ] && kill "$peer_pid" 2>/dev/null
  [ "$daemon" != 0 ] && kill -9 "$daemon" 2>/dev/null
  kill "$platform" 2>/dev/null
  wait 2>/dev/null
  umount /host 2>/dev/null
}
"$fakeplatform" --socket-dir /run/ovx --token voqclient=e2e-token --disk "Data=$disk" >"$work/platform.out" 2>&1 &
platform=$!
trap cleanup EXIT
wait_for 20 test -S /run/ovx/services.sock || { echo "fake platform did not start"; cat "$work/platform.out"; exit 1; }

start_daemon() {  # start_daemon LOG
  rm -f /tmp/.ovx_module_voqclient.ready
  "$voqclientd" daemon >>"$1" 2>&1 &
  daemon=$!
  wait_for 30 test -e /tmp/.ovx_module_voqclient.ready
}
start_peer() {  # start_peer: the connection, down; commands go to descriptor 3
  rm -f "$work/peer.in"
  mkfifo "$work/peer.in"
  "$peer" connection "$work/events" <"$work/peer.in" >>"$work/peer.out" 2>&1 &
  peer_pid=$!
  exec 3>"$work/peer.in"
}
events() { cat "$work/events" 2>/dev/null; }
registered() { grep -q '^control register-receiver$' "$work/events" 2>/dev/null; }
rows() { "$peer" count "$database" 2>/dev/null; }
has_rows() { test "$(rows)" = "$1"; }

check "the daemon starts" start_daemon "$work/daemon1.out"
body='{"enable":true,"targetDiskName":"Data","desiredDiskCacheSizeMB":10,"timeToLiveSec":0,"dropBehavior":"oldest"}'
reply=$(curl -s --unix-socket $sock -X PUT -H 'connectionid: voq-1' -H 'Content-Type: application/json' \
  -d "$body" "$api/plugins/stores")
check "the store setting is taken" grep -q '"enable":true' <<<"$reply"

start_peer
check "the store registers with the connection" wait_for 30 registered
sent=0
for i in $(seq 1 $count); do
  # Every other message leaves its creation time to the route, which fills in seconds; the others
  # carry milliseconds, as a message group's do.
  if [ $((i % 2)) = 0 ]; then
    message="{\"MessageID\":$i,\"Created\":$(date +%s%3N),\"Topic\":\"dev/e2e\",\"Data\":\"m-$i\"}"
  else
    message="{\"MessageID\":$i,\"Topic\":\"dev/e2e\",\"Data\":\"m-$i\"}"
  fi
  status=$(curl -s -o /dev/null -w '%{http_code}' --unix-socket $sock -X PUT -d "$message" \
    "$api/connections/voq-1/message")
  [ "$status" = 200 ] && sent=$((sent + 1))
  # Creation times are kept in whole seconds (ties in arrival order): a new second now and then
  # makes the order a real test.
  [ $((i % 4)) = 1 ] && sleep 1.05
done
check "the message route took every message" test $sent = $count
check "every message handed back lands in voq-1.db" wait_for 30 has_rows $count

kill -9 $daemon
wait $daemon 2>/dev/null
daemon=0
exec 3>&-
kill $peer_pid 2>/dev/null
wait $peer_pid 2>/dev/null
peer_pid=0
check "every row survives SIGKILL" has_rows $count

check "the daemon starts again" start_daemon "$work/daemon2.out"
: >"$work/events"
start_peer
check "the store registers again" wait_for 30 registered
check "nothing is sent while the connection is down" has_rows $count
echo up >&3
delivered() { events | grep '^delivered ' | cut -d' ' -f2 | tr '\n' ' '; }
expected=$(seq 1 $count | tr '\n' ' ')
all_delivered() { test "$(delivered)" = "$expected"; }
check "every message arrives once the connection is up, oldest first" wait_for 60 all_delivered
check "the table ends empty" wait_for 30 has_rows 0
check "the re-send is logged" grep -q "re-send msg data from db count:$count" "$work/daemon2.out"

kill -TERM $daemon
wait $daemon
status=$?
daemon=0
check "SIGTERM stops the daemon with status 0" test $status -eq 0
check "the store deregistered at the stop" bash -c "grep -q '^control terminate-send$' '$work/events' &&
  grep -q '^control deregister-receiver$' '$work/events'"

if [ $failed -ne 0 ]; then
  echo "--- events"; cat "$work/events"
  echo "--- first daemon"; cat "$work/daemon1.out"
  echo "--- second daemon"; cat "$work/daemon2.out"
  echo "--- peer"; cat "$work/peer.out"
fi
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
