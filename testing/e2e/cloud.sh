# The cloud around the untouched daemon, inside a sandbox made by scripts/sandbox. Shared by the
# end-to-end scenario, the README's run command and the memory benchmark. It makes the test PKI
# with openssl, points the cloud's host names at loopback (a hosts file over /etc/hosts), makes the
# system trust the test root (a CA bundle over the system's), writes the root as the daemon's
# default AWS root CA file, and starts the peers on the real paths and ports: the fake platform, the
# fake cloud (service API and registration on 443), mosquitto with TLS on 8883 and the cloud's MQTT
# side (shadow gets answered, everything the device publishes recorded).
#
# Source it after lib.sh, with cloud_work set to a folder of the run and fakeplatform and
# fakecloud naming those programs. cloud_stop_all ends whatever was started; cloud_logs prints
# every peer's log.
#
# A slow link (cloud_slow_link, before cloud_up) puts testing/slowlink's proxy between the device
# and the broker: see there.

cloud_endpoint=e2e-ats.iot.eu-central-1.amazonaws.com
cloud_names="api.voq.example api.stage.voq.example api.develop.voq.example $cloud_endpoint"
cloud_email=e2e@voq.example
cloud_password=e2e-password
cloud_project=Plant
cloud_project_id=p-e2e
# The fake platform's serial number: the registration makes it the device certificate's common
# name, which is the device's MQTT client id and thing name.
cloud_device=SN0000000042
cloud_platform_token=e2e-token
cloud_store_disk=/var/orvanta/disk-system
cloud_sock=/run/ovx/voqclient/connMgmt.sock
cloud_pids=()
cloud_recorder_pid=
cloud_broker_pid=
# The broker's own port: the device dials 8883, where a slow link puts its proxy instead.
cloud_broker_port=8883
cloud_link_pid=
cloud_link_delay=
cloud_link_bandwidth=

# The test PKI: the cloud root that the device trusts, one server certificate for every cloud name
# (the fake cloud and the broker), the enrolment CA and the device CA of the registration, and the
# cloud's own MQTT client certificate (of the device CA, which the broker checks clients against).
cloud_pki() {
  local dir=$cloud_work/pki
  mkdir -p "$dir"
  _cloud_ca() {  # NAME SUBJECT
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$2" \
      -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
      -keyout "$dir/$1.key" -out "$dir/$1.crt" 2>>"$dir/openssl.log"
  }
  _cloud_leaf() {  # NAME CA COMMON_NAME EXTENSIONS
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$3" -keyout "$dir/$1.key" \
      -out "$dir/$1.csr" 2>>"$dir/openssl.log" &&
      printf 'basicConstraints=CA:FALSE\n%s\n' "$4" >"$dir/$1.ext" &&
      openssl x509 -req -in "$dir/$1.csr" -CA "$dir/$2.crt" -CAkey "$dir/$2.key" -CAcreateserial -days 2 \
        -extfile "$dir/$1.ext" -out "$dir/$1.crt" 2>>"$dir/openssl.log"
  }
  local san="DNS:localhost,IP:127.0.0.1" name
  for name in $cloud_names; do san="$san,DNS:$name"; done
  _cloud_ca root "VOQ E2E Root" &&
    _cloud_ca enrolment-ca "VOQ E2E Enrolment CA" &&
    _cloud_ca device-ca "VOQ E2E Device CA" &&
    _cloud_leaf server root api.voq.example "subjectAltName=$san
extendedKeyUsage=serverAuth" &&
    _cloud_leaf cloud-client device-ca cloud-e2e "extendedKeyUsage=clientAuth" ||
    { echo "openssl failed:"; cat "$dir/openssl.log"; return 1; }
}

