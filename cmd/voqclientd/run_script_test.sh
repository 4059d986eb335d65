#!/usr/bin/env bash
# What scripts/run does before it builds anything: it refuses a user who is not root, and a run
# while another run on the same build tree still writes its logs there; a lock that the run it
# names no longer holds is told apart, with what holds it. A copy of the scripts runs with
# stand-ins for cmake and dpkg-query on the PATH, so nothing is installed, built or sandboxed: the
# stand-in cmake records its call and fails, which ends the run there.
#   run_script_test.sh REPOSITORY
set -uo pipefail

repo=$1
. "$repo/testing/e2e/lib.sh"
work=$(mktemp -d /tmp/voq-run-script.XXXXXX)
holder=0 leftover=0
# Lets a held run go on. Opened for reading and writing, the pipe never blocks its writer, whether
# or not a run is held there.
release() { [ -p "$work/hold" ] && { exec 7<>"$work/hold"; echo go >&7; exec 7>&-; }; }
cleanup() {
  release
  [ "$holder" != 0 ] && wait "$holder" 2>/dev/null
  [ "$leftover" != 0 ] && kill "$leftover" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
# Readable by any user: the run as a user who is not root reads the scripts from here.
chmod 0755 "$work"
mkdir -p "$work/repo/scripts" "$work/bin" "$work/calls"
cp "$repo"/scripts/{run,install-deps,build-jobs,sandbox} "$work/repo/scripts/"
cat >"$work/bin/cmake" <<SH
#!/bin/sh
echo "\$*" >>"$work/calls/cmake"
# The first run to build holds here until the test lets it go.
[ -p "$work/hold" ] && [ "\$(wc -l <"$work/calls/cmake")" -eq 1 ] && read -r _ <"$work/hold"
exit 3
SH
cat >"$work/bin/dpkg-query" <<'SH'
#!/bin/sh
printf 'install ok installed'
SH
chmod -R 0755 "$work/bin"
chmod 0777 "$work/calls"
build=$work/build
run() {  # run NAME [PREFIX...]: scripts/run's status in $status, its output in $work/NAME.out
  local name=$1
  shift
  env -i PATH="$work/bin:/usr/sbin:/usr/bin:/sbin:/bin" VOQ_BUILD_DIR="$build" \
    "$@" "$work/repo/scripts/run" >"$work/$name.out" 2>&1
  status=$?
}
built() { test -s "$work/calls/cmake"; }

# --- A user who is not root: told so, before anything is installed or built.
if [ "$(id -u)" -eq 0 ]; then
  run user setpriv --reuid=65534 --regid=65534 --clear-groups
else
  run user
fi
check "a user who is not root is refused" test $status -eq 1
check "and told that root is needed" grep -q '^scripts/run: needs root' "$work/user.out"
check "before anything is built" bash -c "! test -e '$work/calls/cmake' && ! test -e '$build'"

if [ "$(id -u)" -ne 0 ]; then
  echo "skip: a run gets past the root check only as root"
  echo "$passed passed, $failed failed"
  [ "$failed" -eq 0 ] && exit 77
  exit 1
fi

# --- A run that still writes its logs, and a second run on the same build tree.
mkdir -p "$build/run"
echo "the first run's log" >"$build/run/daemon.out"
mkfifo "$work/hold"
env -i PATH="$work/bin:/usr/sbin:/usr/bin:/sbin:/bin" VOQ_BUILD_DIR="$build" "$work/repo/scripts/run" \
  >"$work/first.out" 2>&1 &
holder=$!
check "the first run reaches its build" wait_for 30 built
run second
check "a second run is refused" test $status -eq 1
check "and names the run that holds the tree" grep -q "another scripts/run (pid $holder) still runs" "$work/second.out"
check "and how to stop it" grep -q "(Ctrl-C in its shell, or kill $holder)" "$work/second.out"
check "the first run's log is kept" test "$(cat "$build/run/daemon.out")" = "the first run's log"
check "the second run builds nothing" test "$(wc -l <"$work/calls/cmake")" -eq 1

# --- Once the first run has ended, the next one goes on to its build.
release
wait "$holder"
holder=0
rm "$work/hold"
run third
check "a run after it goes on to the build" test $status -eq 3 -a "$(wc -l <"$work/calls/cmake")" -eq 2
check "and has let the tree go when it ends" flock -n "$build/run.lock" true

# --- A stale lock: the run that the file names has ended, a program it left behind holds the file.
bash -c 'exec 8<>"$1" && flock 8 && exec sleep 300' _ "$build/run.lock" >/dev/null 2>&1 &
leftover=$!
held() { ! flock -n "$build/run.lock" true; }
check "a program holds the lock" wait_for 10 held
bash -c 'exit 0' &
gone=$!
wait "$gone"
echo "$gone" >"$build/run.lock"
run stale
check "a run on a stale lock is refused" test $status -eq 1
check "and told what holds the lock and how to stop it" \
  grep -q "held by what a run that has ended (pid $gone) left behind: $leftover (sleep); stop it (kill $leftover)" \
  "$work/stale.out"
check "not that the run still runs" bash -c "! grep -q 'still runs' '$work/stale.out'"
kill "$leftover"
wait "$leftover" 2>/dev/null
leftover=0
run after_stale
check "once it is stopped, a run goes on to the build" test $status -eq 3 -a "$(wc -l <"$work/calls/cmake")" -eq 3

if [ "$failed" -ne 0 ]; then
  for name in user first second third stale after_stale; do echo "--- $name"; cat "$work/$name.out" 2>/dev/null; done
fi
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
