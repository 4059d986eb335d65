#!/usr/bin/env bash
# What the root daemon hands to openvpn and the setting files it writes, against a process of group 0
# that is not root (group 0 reaches the API socket, 0660, and may write the folders that the daemon
# opens to its group: the API socket's folder, the store's and the message groups' folders, 1775).
# Built daemon, fake platform and a stand-in openvpn that records what it was given, inside a
# private sandbox (scripts/sandbox).
# - openvpn's profile copy and management socket lie in a folder that only root can change, down
#   its whole path: the group cannot rename it, plant its own, or write into it, and a folder the
#   group planted where the copy used to be is never read.
# - A file that the group placed in the store's or the message groups' folder under the name of the
#   daemon's temporary file (a hard link to a file of group 0) is neither rewritten nor opened to
#   others by the daemon's writes.
# - The group may add entries to the folders open to it (sockets, store, messages, twin; 1775) but
#   cannot move or remove root's sockets and files there; the certificate folder takes nothing.
# - What the group plants among the setting files (a pipe, a link to /dev/zero, a huge file, a
#   folder, a socket) is named in the log and skipped: restarts answer at once, the daemon starts.
# - What the group puts at the sockets' names while the daemon is stopped (a listener of its own, a
#   file) is replaced at the start: root's calls reach the daemon, and no hidden name stays.
#   group_writer_e2e_test.sh VOQCLIENTD FAKEPLATFORM FAKEOPENVPN_FOLDER
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../testing/e2e/lib.sh
. "$here/../../testing/e2e/lib.sh"

voqclientd=$1 fakeplatform=$2 fakes=$3
require_built "$voqclientd" "$fakeplatform"
work=$(mktemp -d /tmp/voq-group-writer-e2e.XXXXXX)
chmod 0755 "$work"
sock=/run/ovx/voqclient/connMgmt.sock
data=/var/orvanta/data/voqclient
folder=/boot_device/p4/orvanta/voqclient/voq_device_x509
root_only=/run/openvpn/voqclient

# The writer: nobody's user, group 0, no other groups.
as_group0() { setpriv --reuid=65534 --regid=0 --clear-groups "$@"; }
as_group0 true 2>/dev/null || { echo "SKIPPED: setpriv cannot take another user here"; exit 77; }

mkdir -p /etc/logrotate.d && mount -t tmpfs -o mode=0755 tmpfs /etc/logrotate.d
mkdir -p "$work/bin"
cp "$fakes/openvpn" "$fakes/logrotate" "$work/bin/"
echo wait >"$work/bin/exit"
export PATH="$work/bin:$PATH"

platform=
daemon=0
impostor=
cleanup() {
  [ "$daemon" != 0 ] && kill -KILL "$daemon" 2>/dev/null
  [ -n "$impostor" ] && kill "$impostor" 2>/dev/null
  kill "$platform" 2>/dev/null
  wait 2>/dev/null
}
trap cleanup EXIT
start_platform

mkdir -p "$folder"
printf '{"ready":true,"connection":{"enable":false,"retryDelaySec":10,"jexTarget":"prod"}}' >"$folder/voq.json"
start_daemon "$work/daemon.out"
as_request() {  # as_request METHOD PATH [BODY] [CONNECTION]: the request made by the writer of group 0
  as_group0 curl -s -o /dev/null -w '%{http_code}' --unix-socket "$sock" -X "$1" -H 'Content-Type: application/json' \
    ${4:+-H "connectionid: $4"} ${3:+--data-binary "$3"} "http://x$2"
}
check "the writer of group 0 reaches the API" test "$(as_request GET /api/v1/openvpn)" = 200

# 1. openvpn's folder. The writer plants a folder where the copy used to be, with a profile that loads
# a library, and tries to take the root-only folder.
as_group0 mkdir -p /run/ovx/voqclient/openvpn
printf 'client\ndev tun\nremote 192.0.2.1 1194\nplugin /tmp/x.so\n' | as_group0 tee /run/ovx/voqclient/openvpn/profile.ovpn >/dev/null
printf 'client\ndev tun\nremote 192.0.2.1 1194\n' >"$work/office.ovpn"
expect "a profile is taken" '200 {"message":"Upload config successfully"}' \
  POST /api/v1/openvpn/profile "" -F "filename=@$work/office.ovpn"
expect "PUT /openvpn switches the VPN on" '200 {"message":"enable openvpn client"}' PUT /api/v1/openvpn \
  '{"enable":true}'