# The sandbox's view of the world: the cloud's names on loopback, the test root in the system's
# trust bundle and as the daemon's default AWS root CA file.
cloud_trust() {
  local bundle=/etc/ssl/certs/ca-certificates.crt
  cat "$bundle" "$cloud_work/pki/root.crt" >"$cloud_work/ca-certificates.crt" 2>/dev/null ||
    cp "$cloud_work/pki/root.crt" "$cloud_work/ca-certificates.crt"
  if [ -f "$bundle" ]; then
    mount --bind "$cloud_work/ca-certificates.crt" "$bundle" || return 1
  else
    # No bundle on this machine (ca-certificates not installed): a private folder holds one.
    mount -t tmpfs -o mode=0755 tmpfs /etc/ssl/certs && cp "$cloud_work/ca-certificates.crt" "$bundle" || return 1
  fi
  {
    echo "127.0.0.1 localhost"
    echo "::1 localhost ip6-localhost ip6-loopback"
    echo "127.0.0.1 $cloud_names"
  } >"$cloud_work/hosts"
  mount --bind "$cloud_work/hosts" /etc/hosts || return 1
  mkdir -p /var/orvanta/data/voqclient
  cp "$cloud_work/pki/root.crt" /var/orvanta/data/voqclient/aws_default_rootCa.crt
  # Outside gateway mode the store's databases live under the host's root as the agent sees it.
  mkdir -p /host
  mount -t tmpfs -o mode=0755 tmpfs /host
  mkdir -p "$cloud_store_disk"
}

cloud_start_platform() {
  "$fakeplatform" --socket-dir /run/ovx --token "voqclient=$cloud_platform_token" \
    --disk "System=$cloud_store_disk" --property 'system/sshserver={"enable":false,"port":22}' \
    --log "$cloud_work/platform.jsonl" >"$cloud_work/platform.out" 2>&1 &
  cloud_pids+=($!)
  wait_for 20 test -S /run/ovx/services.sock || { echo "the fake platform did not start"; return 1; }
}

cloud_start_cloud() {
  local pki=$cloud_work/pki
  "$fakecloud" --cert "$pki/server.crt" --key "$pki/server.key" \
    --enrolment-ca-cert "$pki/enrolment-ca.crt" --enrolment-ca-key "$pki/enrolment-ca.key" \
    --device-ca-cert "$pki/device-ca.crt" --device-ca-key "$pki/device-ca.key" \
    --listen 127.0.0.1:443 --register-listen service --endpoint "$cloud_endpoint" \
    --account "$cloud_email:$cloud_password:e2e-cloud-token" --project "$cloud_project:$cloud_project_id" \
    --log "$cloud_work/cloud.jsonl" >"$cloud_work/cloud.out" 2>&1 &
  cloud_pids+=($!)
  wait_for 20 grep -q '"https"' "$cloud_work/cloud.out" || { echo "the fake cloud did not start"; return 1; }
}

# mosquitto as AWS IoT Core: TLS on 8883, a client certificate of the device CA required, the
# certificate's common name as the user name. Its sessions and queued messages survive a restart,
# so the cloud's side misses nothing while the broker is away.
cloud_start_broker() {
  local pki=$cloud_work/pki
  mkdir -p "$cloud_work/broker"
  cat >"$cloud_work/broker/mosquitto.conf" <<CONF
user root
persistence true
persistence_location $cloud_work/broker/
log_dest file $cloud_work/mosquitto.log
log_type all
listener $cloud_broker_port 127.0.0.1
cafile $pki/device-ca.crt
certfile $pki/server.crt
keyfile $pki/server.key
require_certificate true
use_identity_as_username true
tls_version tlsv1.2
set_tcp_nodelay true
CONF
  local starts
  starts=$(_cloud_broker_starts)
  /usr/sbin/mosquitto -c "$cloud_work/broker/mosquitto.conf" >>"$cloud_work/mosquitto.out" 2>&1 &
  cloud_broker_pid=$!
  _cloud_broker_up() { [ "$(_cloud_broker_starts)" -gt "$starts" ]; }
  wait_for 20 _cloud_broker_up || { echo "mosquitto did not start"; return 1; }
  if [ -n "$cloud_link_delay" ]; then cloud_start_link || return 1; fi
}

_cloud_broker_starts() {
  local count
  count=$(grep -c ' running' "$cloud_work/mosquitto.log" 2>/dev/null)
  echo "${count:-0}"
}

# Stops the broker the way a service manager would (SIGTERM: it saves its sessions), and the slow
# link before it when there is one: the device's connects are refused, as without a link.
cloud_stop_broker() {
  cloud_stop_link
  [ -n "$cloud_broker_pid" ] || return 0
  kill -TERM "$cloud_broker_pid" 2>/dev/null
  wait "$cloud_broker_pid" 2>/dev/null
  cloud_broker_pid=
}

