#!/usr/bin/env bash
# The daemon against hostile local clients, in a private sandbox (scripts/sandbox): oversized
# headers on its HTTP socket, a body announced to a path without a route and never sent, then a
# thousand idle connections under a task limit of its current task count plus 400, as a service
# manager's TasksMax gives. The task limit needs root and a pids cgroup controller (v1 or v2);
# without them that part is skipped and the test reports "skipped".
#   daemon_limits_e2e_test.sh VOQCLIENTD FAKEPLATFORM IDLE_CLIENTS
set -uo pipefail

voqclientd=$1 fakeplatform=$2 idle_clients=$3
work=$(mktemp -d /tmp/voq-limits.XXXXXX)
socket=/run/ovx/voqclient/connMgmt.sock
. "$(dirname "$0")/../../testing/e2e/lib.sh"
require_built "$voqclientd" "$fakeplatform" "$idle_clients"
skipped=0

platform= daemon= idle= group=
cleanup() {
  exec 7>&- 2>/dev/null
  for pid in $idle $daemon $platform; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  [ -n "$group" ] && rmdir "$group" 2>/dev/null
}
trap cleanup EXIT

"$fakeplatform" --socket-dir /run/ovx --token voqclient=e2e-token >"$work/platform.out" 2>&1 &
platform=$!
wait_for 20 test -S /run/ovx/services.sock || { echo "fake platform did not start"; cat "$work/platform.out"; exit 1; }
"$voqclientd" daemon >"$work/daemon.out" 2>&1 &
daemon=$!
wait_for 30 test -S "$socket" || { echo "the daemon did not listen"; cat "$work/daemon.out"; exit 1; }

services() { curl -s --max-time 20 --unix-socket "$socket" http://x/api/v1/remotectl/services | grep -q '"data"'; }

# Header fields longer than the parser keeps.
big=$(head -c 70000 /dev/zero | tr '\0' a)
not_431=0
for _ in $(seq 300); do
  code=$(curl -s -o /dev/null -w '%{http_code}' --unix-socket "$socket" -H "X-Big: $big" \
    http://x/api/v1/remotectl/services)
  [ "$code" = 431 ] || not_431=$((not_431 + 1))
done
check "300 requests with a 70 KiB header are each answered 431" test $not_431 -eq 0
check "the daemon answers a good request after them" services

# A path without a route is answered from the head: the body it announces is not waited for.
unrouted() {
  [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 --unix-socket "$socket" -X POST \
    -H 'Content-Length: 1000' --data-binary @/dev/null http://x/api/v1/nowhere)" = 404 ]
}
check "a body announced to a path without a route and never sent is not waited for (404)" unrouted

# A thousand idle connections under a task limit.
pids_group() {  # prints a new pids cgroup folder, or nothing
  local point
  point=$(awk '$3 == "cgroup2" { print $2; exit }' /proc/mounts)
  if [ -n "$point" ] && grep -qw pids "$point/cgroup.controllers" 2>/dev/null; then
    echo +pids >"$point/cgroup.subtree_control" 2>/dev/null
  else
    point=$(awk '$3 == "cgroup" && $4 ~ /(^|,)pids(,|$)/ { print $2; exit }' /proc/mounts)
  fi
  [ -n "$point" ] || return
  mkdir -p "$point/voq-limits-$$" 2>/dev/null && test -e "$point/voq-limits-$$/pids.max" && echo "$point/voq-limits-$$"
}
group=$(pids_group)
if [ -n "$group" ] && echo "$daemon" >"$group/cgroup.procs" 2>/dev/null; then
  limit=$(($(cat "$group/pids.current") + 400))
  echo "$limit" >"$group/pids.max"
  mkfifo "$work/hold"
  "$idle_clients" "$socket" 1000 <"$work/hold" >"$work/idle.out" 2>&1 &
  idle=$!
  exec 7>"$work/hold"
  check "1,000 idle connections are open" wait_for 60 grep -qx "open 1000" "$work/idle.out"
  check "the daemon answers a good request meanwhile" services
  check "the daemon lives on under its task limit of $limit" kill -0 $daemon
  exec 7>&-
  wait $idle
  idle=
else
  skipped=1
  echo "skip - 1,000 idle connections under a task limit: needs root and a pids cgroup controller (v1 or v2)"
fi

kill -TERM $daemon
wait $daemon
status=$?
daemon=
check "SIGTERM stops the daemon with status 0" test $status -eq 0
check "the daemon logs \"all stopped\"" grep -q 'all stopped' "$work/daemon.out"

if [ $failed -ne 0 ]; then
  echo "--- daemon output"
  tail -50 "$work/daemon.out"
fi
echo "$passed passed, $failed failed"
[ $failed -eq 0 ] || exit 1
[ $skipped -eq 0 ] || exit 77
