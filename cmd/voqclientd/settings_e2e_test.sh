#!/usr/bin/env bash
# Settings and the command line, end to end, on the device's real paths inside a private sandbox
# (scripts/sandbox) with the fake platform on its real sockets and ports:
# - help, usage errors and the tools ask the platform's authentication service for nothing (but
#   `report`, which sends the token) and create no folder; a tool that fails ends non-zero;
# - the daemon refuses a store setting that would drop the stored messages, and does not load a
#   setting file that holds one;
# - PATCH /api/v1/voq refuses a body that is no JSON object, and a retry delay below 0, before it
#   stops the connection: nothing saved, nothing audited.
#   settings_e2e_test.sh VOQCLIENTD FAKEPLATFORM STORE_TEST_PEER
set -uo pipefail

voqclientd=$1 fakeplatform=$2 peer=$3
work=$(mktemp -d /tmp/voq-settings-e2e.XXXXXX)
sock=/run/ovx/voqclient/connMgmt.sock
api=http://x/api/v1/remotectl
. "$(dirname "$0")/../../testing/e2e/lib.sh"
require_built "$voqclientd" "$fakeplatform" "$peer"

# Outside gateway mode the store's databases live under the host's root as the agent sees it: give
# the sandbox its own (the empty folder stays behind, as other sandboxes may hold mounts on it).
mkdir -p /host
mount -t tmpfs -o mode=0755 tmpfs /host
disk=/var/orvanta/disk-data
database=/host$disk/orvanta_cloud_store/voq-1.db

daemon=0 peer_pid=0
cleanup() {  # what is still running gets SIGTERM, then the sandbox's disk goes
  for pid in "$peer_pid" "$daemon" "$platform"; do [ "$pid" = 0 ] || kill -TERM "$pid" 2>/dev/null; done
  wait 2>/dev/null
  umount /host 2>/dev/null
}
"$fakeplatform" --socket-dir /run/ovx --token voqclient=e2e-token --disk "Data=$disk" \
  --log "$work/platform.jsonl" >"$work/platform.out" 2>&1 &
platform=$!
trap cleanup EXIT
wait_for 20 test -S /run/ovx/services.sock || { echo "fake platform did not start"; cat "$work/platform.out"; exit 1; }

matches() { [[ $1 == $2 ]]; }  # matches TEXT PATTERN: the whole text matches the glob
not() { ! "$@"; }
token_asked() { grep '"service":"auth"' "$work/platform.jsonl" 2>/dev/null | grep -q '/services/auth'; }
device_untouched() { test -z "$(find /var/orvanta /boot_device -mindepth 1 -print -quit)"; }
run() {  # run NAME ARGS...: the tool's status in $status, its output in $work/NAME.out and .err
  local name=$1
  shift
  timeout 60 "$voqclientd" "$@" >"$work/$name.out" 2>"$work/$name.err"
  status=$?
}

# --- The command line before anything of the device.
run help --help
check "--help ends with status 0" test $status -eq 0
check "--help prints the usage" grep -qE '^ +conf ' "$work/help.out"
run badflag --no-such-flag
check "a wrong flag ends with status 1" test $status -eq 1
run badcommand nosuchcommand
check "an unknown command ends with status 1" test $status -eq 1
run confhelp conf --help
check "conf --help ends with status 0" test $status -eq 0
run confbad conf --update
check "conf --update without its text ends with status 1" test $status -eq 1
run conf conf
check "conf ends with status 0" test $status -eq 0
check "conf prints the settings" grep -q '"configFolderPath": "/var/orvanta/data/voqclient"' "$work/conf.out"
run nofolder conf -u '{"a":1}'
check "conf -u without its folder ends non-zero" test $status -ne 0
check "conf -u without its folder says why" grep -q '/var/orvanta/data/voqclient/.configuration' "$work/nofolder.out"
check "a usage error is printed once" test "$(cat "$work/badcommand.out" "$work/badcommand.err" | grep -c nosuchcommand)" -eq 1
check "a missing flag text is printed once" test "$(cat "$work/confbad.out" "$work/confbad.err" | grep -c 'update')" -eq 1
run monitor monitor
check "monitor without a daemon ends non-zero" test $status -ne 0
check "monitor without a daemon names its socket" grep -qx \
  "the daemon's socket /run/ovx/voqclient/connMgmt.sock does not answer (connect: no such file or directory): is the daemon running?" \
  "$work/monitor.out"
