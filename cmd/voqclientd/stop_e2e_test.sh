#!/usr/bin/env bash
# A stop while messages flow with the link down, with the untouched daemon in a private sandbox with
# its cloud (testing/e2e/cloud.sh). The device connects once (so that its message groups are set
# up), the broker goes away, and then messages come from two sides at once: the worker's message
# route and the built-in group "sysmsg", fed with platform events. SIGTERM comes in the middle.
# After the stop every message the route acknowledged is in the store's file or was counted in a
# log line with its id, and the group's messages in the file follow its events without a gap.
#   stop_e2e_test.sh VOQCLIENTD FAKEPLATFORM FAKECLOUD STORE_TEST_PEER
set -uo pipefail
trap "" PIPE

voqclientd=$1 fakeplatform=$2 fakecloud=$3 peer=$4
here=$(cd "$(dirname "$0")/../../testing/e2e" && pwd)
. "$here/lib.sh"
. "$here/cloud.sh"
cloud_require "$voqclientd" "$fakeplatform" "$fakecloud" "$peer"
cloud_work=$(mktemp -d /tmp/voq-stop-e2e.XXXXXX)

topic=voq/e2e/stop
database=/host$cloud_store_disk/orvanta_cloud_store/voq-1.db
daemon=
senders=()
cleanup() {
  local pid
  for pid in "${senders[@]}"; do kill "$pid" 2>/dev/null; done
  [ -n "$daemon" ] && { kill -KILL "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null; }
  cloud_stop_all
}
trap cleanup EXIT
finish() {
  [ $failed -eq 0 ] && [ -z "${VOQ_E2E_LOGS:-}" ] || cloud_logs
  echo "$passed passed, $failed failed"
  exit $((failed != 0))
}

check "the cloud, the platform and the broker come up" cloud_up
[ $failed -eq 0 ] || finish
"$voqclientd" daemon >"$cloud_work/daemon.out" 2>&1 &
daemon=$!
check "the daemon starts" wait_for 60 test -e /tmp/.ovx_module_voqclient.ready
[ $failed -eq 0 ] || finish
check "login enrols the device" cloud_login
plugin() { curl -s --unix-socket "$cloud_sock" -H 'connectionid: voq-1' "http://localhost/api/v1/remotectl/plugins/$1"; }
store_on() { plugin stores | grep -q '"enable":true,"targetDiskName":"System"'; }
check "the store is provisioned on the first connection" wait_for 90 store_on
event_stream_open() { grep -q '"target":"/api/v1/audits?monitor=true.*Maintenance' "$cloud_work/platform.jsonl"; }
check "the sysmsg group follows the audit events" wait_for 60 event_stream_open
store_registered() { grep -q 'register receiver success' "$cloud_work/daemon.out"; }
check "the store registers with the connection" wait_for 60 store_registered
[ $failed -eq 0 ] || finish

cloud_stop_broker
down() { grep -q 'connection\[voq-1\] connection status: false' "$cloud_work/daemon.out"; }
check "the link goes down with the broker" wait_for 60 down

# Both sides send until the stop: the route one message after another, the platform one event
# after another (each with its number), as fast as they are taken.
route_sender() {
  local i=0 code
  while :; do
    i=$((i + 1))
    code=$(curl -s -o /dev/null -w '%{http_code}' --unix-socket "$cloud_sock" -X PUT \
      --data-binary "{\"MessageID\":$i,\"Topic\":\"$topic\",\"Data\":\"s-$i\"}" \
      http://localhost/api/v1/remotectl/connections/voq-1/message) || break
    [ "$code" = 200 ] && echo "$i" >>"$cloud_work/acknowledged"
    [ "$code" = 000 ] && break
  done
}
event_sender() {
  local n=0
  while kill -0 "$daemon" 2>/dev/null; do
    n=$((n + 1))
    printf 'data:{"id":%d,"category":"Maintenance","severity":"info","message":"softwarePackageUpdate","detail":"e2e-stop-%d","source":"admin","createdAt":"%s"}\n\n' \
      "$n" "$n" "$(date -u +%Y-%m-%dT%H:%M:%SZ)" |
      curl -s -X PUT --data-binary @- http://127.0.0.1:8082/fake/audits/push >/dev/null || break
    echo "$n" >"$cloud_work/events"
  done
}
: >"$cloud_work/acknowledged"
route_sender &
senders+=($!)
event_sender &
senders+=($!)
enough() { [ "$(wc -l <"$cloud_work/acknowledged")" -ge 100 ] && [ "$(cat "$cloud_work/events" 2>/dev/null || echo 0)" -ge 50 ]; }
check "messages flow from both sides" wait_for 120 enough

kill -TERM "$daemon"
wait "$daemon"
status=$?
daemon=
for pid in "${senders[@]}"; do wait "$pid" 2>/dev/null; done
senders=()
check "SIGTERM stops the daemon with status 0" test "$status" = 0

# The route: every acknowledged message is in the file, or its loss was logged with its id.
"$peer" ids "$database" >"$cloud_work/stored" 2>"$cloud_work/peer.err"
check "the store's file can be read" test $? = 0
acknowledged=$(wc -l <"$cloud_work/acknowledged")
missing=$(sort -n "$cloud_work/acknowledged" | comm -23 - <(sort -n "$cloud_work/stored"))
uncounted=0
for id in $missing; do
  grep -Eq "drop msg.*MID:$id[^0-9]|MID:$id[^0-9].*(drop|lost)" "$cloud_work/daemon.out" || uncounted=$((uncounted + 1))
done
echo "# the route acknowledged $acknowledged messages; $(wc -w <<<"$missing") not in the file, $uncounted of them not counted"
[ -z "$missing" ] || echo "# not in the file: $(head -c 400 <<<"$missing" | tr '\n' ' ')"
check "every message the route acknowledged is in the file or counted" test "$uncounted" = 0

# The group: its messages in the file follow its events in order, without a gap.
# Only the sysmsg group's: another built-in group gathers the same events in batches of its own.
"$peer" texts "$database" | grep -F "\"Topic\":\"voq/$cloud_device/sysmsg\"" >"$cloud_work/texts"
numbers=$(grep -o 'e2e-stop-[0-9]*' "$cloud_work/texts" | cut -d- -f3)
twice=$(sort -n <<<"$numbers" | uniq -d | head -3)
for n in $twice; do
  echo "# event $n is in the file more than once:"
  grep "e2e-stop-$n\b" "$cloud_work/texts" | cut -c1-600
done
kept=$(wc -w <<<"$numbers")
gaps=$(awk 'NR > 1 && $1 != previous + 1 { gaps++ } { previous = $1 } END { print gaps + 0 }' <<<"$numbers")
[ "$gaps" -eq 0 ] || echo "# gaps after: $(awk 'NR > 1 && $1 != previous + 1 { print previous } { previous = $1 }' <<<"$numbers" | tr '\n' ' ')"
echo "# $(cat "$cloud_work/events") events sent, $kept of them in the file, $gaps gaps"
check "the group's messages were kept" test "$kept" -gt 0
# A message the group itself could not make (its format failed) is logged by the group.
dropped_lines=$(grep -cE 'drop msg|format apply error' "$cloud_work/daemon.out")
check "the group's messages in the file have no gap (or the drop was logged)" \
  bash -c "[ $gaps -eq 0 ] || [ $dropped_lines -ge $gaps ]"
finish
