# Shared by the daemon benchmarks of this folder; source it after testing/e2e/lib.sh, with $work
# set to the run's folder: the fake platform and the daemon on the device's paths, its cloud
# connection switched off, and the figures they print.

# start_daemon VOQCLIENTD FAKEPLATFORM: starts both and waits until the daemon is ready; their
# pids go to $platform and $daemon, which stop_daemon ends. The script ends when either does not
# start.
start_daemon() {
  local folder=/boot_device/p4/orvanta/voqclient/voq_device_x509
  "$2" --socket-dir /run/ovx --token voqclient=bench-token >"$work/platform.out" 2>&1 &
  platform=$!
  wait_for 20 test -S /run/ovx/services.sock || { echo "fake platform did not start"; cat "$work/platform.out"; exit 1; }
  mkdir -p "$folder"
  printf '{"ready":true,"connection":{"enable":false,"retryDelaySec":60,"jexTarget":"prod"}}' >"$folder/voq.json"
  "$1" daemon >"$work/daemon.out" 2>&1 &
  daemon=$!
  wait_for 30 test -e /tmp/.ovx_module_voqclient.ready || { echo "the daemon did not start"; tail "$work/daemon.out"; exit 1; }
  sleep 2
}
stop_daemon() {
  local pid
  for pid in $daemon $platform; do kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null; done
  daemon='' platform=''
}

mb() { awk -v kb="$1" 'BEGIN { printf "%.1f", kb / 1024 }'; }
# field NAME: a field of the daemon's /proc status (the memory ones in kB).
field() { awk -v name="$1" '$1 == name { print $2; exit }' "/proc/$daemon/status"; }
# figure LABEL VALUE UNIT [GOAL]: a figure, beside its goal (an upper bound) when it has one.
figure() {
  if [ -z "${4:-}" ]; then
    printf 'figure %s: %s %s\n' "$1" "$2" "$3"
    return
  fi
  local met
  met=$(awk -v v="$2" -v g="$4" 'BEGIN { print (v <= g ? "met" : "missed") }')
  printf 'figure %s: %s %s [goal <= %s: %s]\n' "$1" "$2" "$3" "$4" "$met"
}
# reset_peak: the daemon's peak resident set starts again from what it holds now.
reset_peak() { echo 5 >"/proc/$daemon/clear_refs"; }
# peak LABEL IDLE_KB GOAL_MB: the daemon's peak resident set since the last reset_peak, as its rise
# over IDLE_KB beside the goal, and as the peak itself.
peak() {
  local hwm
  hwm=$(field VmHWM:)
  figure "daemon peak RSS above idle, $1" "$(mb $((hwm - $2)))" MB "$3"
  figure "daemon peak RSS, $1" "$(mb "$hwm")" MB
}