check "monitor without a daemon does not panic" not grep -q PANIC "$work/monitor.out" "$work/monitor.err"
for name in help badflag badcommand confhelp confbad conf nofolder monitor; do
  check "$name writes nothing of the token fetch" not grep -q 'get token' "$work/$name.out" "$work/$name.err"
done
check "no tool but report asks for the token" not token_asked
check "no folder appears under /var/orvanta or /boot_device" device_untouched

run report report -d '{"state":"up"}'
check "a report the platform refuses ends non-zero" test $status -ne 0
check "the failed report says why" grep -q '^create http put error (' "$work/report.out"
sent_with_token() { grep '"target":"/api/v1/openvpn/status"' "$work/platform.jsonl" | grep -q 'Bearer e2e-token'; }
check "report fetches the token it sends" sent_with_token
check "report creates no folder either" device_untouched

mkdir -p /var/orvanta/data/voqclient
configuration=/var/orvanta/data/voqclient/.configuration
for text in 'not json at all' '[1]' '"text"' '{"a":'; do
  run notobject conf -u "$text"
  check "conf -u '$text' is refused" test $status -ne 0 -a ! -e $configuration
done
check "the refusal says why" grep -q 'configuration update failed' "$work/notobject.out"
run confu conf -u '{"a":1}'
check "conf -u with an object succeeds" test $status -eq 0 -a "$(cat $configuration)" = '{"a":1}'
check "conf -u reports success" grep -qx "configuration update success, need restart application" "$work/confu.out"
run notjson conf -u 'not json at all'
check "a refused update leaves the file as it was" test $status -ne 0 -a "$(cat $configuration)" = '{"a":1}'

# --- The daemon: the store setting.
folder=/boot_device/p4/orvanta/voqclient/voq_device_x509
mkdir -p "$folder" "$disk"
printf '{"ready":true,"connection":{"enable":false,"retryDelaySec":10,"jexTarget":"prod"}}' >"$folder/voq.json"
"$voqclientd" daemon >"$work/daemon.out" 2>&1 &
daemon=$!
check "the daemon starts" wait_for 30 test -e /tmp/.ovx_module_voqclient.ready
check "the daemon asks for the token" token_asked

store() {  # store METHOD [BODY] [PATH]: the store route for voq-1
  curl -s -w ' %{http_code}' --unix-socket $sock -X "$1" -H 'connectionid: voq-1' \
    -H 'Content-Type: application/json' ${2:+-d "$2"} "$api/plugins/stores${3:-}"
}
body='{"enable":true,"targetDiskName":"Data","desiredDiskCacheSizeMB":10,"timeToLiveSec":0,"dropBehavior":"oldest"}'
check "the store setting is taken" matches "$(store PUT "$body")" '*"enable":true* 200'

# The connection stays down: what is sent goes to the store.
mkfifo "$work/peer.in"
"$peer" connection "$work/events" <"$work/peer.in" >"$work/peer.out" 2>&1 &
peer_pid=$!
exec 3>"$work/peer.in"
registered() { grep -q '^control register-receiver$' "$work/events" 2>/dev/null; }
check "the store registers with the connection" wait_for 30 registered
count=20
for i in $(seq 1 $count); do
  curl -s -o /dev/null --unix-socket $sock -X PUT -d "{\"MessageID\":$i,\"Topic\":\"dev/e2e\",\"Data\":\"m-$i\"}" \
    "$api/connections/voq-1/message"
done
rows() { "$peer" count "$database" 2>/dev/null; }
has_rows() { test "$(rows)" = "$1"; }
check "the messages are stored" wait_for 30 has_rows $count