# A slow link between the device and the broker: cloud_slow_link DELAY_MS [BITS_PER_SECOND]
# Call it before cloud_up (before cloud_start_broker and cloud_start_mqtt), with slowlink naming the
# program of testing/slowlink. The broker then listens on $cloud_broker_port (8884) and the proxy
# takes 8883, the port the device dials, holding every chunk DELAY_MS in each direction (a round
# trip over it takes twice that) and, when given, carrying at most BITS_PER_SECOND each way. The
# cloud's own MQTT clients (the recorder, the responder, cloud_publish) talk to the broker directly.
# cloud_start_broker starts the link with the broker and cloud_stop_broker stops both;
# cloud_stop_link takes only the link away (the device's connects are refused while the broker and
# the cloud's clients stay), and cloud_start_link brings it back. The link's log, a line per
# connection opened and closed headed by the Unix time, is $cloud_work/slowlink.out.
cloud_slow_link() {
  cloud_link_delay=$1 cloud_link_bandwidth=${2:-}
  [ "$cloud_broker_port" != 8883 ] || cloud_broker_port=8884
}

_cloud_link_starts() {
  local count
  count=$(grep -c ' listening on ' "$cloud_work/slowlink.out" 2>/dev/null)
  echo "${count:-0}"
}

# The slow link up (again): cloud_start_link [DELAY_MS [BITS_PER_SECOND]]; a delay given replaces
# the one of cloud_slow_link, and a link already up is replaced.
cloud_start_link() {
  [ $# -ge 1 ] && cloud_link_delay=$1
  [ $# -ge 2 ] && cloud_link_bandwidth=$2
  [ -n "$cloud_link_delay" ] || { echo "no slow link: call cloud_slow_link first"; return 1; }
  [ -x "${slowlink:-}" ] || { echo "no slow link program: set slowlink"; return 1; }
  cloud_stop_link
  local starts
  starts=$(_cloud_link_starts)
  "$slowlink" --listen 127.0.0.1:8883 --target "127.0.0.1:$cloud_broker_port" --delay "$cloud_link_delay" \
    ${cloud_link_bandwidth:+--bandwidth "$cloud_link_bandwidth"} >>"$cloud_work/slowlink.out" 2>&1 &
  cloud_link_pid=$!
  _cloud_link_up() { [ "$(_cloud_link_starts)" -gt "$starts" ] || ! kill -0 "$cloud_link_pid" 2>/dev/null; }
  wait_for 20 _cloud_link_up && [ "$(_cloud_link_starts)" -gt "$starts" ] ||
    { echo "the slow link did not start: $(tail -n 3 "$cloud_work/slowlink.out" 2>/dev/null)"; return 1; }
}

# The slow link down (SIGTERM: it closes every connection through it at once); the broker stays.
cloud_stop_link() {
  [ -n "$cloud_link_pid" ] || return 0
  kill -TERM "$cloud_link_pid" 2>/dev/null
  wait "$cloud_link_pid" 2>/dev/null
  cloud_link_pid=
}

_cloud_mqtt_options() {  # CLIENT_ID
  echo -h "$cloud_endpoint" -p "$cloud_broker_port" --cafile "$cloud_work/pki/root.crt" --cert "$cloud_work/pki/cloud-client.crt" \
    --key "$cloud_work/pki/cloud-client.key" -i "$1"
}

# Publishes as the cloud (QoS 1): cloud_publish TOPIC PAYLOAD
cloud_publish() {
  # shellcheck disable=SC2046
  mosquitto_pub $(_cloud_mqtt_options "cloud-pub-$$-$RANDOM") -q 1 -t "$1" -m "$2"
}

_cloud_respond() {
  local topic name document
  while read -r topic _; do
    name=classic
    case $topic in */shadow/name/*/get) name=${topic%/get} name=${name##*/} ;; esac
    document=$(cat "$cloud_work/shadow/$name.json" 2>/dev/null || echo '{"state":{"desired":{}},"version":1}')
    cloud_publish "$topic/accepted" "$document" 2>>"$cloud_work/cloud-mqtt.err"
    echo "answered $topic" >>"$cloud_work/cloud-responder.log"
  done
}

# The cloud's MQTT side: a recorder of everything the device publishes (a line "TOPIC PAYLOAD" a
# message in $cloud_work/cloud.mqtt, the payload's own line feeds made blanks) and a responder that
# answers shadow gets with the documents in $cloud_work/shadow (classic.json, and NAME.json for a
# named shadow; empty desired state when absent). Both keep persistent sessions on the broker.
cloud_start_mqtt() {
  mkdir -p "$cloud_work/shadow"
  local device_topics='$aws/things/#'
  # mosquitto_sub ends each message with a NUL (job updates span several lines), which tr turns into
  # the line's end, through a named pipe so that each side has a process id to end. tr writes each
  # line as it comes and ends once mosquitto_sub has ended and it has written all.
  rm -f "$cloud_work/recorder.fifo"
  mkfifo "$cloud_work/recorder.fifo"
  # shellcheck disable=SC2046
  mosquitto_sub $(_cloud_mqtt_options cloud-recorder) -c -q 1 -t "$device_topics" -t 'voq/#' -N -F '%t %p\0' \
    >"$cloud_work/recorder.fifo" 2>>"$cloud_work/cloud-mqtt.err" &
  cloud_pids+=($!)
  stdbuf -oL tr '\n\0' ' \n' <"$cloud_work/recorder.fifo" >>"$cloud_work/cloud.mqtt" &
  cloud_recorder_pid=$!
  # Through a named pipe rather than a pipeline, so that each side has a process id to end.
  rm -f "$cloud_work/responder.fifo"
  mkfifo "$cloud_work/responder.fifo"
  # shellcheck disable=SC2046
  mosquitto_sub $(_cloud_mqtt_options cloud-responder) -c -q 1 -t '$aws/things/+/shadow/get' \
    -t '$aws/things/+/shadow/name/+/get' -v >"$cloud_work/responder.fifo" 2>>"$cloud_work/cloud-mqtt.err" &
  cloud_pids+=($!)
  _cloud_respond <"$cloud_work/responder.fifo" &
  cloud_pids+=($!)
  _cloud_subscribed() {
    grep -q 'Received SUBSCRIBE from cloud-recorder' "$cloud_work/mosquitto.log" &&
      grep -q 'Received SUBSCRIBE from cloud-responder' "$cloud_work/mosquitto.log"
  }
  wait_for 20 _cloud_subscribed || { echo "the cloud's MQTT clients did not subscribe"; return 1; }
}

# A recorder of its own for one topic that notes when each message reached the cloud, for figures
# of time: cloud_record_arrivals TOPIC FILE writes "UNIX_TIME PAYLOAD" a line (the time in seconds
# with nanoseconds) and returns once it is subscribed. One a run (its client id is fixed).
cloud_record_arrivals() {
  # shellcheck disable=SC2046
  mosquitto_sub $(_cloud_mqtt_options cloud-arrivals) -c -q 1 -t "$1" -F '%U %p' >>"$2" 2>>"$cloud_work/cloud-mqtt.err" &
  cloud_pids+=($!)
  _cloud_arrivals_subscribed() { grep -q 'Received SUBSCRIBE from cloud-arrivals' "$cloud_work/mosquitto.log"; }
  wait_for 20 _cloud_arrivals_subscribed || { echo "the arrivals recorder did not subscribe"; return 1; }
}

# Every peer up, in order; returns non-zero (after saying why) when one does not start.
cloud_up() {
  cloud_pki && cloud_trust && cloud_start_platform && cloud_start_cloud && cloud_start_broker && cloud_start_mqtt
}

# Local HTTP API of the daemon: cloud_api METHOD PATH [BODY] prints "STATUS BODY".
cloud_api() {
  curl -s -o "$cloud_work/api.body" -w '%{http_code}' --unix-socket "$cloud_sock" -X "$1" \
    -H 'Content-Type: application/json' ${3:+--data-binary "$3"} "http://localhost$2"
  printf ' %s' "$(cat "$cloud_work/api.body")"
}

# Store-and-forward for voq-1 on the sandbox's disk "System", through the store plugin's route:
# cloud_store_on [CAP_MB]
cloud_store_on() {
  local store="{\"enable\":true,\"targetDiskName\":\"System\",\"desiredDiskCacheSizeMB\":${1:-10},"
  store+='"timeToLiveSec":0,"dropBehavior":"oldest"}'
  curl -s --unix-socket "$cloud_sock" -X PUT -H 'connectionid: voq-1' -H 'Content-Type: application/json' \
    -d "$store" http://localhost/api/v1/remotectl/plugins/stores | grep -q '"enable":true'
}

# The service waits this many seconds between two passes of its connect chain: cloud_retry_delay SECONDS
cloud_retry_delay() {
  [[ "$(cloud_api PATCH /api/v1/voq "{\"connection\":{\"retryDelaySec\":$1}}")" == "200 "*"\"retryDelaySec\":$1"* ]]
}

# The cloud's account logs in with its project: the device enrols and its connection is switched on.
cloud_login() {
  [[ "$(cloud_api PUT "/api/v1/voq/login?project=$cloud_project" \
    "{\"email\":\"$cloud_email\",\"password\":\"$cloud_password\"}")" == '200 '*'"enable":true'* ]]
}

# The platform's audit event stream of the group that sends such events to voq/<serial>/sysmsg is
# open: a pushed event goes only to the streams open by then. The fake platform logs a stream's
# request as it comes, before the stream is open; every stream requested so far must be open too.
cloud_audit_stream_open() {
  local requested opened
  grep -q '"target":"/api/v1/audits?monitor=true.*Maintenance' "$cloud_work/platform.jsonl" || return 1
  requested=$(grep -c '"target":"/api/v1/audits?monitor=true' "$cloud_work/platform.jsonl")
  opened=$(curl -s http://127.0.0.1:8082/fake/audits/streams | grep -o '"opened":[0-9]*' | cut -d: -f2)
  [ "${opened:-0}" -ge "$requested" ]
}

# Messages the cloud received on a topic, payloads only (line feeds made blanks), in arrival order.
cloud_received() {
  awk -v topic="$1" '$1 == topic { sub(/^[^ ]* /, ""); print }' "$cloud_work/cloud.mqtt" 2>/dev/null
}

cloud_logs() {
  local file
  for file in daemon.out platform.out platform.jsonl cloud.out cloud.jsonl mosquitto.log mosquitto.out cloud.mqtt \
    cloud-mqtt.err cloud-responder.log status.out slowlink.out; do
    [ -s "$cloud_work/$file" ] || continue
    echo "--- $file"
    tail -n 400 "$cloud_work/$file"
  done
}

# The daemon under test ($voqclientd) in the background, its output added to $cloud_work/daemon.out
# after a line that names the start; returns once it is ready. Its pid is left in $daemon.
cloud_start_daemon() {  # cloud_start_daemon NAME
  rm -f /tmp/.ovx_module_voqclient.ready
  echo "--- start $1" >>"$cloud_work/daemon.out"
  "$voqclientd" daemon >>"$cloud_work/daemon.out" 2>&1 &
  daemon=$!
  wait_for 60 test -e /tmp/.ovx_module_voqclient.ready
}

# A test's end: every peer's log on a failure (or with VOQ_E2E_LOGS set), the count, the status.
cloud_finish() {
  [ "$failed" -eq 0 ] && [ -z "${VOQ_E2E_LOGS:-}" ] || cloud_logs
  echo "$passed passed, $failed failed"
  exit $((failed != 0))
}

# Ends the test unless every program given is built (require_built), and skips it (77) unless the
# cloud's tools are installed.
cloud_require() {  # cloud_require PROGRAM...
  local tool
  require_built "$@"
  for tool in openssl curl mosquitto_sub mosquitto_pub /usr/sbin/mosquitto; do
    command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
  done
}

# A benchmark's ends: on a failure the peers' last log lines, and at the exit every peer stopped,
# a copy of the run's folder in VOQ_BENCH_KEEP_WORK (a folder the sandbox keeps) where it is set,
# and the folder removed.
cloud_bench_fail() {  # cloud_bench_fail WHAT REASON
  echo "$1 failed: $2"
  cloud_logs | tail -n 80
  exit 1
}
cloud_bench_cleanup() {
  cloud_stop_all
  [ -z "${VOQ_BENCH_KEEP_WORK:-}" ] || cp -r "$cloud_work" "$VOQ_BENCH_KEEP_WORK"
  rm -rf "$cloud_work"
}

cloud_stop_all() {
  local pid
  cloud_stop_broker
  for pid in "${cloud_pids[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${cloud_pids[@]}"; do wait "$pid" 2>/dev/null; done
  cloud_pids=()
  # The recorder's tr ends by itself once it has written what mosquitto_sub passed it.
  [ -z "$cloud_recorder_pid" ] || wait "$cloud_recorder_pid" 2>/dev/null
  cloud_recorder_pid=
  umount /host 2>/dev/null
}
