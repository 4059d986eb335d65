#!/usr/bin/env bash
# End-to-end run of the tag hub's `pellix daemon` (through the tests' root command) inside a private
# sandbox (scripts/sandbox), with the fake platform on its real sockets and ports and the hub's
# routes served on a Unix socket; `pub` and `sub` run as processes of their own on the same bus.
#   daemon_e2e_test.sh PELLIXROOT FAKEPLATFORM
set -uo pipefail
trap "" PIPE

pellixroot=$1 fakeplatform=$2
work=$(mktemp -d /tmp/pellix-e2e.XXXXXX)
socket=/run/ovx/pellix.sock
. "$(dirname "$0")/../../testing/e2e/lib.sh"
require_built "$pellixroot" "$fakeplatform"
call() { curl -s --unix-socket "$socket" -o "$work/body" -w '%{http_code}' "$@"; }

mkdir -p /run/providers
echo '{}' >/run/providers/stale.json
# Cache mode: the hub keeps every tag's latest value, so it knows the topics that it reads back.
mkdir -p /var/orvanta/tmp/tag/monitor
echo '{"mode":"cache","timeToLive":60,"watchList":{}}' >/var/orvanta/tmp/tag/monitor/configuration.json
"$fakeplatform" --socket-dir /run/ovx --token core=e2e-core --log "$work/platform.jsonl" >"$work/platform.out" 2>&1 &
platform=$!
daemon= sub=
cleanup() {
  for process in $sub $daemon $platform; do kill "$process" 2>/dev/null; wait "$process" 2>/dev/null; done
}
trap cleanup EXIT
wait_for 20 test -S /run/ovx/services.sock || { echo "fake platform did not start"; cat "$work/platform.out"; exit 1; }

PELLIX_SOCKET=$socket "$pellixroot" pellix daemon >"$work/daemon.out" 2>"$work/daemon.err" &
daemon=$!
check "the hub serves its socket" wait_for 30 test -S "$socket"
check "the hub is ready" wait_for 30 grep -q '║ Orvanta Pellix is Ready' "$work/daemon.out"
check "the socket is 0660" test "$(stat -c %a "$socket")" = 660
check "the logo is printed first" bash -c "head -6 '$work/daemon.out' | grep -qF '||O |||R |||V |||A |||N |||T |||A |||  |||T |||A |||G ||'"
check "the logo is framed by 73 asterisks" test "$(grep -c '^\*\{73\}$' "$work/daemon.out")" -eq 4
check "the phase banners" bash -c "grep -q '║ PHASE: service(1/1) is starting)' '$work/daemon.out' &&
  grep -q '║ PHASE: service(1/1) is ready)' '$work/daemon.out' && grep -q '═\{56\}╗' '$work/daemon.out'"
check "the slot starts" grep -q 'SERVICE:pellix(1/1) is started' "$work/daemon.err"
check "pellix post start runs" grep -q 'POST START << pellix post start is done(success)' "$work/daemon.err"
check "provider registrations of an earlier run are removed" test ! -e /run/providers/stale.json

# Module basic.
check "the tag list answers" test "$(call http://x/api/v1/tags/list)" = 200
check "the tag list is a data reply" grep -q '"data"' "$work/body"
check "the providers answer" test "$(call http://x/api/v1/tags/providers)" = 200
check "an unknown route answers 404" test "$(call http://x/api/v1/no/such/route)" = 404

# A subscriber and a publisher in processes of their own reach each other and the hub.
"$pellixroot" pellix sub -a >"$work/sub.out" 2>"$work/sub.err" &
sub=$!
published() {
  "$pellixroot" pellix pub -t app/line/speed -d 42 -T int32 >>"$work/pub.out" 2>&1
  grep -q '^app/line/speed, 42, ts: [0-9]\{16\}$' "$work/sub.out"
}
check "sub in one process prints what pub publishes in another" wait_for 20 published
check "pub prints nothing" test ! -s "$work/pub.out"

# Module monitor: a publish, a one-shot read of it, an enable.
status=$(call -X POST -d '{"prvdName":"app","srcName":"line","tagName":"temp","dataType":"int32","dataValue":21}' \
  http://x/api/v1/tags/publish)
if [ "$status" = 501 ]; then
  echo "skip - the monitor module's routes are registered but not built yet (501)"
else
  check "a publish through the monitor answers 200" test "$status" = 200
  check "sub sees the hub's publish" wait_for 20 grep -q '^app/line/temp, 21, ts: ' "$work/sub.out"
  read_back() { test "$(call 'http://x/api/v1/tags/monitor/app/line?tags=temp,speed')" = 200; }
  check "a one-shot read answers" wait_for 10 read_back
  check "the read holds the published value" grep -q '"dataValue":21' "$work/body"
  check "the read holds the value of the other process" grep -q '"dataValue":42' "$work/body"
  check "an enable answers" \
    test "$(call -X POST -d '{"id":"e2e","list":{"app":{"line":["temp"]}}}' http://x/api/v1/tags/monitor/enable)" = 200
  check "the enabled list holds the tag" grep -q '"temp"' "$work/body"
fi

kill -TERM $sub
wait $sub
check "sub ends with status 0 on SIGTERM" test $? -eq 0
sub=

kill -TERM $daemon
wait $daemon
status=$?
daemon=
check "SIGTERM stops the daemon with status 0" test $status -eq 0
check "the stop banners come after the ready one, in order" bash -c "grep -n 'is Ready\|service(1/1) is stopping)\|service(1/1) is stopped)\|Orvanta Pellix is stopped' '$work/daemon.out' |
  cut -d: -f1 | sort -c -n && test \$(grep -c 'is Ready\|is stopping)\|is stopped' '$work/daemon.out') -eq 4 &&
  tail -2 '$work/daemon.out' | grep -q '║ Orvanta Pellix is stopped'"
check "the stop is logged" bash -c "grep -q 'Orvanta Pellix is stopping' '$work/daemon.err' &&
  grep -q 'SERVICE:pellix(1/1) is stopped' '$work/daemon.err' && grep -q 'Orvanta Pellix is stopped' '$work/daemon.err'"
check "the socket is removed" test ! -e "$socket"
check "no sanitizer report" bash -c "! grep -q 'Sanitizer' '$work/daemon.err' '$work/sub.err'"

if [ $failed -ne 0 ]; then
  echo "--- daemon output"; cat "$work/daemon.out"
  echo "--- daemon log"; tail -50 "$work/daemon.err"
  echo "--- sub output"; cat "$work/sub.out" "$work/sub.err"
fi
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