# The setting that once deleted every stored message.
reply=$(store PUT '{"enable":true,"targetDiskName":"Data","desiredDiskCacheSizeMB":-1,"dropBehavior":"oldest"}')
check "a negative cap is refused with 400 naming it" matches "$reply" '*"code":400*desiredDiskCacheSizeMB* 400'
check "the stored setting is unchanged" \
  matches "$(store GET)" '*"enable":true,"targetDiskName":"Data","desiredDiskCacheSizeMB":10,*'
# One more message, stored beside the others, shows the store still runs on its own setting.
count=$((count + 1))
curl -s -o /dev/null --unix-socket $sock -X PUT -d "{\"MessageID\":$count,\"Topic\":\"dev/e2e\",\"Data\":\"m\"}" \
  "$api/connections/voq-1/message"
check "no stored message is lost" wait_for 30 has_rows $count

for bad in '"desiredDiskCacheSizeMB":0' '"sendDelayMillsecond":-1'; do
  reply=$(store PUT "{\"enable\":true,\"targetDiskName\":\"Data\",\"dropBehavior\":\"oldest\",\"desiredDiskCacheSizeMB\":10,$bad}")
  key=${bad%%\":*}
  check "PUT with $bad is refused with 400 naming ${key#\"}" matches "$reply" "*\"code\":400*${key#\"}* 400"
done
check "the setting file is unchanged" grep -q '"desiredDiskCacheSizeMB": 10,' /var/orvanta/data/voqclient/store/voq-1.json

# A setting file that holds such a value is not loaded; the others are.
printf '{"enable":true,"targetDiskName":"Data","desiredDiskCacheSizeMB":-1}' >/var/orvanta/data/voqclient/store/voq-2.json
store PUT "" /restart >/dev/null
check "the file with the bad value is skipped with its reason" \
  wait_for 20 grep -q 'load conf context failed, err:invalid desiredDiskCacheSizeMB:-1' "$work/daemon.out"
registered_again() { [ "$(grep -c '^control register-receiver$' "$work/events")" -ge 2 ]; }
check "the good setting runs again" wait_for 30 registered_again
check "still no stored message is lost" has_rows $count
exec 3>&-
kill $peer_pid 2>/dev/null
wait $peer_pid 2>/dev/null
peer_pid=0

# --- The daemon: PATCH /api/v1/voq. A refused PATCH still holds the busy flag for 3 s; the next
# case waits until it is answered for itself.
saves() { grep -c 'latest configuration: ' "$work/daemon.out"; }
audits() { grep '"service":"audit"' "$work/platform.jsonl" | grep -c CU01; }
saved_before=$(saves)
audits_before=$(audits)
record_before=$(cat "$folder/voq.json")
patch() {  # patch BODY: the reply in $reply, once the busy flag lets it through
  reply=$(curl -s -w ' %{http_code}' --unix-socket $sock -X PATCH --data-binary "$1" http://x/api/v1/voq)
  [[ "$reply" != *'service is busy'* ]]
}
for body in '{bad' '[1]' '"text"' 'null' '{"connection":{"enable":true,"retryDelaySec":-1}}'; do
  wait_for 20 patch "$body"
  check "PATCH $body answers 400" matches "$reply" '* 400'
done
check "the delay's refusal names it" matches "$reply" '*connection.retryDelaySec*'
check "a refused PATCH saves nothing" test "$(saves)" = "$saved_before" -a "$(cat "$folder/voq.json")" = "$record_before"
wait_for 20 patch '{"connection":{"retryDelaySec":4}}'
check "a good PATCH is taken" matches "$reply" '*"retryDelaySec":4* 200'
audited() { test "$(audits)" = "$1"; }
check "only the good PATCH is audited" wait_for 10 audited $((audits_before + 1))

kill -TERM $daemon
wait $daemon
status=$?
daemon=0
check "SIGTERM stops the daemon with status 0" test $status -eq 0

if [ $failed -ne 0 ]; then
  for name in help badflag conf nofolder monitor report notobject; do
    echo "--- $name"; cat "$work/$name.out" "$work/$name.err"
  done
  echo "--- peer"; cat "$work/peer.out"
fi
finish_checks "$work/daemon.out"
