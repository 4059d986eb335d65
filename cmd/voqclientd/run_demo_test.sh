#!/usr/bin/env bash
# scripts/run as a newcomer runs it, with the daemon and its peers for real (the built programs,
# stand-ins for cmake and dpkg-query so that nothing is installed or built): the lock is held by
# the run alone and names the pid that stops it; a healthy run logs no error and records the
# cloud's messages a line each; the VPN switched on as the README shows writes nothing into the
# host's /etc and /var/lib, and no run makes anything at the host's /, /var or /run; the run stops
# cleanly (the daemon's "all stopped", no program left, the lock free, status 0) when its terminal
# hangs up, when the named pid gets a TERM, and when that pid is killed outright; and a run whose
# daemon or broker is killed ends by itself with a status that says so. Writes that would reach the
# host land in overlays that this test lays over /etc and /var/lib in a mount namespace of its own,
# which must stay empty; its /, /var and /run are its own (scripts/private-root.sh), without the
# device's folders that a host may have from elsewhere, and must keep what they held.
#   run_demo_test.sh REPOSITORY BUILD_TREE VOQCLIENTD FAKEPLATFORM FAKECLOUD WSREAD
set -uo pipefail

repo=$1 tree=$2
skip() {
  echo "SKIPPED: the demo run $*"
  exit 77
}
if [ "${VOQ_RUN_DEMO_OVERLAY:-}" != 1 ]; then
  [ "$(id -u)" = 0 ] || skip "needs root (scripts/run's namespaces)"
  unshare --mount --net --propagation private true 2>/dev/null || skip "cannot make namespaces here"
  export VOQ_RUN_DEMO_OVERLAY=1
  exec unshare --mount --propagation private "$0" "$@"
fi
shift 2
. "$repo/testing/e2e/lib.sh"
require_built "$@"

work=$(mktemp -d /tmp/voq-run-demo.XXXXXX)
cleanup() {
  local pid
  # A run left by a failed check: its front asks it to stop.
  for pid in $(cat "$work/fronts" 2>/dev/null); do kill -TERM "$pid" 2>/dev/null; done
  for pid in $(cat "$work/fronts" 2>/dev/null); do wait_for 60 bash -c "! kill -0 $pid 2>/dev/null"; done
  umount /etc /var/lib 2>/dev/null
  umount "$work/overlay" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The test's own /run, where mount(8) may make what it likes (-n: not over the host's).
mount -n -t tmpfs tmpfs /run || skip "cannot mount a tmpfs"
# What would change the host's /etc or /var/lib lands in an upper folder instead.
mkdir -p "$work/overlay"
mount -t tmpfs tmpfs "$work/overlay" || skip "cannot mount a tmpfs"
for folder in etc var-lib; do mkdir -p "$work/overlay/$folder" "$work/overlay/$folder.work"; done
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/overlay/etc,workdir=$work/overlay/etc.work" /etc ||
  skip "cannot lay an overlay over /etc"
mount -t overlay overlay -o "lowerdir=/var/lib,upperdir=$work/overlay/var-lib,workdir=$work/overlay/var-lib.work" \
  /var/lib || skip "cannot lay an overlay over /var/lib"
host_writes() { (cd "$work/overlay" && find etc var-lib -mindepth 1); }
# A folder made at the host's /, in /var or in /run lands in the test's own root instead.
. "$repo/scripts/private-root.sh"
private_root /boot_device /host /var/orvanta || skip "cannot make a root of its own"
host_entries() { ls -A / /var /run; }
host_entries >"$work/entries.before"

# A build tree of the built programs, and stand-ins that find everything installed and built.
build=$work/build
mkdir -p "$build/cmd/voqclientd" "$build/testing/fakeplatform" "$build/testing/fakecloud" "$build/testing/e2e" \
  "$work/bin"
