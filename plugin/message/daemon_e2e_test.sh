#!/usr/bin/env bash
# The message uploader in the built daemon, on the device's real paths inside a private sandbox
# (scripts/sandbox): its routes with curl on the daemon's socket, its group file, a write that
# fails on a full file system, and the console monitor showing the groups.
#   daemon_e2e_test.sh VOQCLIENTD FAKEPLATFORM
set -uo pipefail

voqclientd=$1 fakeplatform=$2
work=$(mktemp -d /tmp/voq-message-e2e.XXXXXX)
sock=/run/ovx/voqclient/connMgmt.sock
api=http://x/api/v1/remotectl/plugins/messages
folder=/var/orvanta/data/voqclient/messages
. "$(dirname "$0")/../../testing/e2e/lib.sh"
require_built "$voqclientd" "$fakeplatform"
request() {  # request METHOD PATH [BODY] [CONNECTION]: prints the status, a blank, the body
  curl -s -o "$work/body" -w '%{http_code}' --unix-socket "$sock" -X "$1" -H 'Content-Type: application/json' \
    ${4:+-H "connectionid: $4"} ${3:+--data-binary "$3"} "$api$2"
  printf ' %s' "$(cat "$work/body")"
}

"$fakeplatform" --socket-dir /run/ovx --token voqclient=e2e-token >"$work/platform.out" 2>&1 &
platform=$!
daemon=0 monitor=0
cleanup() {
  [ "$monitor" != 0 ] && kill "$monitor" 2>/dev/null
  [ "$daemon" != 0 ] && kill -TERM "$daemon" 2>/dev/null
  kill "$platform" 2>/dev/null
  wait 2>/dev/null
  umount "$folder" 2>/dev/null
}
trap cleanup EXIT
wait_for 20 test -S /run/ovx/services.sock || { echo "fake platform did not start"; cat "$work/platform.out"; exit 1; }

# The group folder on a file system of its own, small enough to fill.
mkdir -p "$folder"
mount -t tmpfs -o size=64k,mode=0775 tmpfs "$folder"

"$voqclientd" daemon >"$work/daemon.out" 2>&1 &
daemon=$!
check "the daemon starts" wait_for 30 test -e /tmp/.ovx_module_voqclient.ready

group='{"outputTopic":"dev/data","sendOutThreshold":{"mode":"immediately"},"enable":true,"id":7}'
check "GET without the header answers the empty list" test "$(request GET "")" = '200 {"data":[]}'
check "an unsafe connection id is refused" \
  test "$(request POST "" "$group" "../x")" = '400 {"error":{"code":400,"message":"invalid connectionID"}}'
check "POST stores the group with the first free id" \
  bash -c "[[ '$(request POST "" "$group" voq-1)' == '200 {\"data\":[{\"id\":1,'* ]]"
check "the group file holds it" grep -q '"id": 1,' "$folder/voq-1.json"
check "a second POST gets id 2" bash -c "[[ '$(request POST "" "$group" voq-1)' == *'{\"id\":2,'* ]]"
check "GET /2 answers the group" bash -c "[[ '$(request GET /2 "" voq-1)' == '200 {\"data\":{\"id\":2,'* ]]"
check "PUT /test runs a format" \
  test "$(request PUT /test '{"format":"{(.tagName): .dataValue}","tags":[{"prvdName":"p","srcName":"s","tagName":"t","dataType":"uint16"}]}')" \
  = '200 {"data":{"t":11}}'

# Programs that crash libjq, loop or grow run in the jq helper: each ends its test with a 400, and
# the daemon goes on. The programs see only the variables shared with them.
test_format() {  # test_format FORMAT [SENDOUTFORMAT]: the format test's status and body for one int tag
  request PUT /test "$(printf '{"format":"%s","sendOutFormat":"%s","tags":[{"prvdName":"p","srcName":"s","tagName":"t","dataType":"int"}]}' "$1" "${2:-}")"
}
# The record format maps records (objects); a list body hands the send-out format a list.
for program in '([] | .[2147483647] = 1)' 'list: .[1e9] = 1' 'last(repeat(1))' '[repeat(1)]'; do
  if [[ $program == 'list: '* ]]; then
    reply=$(test_format '[.dataValue]' "${program#list: }")
  else
    reply=$(test_format "$program")
  fi
  check "the format test refuses $program" \
    bash -c "[[ '$reply' == '400 {\"error\":{\"code\":400,\"message\":\"format apply error: jq: the program '* ]]" ||
    echo "# reply: ${reply:0:300}"
  check "the daemon survives $program" kill -0 "$daemon"
