# Shared by the end-to-end scripts: numbered checks and bounded waits. Source it; it keeps the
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