ln -s "$1" "$build/cmd/voqclientd/voqclientd"
ln -s "$2" "$build/testing/fakeplatform/fakeplatform"
ln -s "$3" "$build/testing/fakecloud/fakecloud"
ln -s "$4" "$build/testing/e2e/wsread"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/cmake"
printf '#!/bin/sh\nprintf "install ok installed"\n' >"$work/bin/dpkg-query"
chmod 0755 "$work/bin/cmake" "$work/bin/dpkg-query"
# A profile openvpn takes as it stands (its CA, certificate and key inline), for a server that is
# not there: openvpn keeps trying, as a user's would while the office is out of reach.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Office Test CA" \
  -keyout "$work/vpn.key" -out "$work/vpn.crt" >/dev/null 2>&1
{
  printf 'client\ndev tun\nremote 192.0.2.1 1194\n'
  printf '<ca>\n%s\n</ca>\n<cert>\n%s\n</cert>\n<key>\n%s\n</key>\n' \
    "$(cat "$work/vpn.crt")" "$(cat "$work/vpn.crt")" "$(cat "$work/vpn.key")"
} >"$build/office.ovpn"

front=0 inner=0
start() {  # start NAME: a run in a session of its own, as a shell starts a job; $front, $inner
  local name=$1
  env -i PATH="$work/bin:/usr/sbin:/usr/bin:/sbin:/bin" VOQ_BUILD_DIR="$build" \
    VOQ_SANDBOX_KEEP="$repo:$tree:$build" setsid "$repo/scripts/run" >"$work/$name.out" 2>&1 &
  front=$!
  echo "$front" >>"$work/fronts"
  inner=0
  # Until it runs, or it has ended (a run whose peers did not start says so and stops).
  running_or_ended() { grep -q '^== running' "$work/$name.out" || ! kill -0 "$front" 2>/dev/null; }
  wait_for 300 running_or_ended
  if ! grep -q '^== running' "$work/$name.out"; then
    check "$name: the run starts" false
    echo "--- $name"
    cat "$work/$name.out" "$build/run/daemon.out" 2>/dev/null | tail -n 60
    return 1
  fi
  inner=$(grep -o 'nsenter -t [0-9]*' "$work/$name.out" | cut -d' ' -f3)
}
# The processes that have the lock file open.
holders() {
  local key
  key=$(stat -L -c '%d %i' "$build/run.lock")
  find -L /proc/[0-9]*/fd -mindepth 1 -maxdepth 1 -printf '%D %i %p\n' 2>/dev/null |
    awk -v key="$key" '$1 " " $2 == key { split($3, part, "/"); print part[3] }' | sort -un | paste -sd' '
}
# Inside the run's sandbox.
inside() { nsenter -t "$inner" -m -n "$@"; }
api() {  # api METHOD PATH [CURL ARGS...]: the status and the body
  local method=$1 path=$2
  shift 2
  inside curl -s -w ' %{http_code}' --unix-socket /run/ovx/voqclient/connMgmt.sock -X "$method" "$@" \
    "http://localhost$path"
}
ended() { ! kill -0 "$front" 2>/dev/null; }
status_is() {  # status_is STATUS: the run has ended, with that status
  ended || { echo "# the run has not ended"; return 1; }
  wait "$front"
  local status=$?
  [ $status -eq "$1" ] && return 0
  echo "# the run ended with status $status"
  return 1
}
daemon_stopped() { tail -n 1 "$build/run/daemon.out" | grep -q 'all stopped'; }
# No program of the run's build tree (the daemon, the fakes, mosquitto with its configuration there).
nothing_left() { ! pgrep -f "$build/" >/dev/null; }
stopped_cleanly() {  # stopped_cleanly NAME
  check "$1: the run ends" wait_for 120 ended
  check "$1: the daemon stopped cleanly" daemon_stopped
  check "$1: the run says so" grep -q "the daemon stopped with status 0; its log says: .*all stopped" \
    "$work/$1.out"
  check "$1: no program of the run is left" nothing_left
  check "$1: the lock is free" flock -n "$build/run.lock" true
  check "$1: the run's status is 0" status_is 0
}

