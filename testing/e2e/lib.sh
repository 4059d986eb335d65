# Shared by the end-to-end scripts: numbered checks, bounded waits and requests to the daemon's API. Source it; it keeps the
# counts in $passed and $failed for the script's closing "N passed, N failed" line.
passed=0 failed=0
check() {  # check NAME COMMAND...
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "ok - $name"
  else
    failed=$((failed + 1))
    echo "not ok - $name"
  fi
}
wait_for() {  # wait_for SECONDS TEST...
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.1
  done
}
# Ends the test at once, naming what is missing, unless every program given is built: a tree built
# for some targets only (scripts/run's build/ has the daemon and its peers, not the test programs)
# would otherwise run the test to its time-outs.
require_built() {  # require_built PROGRAM...
  local program tree
  for program in "$@"; do
    [ -x "$program" ] && continue
    tree=${program%/*}
    until [ -z "$tree" ] || [ -f "$tree/CMakeCache.txt" ]; do tree=${tree%/*}; done
    echo "not built: ${program##*/} ($program); \`cmake --build ${tree:-BUILD_TREE}\` builds every program the tests need"
    exit 1
  done
}

# The fake platform ($fakeplatform) on the device's sockets with the daemon's token, its log in
# $work, as $platform; the script ends when it does not start (set its clean-up first).
start_platform() {  # start_platform [MORE FAKEPLATFORM ARGS...]
  "$fakeplatform" --socket-dir /run/ovx --token voqclient=e2e-token --log "$work/platform.jsonl" "$@" \
    >"$work/platform.out" 2>&1 &
  platform=$!
  wait_for 20 test -S /run/ovx/services.sock || { echo "fake platform did not start"; cat "$work/platform.out"; exit 1; }
}

# The daemon ($voqclientd) as $daemon, checked to start (its ready file) and to stop with SIGTERM.
start_daemon() {  # start_daemon OUTPUT
  rm -f /tmp/.ovx_module_voqclient.ready
  "$voqclientd" daemon >"$1" 2>&1 &
  daemon=$!
  check "the daemon starts" wait_for 60 test -e /tmp/.ovx_module_voqclient.ready
}
stop_daemon() {
  kill -TERM "$daemon"
  wait "$daemon"
  local status=$?
  daemon=0
  check "SIGTERM stops the daemon with status 0" test $status -eq 0
}

# Requests to the daemon's API socket $sock; each reply's body passes through $work/body.
request() {  # request METHOD PATH [BODY] [CURL ARGS...]: prints the status, a blank, the body
  local method=$1 path=$2 body=${3:-}
  shift 3 2>/dev/null || shift $#
  curl -s -o "$work/body" -w '%{http_code}' --unix-socket "$sock" -X "$method" ${body:+--data-binary "$body"} \
    "$@" "http://x$path"
  printf ' %s' "$(cat "$work/body")"
}
expect() {  # expect NAME EXPECTED METHOD PATH [BODY] [CURL ARGS...]: the reply starts with EXPECTED
  local name=$1 expected=$2
  shift 2
  local got
  got=$(request "$@")
  if [[ "$got" == "$expected"* ]]; then
    check "$name" true
  else
    check "$name" false
    echo "    expected: $expected"
    echo "    got:      $got"
  fi
}
# The closing lines: on a failure the last 100 lines of the daemon's output, then the count; the
# script's status says whether every check passed.
finish_checks() {  # finish_checks DAEMON_OUTPUT
  if [ "$failed" -ne 0 ]; then
    echo "--- daemon output"
    tail -100 "$1"
  fi
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ]
}