done
reply=$(test_format '{v: .dataValue}')
check "the format test still runs formats" test "$reply" = '200 {"data":{"v":11}}' || echo "# reply: ${reply:0:300}"
check "env holds only the programs' variables" test "$(test_format '{e: env, n: ($ENV | length)}')" = \
  '200 {"data":{"e":{"VOQ_DEVICE_SN":"","VOQ_PROJECT_ID":"","VOQ_PROJECT_NAME":""},"n":3}}'
crashing='{"outputTopic":"dev/data","sendOutThreshold":{"mode":"immediately"},"enable":true,"format":"{v: ([] | .[2147483647] = 1)}"}'
check "a group whose format crashes the helper is refused" \
  bash -c "[[ '$(request POST "" "$crashing" voq-1)' == '400 '*'invalid payload, err:format apply error: jq: the program crashed'* ]]"
check "and not stored" bash -c "! grep -q 2147483647 '$folder/voq-1.json'"

# The monitor shows both enabled groups of voq-1 (they wait for their connection). It redraws
# every second until it is stopped: the check waits for a drawing that holds both.
PATH="$work:$PATH" "$voqclientd" monitor >"$work/monitor.out" 2>&1 &
monitor=$!
monitor_drew() { grep -q '1001' "$work/monitor.out" && grep -q '1002' "$work/monitor.out" && grep -q 'waiting' "$work/monitor.out"; }
wait_for 60 monitor_drew
kill "$monitor" 2>/dev/null
wait "$monitor" 2>/dev/null
check "monitor shows group 1001" grep -q '1001' "$work/monitor.out"
check "monitor shows group 1002" grep -q '1002' "$work/monitor.out"
check "the groups wait for their connection" grep -q 'waiting' "$work/monitor.out"

# The folder full: the change fails with the system's reason; the file and the list stay.
before=$(cat "$folder/voq-1.json")
dd if=/dev/zero of="$folder/filler" bs=1k count=64 2>/dev/null
big=$(printf '{"outputTopic":"dev/data","sendOutThreshold":{"mode":"immediately"},"enable":false,"description":"%01000d"}' 0)
list="[$big"
for _ in $(seq 1 20); do list="$list,$big"; done
list="$list]"
reply=$(request PUT "" "$list" voq-1)
check "PUT on a full file system answers 400" bash -c "[[ '$reply' == '400 '*'no space left on device'* ]]"
check "the file is unchanged" test "$(cat "$folder/voq-1.json")" = "$before"
check "the list is unchanged" bash -c "[[ '$(request GET "" "" voq-1)' == *'\"id\":1,'*'\"id\":2,'* ]]"
check "no temporary file is left" test ! -e "$folder/voq-1.json.tmp"
rm -f "$folder/filler"

check "DELETE /1 leaves group 2" bash -c "[[ '$(request DELETE /1 "" voq-1)' == '200 {\"data\":[{\"id\":2,'* ]]"

# SIGTERM while three endless programs run: the daemon stops at once, and its helpers with it.
for _ in 1 2 3; do test_format 'last(repeat(1))' >/dev/null & done
running() { [ "$(grep -c 'test format:last(repeat(1))' "$work/daemon.out")" -ge 4 ]; }
check "three endless format tests run" wait_for 20 running
helpers=$(pgrep -P "$daemon" | tr '\n' ' ')
check "the programs run in helpers of the daemon" test -n "$helpers"
kill -TERM "$daemon"
wait "$daemon"
check "the daemon stops with status 0" test $? -eq 0
daemon=0
gone() { for pid in $helpers; do kill -0 "$pid" 2>/dev/null && return 1; done; return 0; }
check "its helpers have ended" wait_for 20 gone
check "the groups stopped" grep -q 'message-group:voq-1:2\] - stopped' "$work/daemon.out"

if [ $failed -ne 0 ]; then
  echo "--- daemon output"; cat "$work/daemon.out"
  echo "--- monitor output"; cat "$work/monitor.out"
fi
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
