#!/usr/bin/env bash
# The daemon against hostile local clients of its HTTP API (run through scripts/sandbox, as root;
# scripts/bench pins it and repeats it). The peak of its resident memory while 256 clients send
# heads of 1 MiB that never end; while 200 and then 1,000 clients open the monitor's event stream
# (GET /api/v1/remotectl/info) with a head of 1 MiB each (1 KiB short of it, within the 1 MiB that
# servers commonly take); and while 1,000 open it with a head just within the daemon's bound of
# 64 KiB. Then how long a user's upload of a 200 KiB VPN profile takes while 8 clients each send
# the head of an 8 MiB message (PUT /api/v1/remotectl/connections/voq-1/message) and then one
# byte every 2 s, connecting again at once when they are cut off. Each peak is the kernel's
# high-water mark of the daemon's resident set, reset before the case, printed as its rise over
# the daemon's idle resident set beside its goal, and as the peak itself; each upload's time
# beside its goal.
#   hostile_clients.sh VOQCLIENTD FAKEPLATFORM HOSTILE_CLIENTS
set -uo pipefail

voqclientd=$1 fakeplatform=$2 hostile_clients=$3
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../testing/e2e/lib.sh"
. "$here/daemon.sh"
work=$(mktemp -d /tmp/voq-hostile-clients.XXXXXX)
sock=/run/ovx/voqclient/connMgmt.sock
goal_mb=64 goal_s=10 uploads=3

platform='' daemon='' tricklers=''
cleanup() {
  [ -n "$tricklers" ] && kill "$tricklers" 2>/dev/null && wait "$tricklers" 2>/dev/null
  stop_daemon
  rm -rf "$work"
}
trap cleanup EXIT
start_daemon "$voqclientd" "$fakeplatform"

idle=$(field VmRSS:)
figure "daemon idle before the hostile clients RSS" "$(mb "$idle")" MB

# heads LABEL EXPECTED COUNT SIZE END: COUNT clients at once, each opening the event stream with
# a head of SIZE bytes (ended when END is 1); prints the daemon's peak RSS over them, and says so
# when the replies were not EXPECTED (a line of hostile_clients' summary).
heads() {
  local label=$1 expected=$2 count=$3 size=$4 end=$5
  reset_peak
  "$hostile_clients" heads "$sock" "$count" "$size" /api/v1/remotectl/info "$end" >"$work/heads.out" 2>&1
  peak "$label" "$idle" "$goal_mb"
  grep -qx "$expected" "$work/heads.out" || echo "note: not $expected: $(tr '\n' ' ' <"$work/heads.out")"
}
large=$((1023 * 1024))
heads "256 clients with a head of 1 MiB that never ends" "status 431 256" 256 $large 0
heads "200 event-stream requests with a head of 1 MiB each" "status 431 200" 200 $large 1
heads "1000 event-stream requests with a head of 1 MiB each" "status 431 1000" 1000 $large 1
# Heads within the bound are served: as many streams as the daemon serves at once hold theirs.
heads "1000 event-stream requests with a head of 63 KiB each" "status 200 256" 1000 $((63 * 1024)) 1

# The user's profile, 200 KiB, padded with comment lines.
{ printf 'client\ndev tun\nproto udp\nremote vpn.example.net 1194\nnobind\n'
  yes '# padding of the remote-access profile for the benchmark, no directive here' | head -c $((200 * 1024))
} | head -c $((200 * 1024)) >"$work/user.ovpn"
"$hostile_clients" trickle "$sock" 8 $((8 * 1024 * 1024)) /api/v1/remotectl/connections/voq-1/message \
  >"$work/trickle.out" 2>&1 &
tricklers=$!
wait_for 20 grep -q '^trickling 8' "$work/trickle.out" || { echo "the trickling clients did not start"; exit 1; }
# Long enough for the first of them to hold the whole body budget and fall behind.
sleep 3
label="user's 200 KiB profile upload (POST /openvpn/profile) beside 8 clients trickling 8 MiB messages, answered in"
for n in $(seq "$uploads"); do
  result=$(curl -s -o "$work/reply" -w '%{http_code} %{time_total}' --max-time 60 --unix-socket "$sock" -X POST \
    -F "filename=@$work/user.ovpn;filename=user$n.ovpn" http://x/api/v1/openvpn/profile)
  read -r status seconds <<<"$result"
  figure "$label" "$seconds" s "$goal_s"
  [ "$status" = 200 ] || echo "note: the upload was answered $status: $(head -c 200 "$work/reply")"
done
kill "$tricklers"
wait "$tricklers"
tricklers=
echo "note: the daemon cut the trickling clients off $(awk '/^dropped/ { print $2 }' "$work/trickle.out") times"