# The stand-in files its call last: once the call is there, what it read is too.
check "openvpn runs" wait_for 10 test -s "$work/bin/calls/1"
config=$(tr '\0' '\n' <"$work/bin/calls/1" | grep -A1 -x -- --config | tail -1)
management=$(tr '\0' '\n' <"$work/bin/calls/1" | grep -A1 -x -- --management | tail -1)
check "on the copy in the root-only folder" test "$config" = "$root_only/profile.ovpn"
check "beside its management socket" test "$management" = "$root_only/management.sock"
check "openvpn read the checked profile" cmp -s "$work/bin/configs/1" "$work/office.ovpn"
only_root_changes() {  # only_root_changes PATH: every folder from / to PATH is root's and written by root alone
  local path=$1
  [[ "$path" == /* ]] || return 1
  while [ "$path" != / ]; do
    path=$(dirname "$path")
    [ ! -L "$path" ] && [ "$(stat -c %u "$path")" = 0 ] || return 1
    [ $((0$(stat -c %a "$path") & 022)) = 0 ] || [ $((0$(stat -c %a "$path") & 01000)) != 0 ] || return 1
  done
}
check "every folder on the copy's way is root's alone" only_root_changes "$config"
check "the folder is root's and closed (0700)" test "$(stat -c '%U %a' "$root_only")" = "root 700"
check "the writer cannot rename the folder" bash -c "! setpriv --reuid=65534 --regid=0 --clear-groups mv '$root_only' /run/openvpn/x 2>/dev/null"
check "nor put a folder of its own beside it" bash -c "! setpriv --reuid=65534 --regid=0 --clear-groups mkdir /run/openvpn/y 2>/dev/null"
check "nor write into it" bash -c "! setpriv --reuid=65534 --regid=0 --clear-groups touch '$root_only/z' 2>/dev/null"
check "nor change the copy" bash -c "! setpriv --reuid=65534 --regid=0 --clear-groups sh -c 'echo plugin /x >>$config' 2>/dev/null"
check "the planted folder was never read nor written" \
  grep -q '^plugin /tmp/x.so$' /run/ovx/voqclient/openvpn/profile.ovpn
# The switch answers once the busy flag of the last change has cleared.
disabled() { [[ "$(request PUT /api/v1/openvpn '{"enable":false}')" == '200 {"message":"disable openvpn client"}' ]]; }
check "PUT /openvpn switches the VPN off" wait_for 10 disabled
# Made wider by root itself, the folder is refused, and openvpn does not start.
chmod 0755 "$root_only"
busy_cleared() { [[ "$(request PUT /api/v1/openvpn '{"enable":true}')" != *busy* ]]; }
check "a folder that others may enter stops the start" wait_for 10 busy_cleared
check "  naming the folder" grep -q "is open to writers other than root: its mode is 755, not 700" "$work/body"
check "  and openvpn did not run again" test ! -e "$work/bin/calls/2"
chmod 0700 "$root_only"

# 2. The setting files. The writer links a file of group 0 under the name a write's temporary file
# had, in the store's and in the message groups' folders, and has the daemon write both.
victim=/var/orvanta/data/victim
printf 'of group 0\n' >"$victim"
chmod 0660 "$victim"
check "the writer cannot swap the store's folder" bash -c "! setpriv --reuid=65534 --regid=0 --clear-groups mv '$data/store' '$data/store.x' 2>/dev/null"
as_group0 ln "$victim" "$data/store/voq-1.json.tmp"
as_group0 ln "$victim" "$data/messages/voq-1.json.tmp"
store='{"enable":false,"targetDiskName":"Data","desiredDiskCacheSizeMB":10,"timeToLiveSec":0,"dropBehavior":"oldest"}'
check "the store setting is written" test "$(as_request PUT /api/v1/remotectl/plugins/stores "$store" voq-1)" = 200
group='{"outputTopic":"dev/data","sendOutThreshold":{"mode":"immediately"},"enable":true,"id":7}'
check "a message group is written" test "$(as_request POST /api/v1/remotectl/plugins/messages "$group" voq-1)" = 200
check "the linked file keeps its content" test "$(cat "$victim")" = "of group 0"
check "and its mode" test "$(stat -c %a "$victim")" = 660
check "the store's file is a file of its own" test "$(stat -c '%h %a' "$data/store/voq-1.json")" = "1 644"
check "the message groups' file too" test "$(stat -c '%h %a' "$data/messages/voq-1.json")" = "1 644"
check "the store's file holds the setting" grep -q '"targetDiskName": "Data"' "$data/store/voq-1.json"

# 3. The folders open to the group keep that access, but not to what is root's: the writer may add
# an entry, never move or remove a socket or a file of root's (a socket moved aside and listened at
# in its place once took the next root request, a login with its password).
sockets=/run/ovx/voqclient
as_group0_fails() { ! as_group0 "$@" 2>/dev/null; }
touch "$data/twin/root.note"
for entry in "$sockets/connMgmt.sock" "$sockets/remotectrl.sock" "$data/store/voq-1.json" \
  "$data/messages/voq-1.json" "$data/twin/root.note"; do
  where=$(dirname "$entry")
  check "the writer may add an entry to $where" as_group0 touch "$where/writer.note"
  check "  and remove its own" as_group0 rm "$where/writer.note"
  check "  but cannot move $(basename "$entry") aside" as_group0_fails mv "$entry" "$entry.aside"
  check "  nor remove it" as_group0_fails rm -f "$entry"
  check "  which stays root's" test "$(stat -c %u "$entry")" = 0
done
check "the API socket still answers root" test "$(curl -s -o /dev/null -w '%{http_code}' --unix-socket "$sock" http://x/api/v1/voq)" = 200
check "the device certificate folder takes nothing from the writer" as_group0_fails touch "$folder/writer.note"

# 4. What a local user can plant among the setting files that the daemon reads: each is named in the
# log and skipped; nothing waits on a pipe, follows a link or reads a file whole.
plant() {  # plant FOLDER: a pipe, a link to /dev/zero, a huge (sparse) file, a folder and a socket
  as_group0 mkfifo "$1/fifo.json"
  as_group0 ln -s /dev/zero "$1/zero.json"
  as_group0 truncate -s 4G "$1/huge.json"
  as_group0 mkdir "$1/folder.json"
  as_group0 perl -MIO::Socket::UNIX -e 'IO::Socket::UNIX->new(Type => SOCK_STREAM(), Local => $ARGV[0]) or die' \
    "$1/socket.json"
}
plant "$data/store"
plant "$data/messages"
restarted() {  # restarted PLUGIN: PUT .../PLUGIN/restart answers 200 within 20 s
  test "$(curl -s -o /dev/null -w '%{http_code}' --max-time 20 --unix-socket "$sock" -X PUT \
    "http://x/api/v1/remotectl/plugins/$1/restart")" = 200
}
check "the stores restart at once beside them" restarted stores
check "the message groups too" restarted messages
for name in fifo zero huge socket; do
  for plugin in store messages; do
    check "  $plugin/$name.json is named in the log" grep -q "$data/$plugin/$name.json" "$work/daemon.out"
  done
done
stop_daemon
mv "$work/daemon.out" "$work/daemon.first.out"

# 5. While the daemon is stopped the writer listens at the API socket's name, and puts a file at the
# IPC socket's: the daemon's sockets take their names over them, and root's calls reach the daemon.
no_hidden_names() { [ -z "$(find "$sockets" -mindepth 1 -maxdepth 1 -name '.*')" ]; }
setpriv --reuid=65534 --regid=0 --clear-groups perl -MIO::Socket::UNIX -e \
  'IO::Socket::UNIX->new(Type => SOCK_STREAM(), Local => $ARGV[0], Listen => 5) or die; print "listening\n"; close STDOUT; sleep 600' \
  "$sockets/connMgmt.sock" >"$work/impostor.out" 2>&1 &
impostor=$!
check "the writer listens at the API socket's name" wait_for 10 grep -q listening "$work/impostor.out"
as_group0 touch "$sockets/remotectrl.sock"
start_daemon "$work/daemon.out"
check "the API socket takes its name back" wait_for 10 test "$(stat -c '%F %u %a' "$sock")" = "socket 0 660"
check "  and root's call reaches the daemon" \
  test "$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 --unix-socket "$sock" http://x/api/v1/voq)" = 200
check "the IPC socket took its name too" test "$(stat -c '%F %u %a' "$sockets/remotectrl.sock")" = "socket 0 600"
check "no hidden name of a socket stays in the folder" no_hidden_names
kill "$impostor"
impostor=
check "the store's setting is read again at the next start" \
  grep -q '"targetDiskName":"Data"' <(request GET /api/v1/remotectl/plugins/stores "" -H 'connectionid: voq-1')

kill -TERM "$daemon"
wait "$daemon"
status=$?
daemon=0
check "SIGTERM stops the daemon with status 0" test $status -eq 0
check "the stop removes both sockets" test ! -e "$sock" -a ! -e "$sockets/remotectrl.sock"
check "  and leaves no hidden name" no_hidden_names
finish_checks "$work/daemon.out"