# --- A run whose terminal hangs up, after the VPN was switched on as the README shows.
no_error() {
  ! grep -q '^\[ERRO\]' "$build/run/daemon.out" && return 0
  grep '^\[ERRO\]' "$build/run/daemon.out" | head -5 | cut -c1-400 | sed 's/^/# /'
  return 1
}
if start hangup; then
  # The fake platform answers every route the daemon asks for: the twin's properties, the
  # daemon's own routes passed on to it, the software-update query.
  check "a healthy demo logs no error" no_error
  # A line a message, headed by its topic: no NUL, no line that is a part of a message.
  one_line_each() {
    local file=$build/run/cloud.mqtt
    [ -s "$file" ] && tr -d '\0' <"$file" | cmp -s - "$file" &&
      ! grep -v '^\(\$aws/things/\|voq/\)[^ ]* ' "$file"
  }
  check "cloud.mqtt holds the device's messages a line each" one_line_each
  env -i PATH="$work/bin:/usr/sbin:/usr/bin:/sbin:/bin" VOQ_BUILD_DIR="$build" "$repo/scripts/run" \
    >"$work/second.out" 2>&1
  check "a second run is refused" test $? -eq 1
  check "and names the run's pid, which stops it" \
    grep -q "another scripts/run (pid $front) still runs .*(Ctrl-C in its shell, or kill $front)" "$work/second.out"
  check "the run alone holds the lock" test "$(holders)" = "$front"

  link_off() { [[ "$(api PATCH /api/v1/voq -d '{"connection":{"enable":false}}')" == *' 200' ]]; }
  check "the cloud link goes off" link_off
  uploaded() { [[ "$(api POST /api/v1/openvpn/profile -F "filename=@$build/office.ovpn")" == *' 200' ]]; }
  check "a profile is uploaded" wait_for 30 uploaded
  switched() { [[ "$(api PUT /api/v1/openvpn -d '{"enable":true}')" == *'"enable openvpn client"'*' 200' ]]; }
  check "the VPN goes on (after the 3 s the service stays busy)" wait_for 30 switched
  check "its log-rotation rule is written, in the sandbox" wait_for 30 inside test -s /etc/logrotate.d/openvpn
  check "and logrotate has run on it, in the sandbox" wait_for 30 inside test -e /var/lib/logrotate/status
  refused() { [[ "$(api PATCH /api/v1/voq -d '{"connection":{"enable":true}}')" == *'"service is not ready, is OpenVPN service running?"'*' 400' ]]; }
  check "the cloud link cannot go on beside the VPN" wait_for 30 refused

  kill -HUP -- "-$front"
  stopped_cleanly hangup
  check "nor with the VPN on, nor on its way out" no_error
fi
check "the host's /etc and /var/lib are unchanged" test -z "$(host_writes)"
host_writes | head -n 20

# --- A TERM to the pid that the lock names.
if start term; then
  kill -TERM "$(tr -cd 0-9 <"$build/run.lock")"
  stopped_cleanly term
fi

# --- That pid killed outright: the run is asked to stop all the same.
if start kill; then
  kill -KILL "$front"
  check "kill: the run stops all the same" wait_for 120 grep -q "the daemon stopped with status 0" "$work/kill.out"
  check "kill: the daemon stopped cleanly" daemon_stopped
  check "kill: no program of the run is left" wait_for 60 nothing_left
  check "kill: the lock is free" flock -n "$build/run.lock" true
fi

# --- The daemon, then the broker, killed with SIGKILL: the run ends by itself, says why, stops
# the rest and ends with a status that tells a failed run. (The cloud's MQTT clients lose the
# broker with it, and one of them may be the peer named.)
while read -r name pattern status said; do
  start "$name" || continue
  pkill -KILL -f "$pattern"
  check "$name: the run ends by itself" wait_for 120 ended
  check "$name: says why" grep -q "$said" "$work/$name.out"
  check "$name: no program of the run is left" wait_for 60 nothing_left
  check "$name: the lock is free" flock -n "$build/run.lock" true
  check "$name: the run's status is $status" status_is "$status"
done <<TABLE
daemon-killed ^$build/cmd/voqclientd/voqclientd 137 ^== the daemon ended by itself with status 137 (SIGKILL)
broker-killed ^/usr/sbin/mosquitto.*$build/ 1 ^!! a peer ended by itself with status [1-9]
TABLE

host_entries >"$work/entries.after"
check "no run made anything at the host's /, /var or /run" cmp -s "$work/entries.before" "$work/entries.after"
diff "$work/entries.before" "$work/entries.after" | grep '^>' | head -n 20

if [ "$failed" -ne 0 ]; then
  for name in hangup second term kill daemon-killed broker-killed; do echo "--- $name"; tail -n 30 "$work/$name.out" 2>/dev/null; done
  echo "--- daemon.out"
  tail -n 40 "$build/run/daemon.out" 2>/dev/null
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
