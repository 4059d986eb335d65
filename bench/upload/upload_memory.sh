#!/usr/bin/env bash
# The daemon's peak resident memory while 200 callers upload at once to each of its upload routes,
# each body at that route's bound (run through scripts/sandbox, as root; scripts/bench pins it and
# repeats it): a user's VPN profile of 1 MiB in a form (POST /api/v1/openvpn/profile), the enrolment
# certificate and key of together nearly 512 KiB (POST /api/v1/voq), the cloud's 1 MiB profile as
# Base64 in JSON (PATCH /api/v1/openvpn/voq), 1 MiB bodies to a path that no route serves, and last
# bodies of 127 MiB past the bound, sent in chunks, that are refused. The peak of each case is the
# kernel's high-water mark of the daemon's resident set, reset before the case; each is printed as
# the rise over the daemon's idle resident set, beside its goal, and as the peak itself.
#   upload_memory.sh VOQCLIENTD FAKEPLATFORM
set -uo pipefail

voqclientd=$1 fakeplatform=$2
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../testing/e2e/lib.sh"
. "$here/daemon.sh"
work=$(mktemp -d /tmp/voq-upload-memory.XXXXXX)
sock=/run/ovx/voqclient/connMgmt.sock
uploads=200 goal_mb=64

platform='' daemon=''
cleanup() {
  stop_daemon
  rm -rf "$work"
}
trap cleanup EXIT
start_daemon "$voqclientd" "$fakeplatform"

# at_once LABEL EXPECTED-STATUS CURL-ARGS...: the request $uploads times at once ("%n" in an
# argument becomes the caller's number); prints the daemon's peak RSS over them, and says so when
# a reply had another status.
at_once() {
  local label=$1 expected=$2 n pids=() wrong=0
  shift 2
  reset_peak
  for n in $(seq "$uploads"); do
    local args=("${@//%n/$n}")
    curl -s -o "$work/reply.$n" -w '%{http_code}' --unix-socket "$sock" "${args[@]}" >"$work/status.$n" &
    pids+=($!)
  done
  wait "${pids[@]}"
  for n in $(seq "$uploads"); do
    [ "$(cat "$work/status.$n")" = "$expected" ] || wrong=$((wrong + 1))
  done
  if [ $wrong -ne 0 ]; then
    for n in $(seq "$uploads"); do
      [ "$(cat "$work/status.$n")" = "$expected" ] && continue
      echo "note: $wrong of $uploads replies were not $expected, e.g. $(cat "$work/status.$n") $(head -c 200 "$work/reply.$n")"
      break
    done
  fi
  peak "$uploads uploads at once, $label" "$idle" "$goal_mb"
}

idle=$(field VmRSS:)
figure "daemon idle before the uploads RSS" "$(mb "$idle")" MB

# profile FILE SIZE: a client profile of exactly SIZE bytes, padded with comment lines.
profile() {
  { printf 'client\ndev tun\nproto udp\nremote vpn.example.net 1194\nnobind\n'
    yes '# padding of the remote-access profile for the benchmark, no directive here' | head -c "$2"
  } | head -c "$2" >"$1"
}
# The form's own bytes (boundaries, part heads) stay within the route's allowance for them.
profile "$work/user.ovpn" $((1024 * 1024))
at_once "1 MiB profile each (POST /openvpn/profile)" 200 -X POST -F "filename=@$work/user.ovpn;filename=user%n.ovpn" \
  http://x/api/v1/openvpn/profile

# The enrolment pair, 500 KiB in all: the certificate file takes certificate blocks alone, so it
# carries the certificate again and again as its chain; the key file has explanatory text before
# its block, as RFC 7468 allows.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/O=Acme/CN=BENCH-DEVICE" \
  -keyout "$work/enroll.key" -out "$work/enroll.crt" 2>/dev/null
pad() { yes 'explanatory text before the PEM block, as RFC 7468 allows' | head -c "$1"; echo; }
: >"$work/padded.crt"
while [ "$(stat -c %s "$work/padded.crt")" -lt $((250 * 1024)) ]; do cat "$work/enroll.crt" >>"$work/padded.crt"; done
{ pad $((249 * 1024)); cat "$work/enroll.key"; } >"$work/padded.key"
at_once "500 KiB certificate and key each (POST /voq)" 200 -X POST -F "caCertFile=@$work/padded.crt" \
  -F "caPkFile=@$work/padded.key" -F enable=false http://x/api/v1/voq

# The cloud's profile needs the cloud connection on, which hands the VPN to the service.
curl -s -o /dev/null --unix-socket "$sock" -X PATCH -d '{"connection":{"enable":true}}' http://x/api/v1/voq
printf '{"profile":"%s"}' "$(base64 -w0 "$work/user.ovpn")" >"$work/patch.json"
at_once "1 MiB profile as Base64 in JSON each (PATCH /openvpn/voq)" 200 -X PATCH \
  -H 'Content-Type: application/json' --data-binary "@$work/patch.json" http://x/api/v1/openvpn/voq

# A path that no route serves is answered without its body.
head -c $((1024 * 1024)) /dev/zero >"$work/zeros"
at_once "1 MiB each to a path without a route (POST /nowhere)" 404 -X POST --data-binary "@$work/zeros" \
  http://x/api/v1/nowhere

# Past the bound, in chunks (no length to refuse by): each refused once it passes the bound.
reset_peak
pids=()
for n in $(seq "$uploads"); do
  head -c $((127 * 1024 * 1024)) /dev/zero | curl -s -o /dev/null -w '%{http_code}' --unix-socket "$sock" -X POST \
    -H 'Content-Type: multipart/form-data; boundary=x' -T - http://x/api/v1/openvpn/profile >"$work/status.$n" &
  pids+=($!)
done
wait "${pids[@]}"
refused=$(cat "$work"/status.* | grep -o 413 | wc -l)
[ "$refused" -eq "$uploads" ] ||
  echo "note: $refused of $uploads replies were 413; by status: $(cat "$work"/status.* | sort | uniq -c | tr -s ' \n' ' ')"
peak "$uploads uploads at once, 127 MiB each past the bound, refused 413 (POST /openvpn/profile)" "$idle" "$goal_mb"
