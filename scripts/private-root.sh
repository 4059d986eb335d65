# Sourced by scripts/sandbox and the demo's test. private_root makes the root of a private mount
# namespace a memory file system that holds the host's root as it stands: a mount of each folder
# and file of / (with whatever is mounted below it) and a copy of each link, and of /var the same
# way one level down. A folder made afterwards at / or in /var is made in memory and goes with the
# namespace, never on the host's disk: the device's /boot_device, /host and /var/orvanta, which a
# development machine lacks. /run comes empty (the caller mounts what it needs there); the paths
# given are left out, as if the host had none.
# Call it as root in a mount namespace of its own (unshare --mount --propagation private) whose /run
# is already a private memory file system: the new root is made there, then becomes the root of
# every process of the namespace (pivot_root), and the old root is let go. The working folder stays
# where it was when the new root has it, else it becomes /.
private_root() {  # private_root [PATH_LEFT_OUT...]
  local skip=" /run /var $* " new=/run/.private-root from entry here=$PWD
  mkdir "$new" && mount -t tmpfs -o mode=0755 tmpfs "$new" && chmod --reference=/ "$new" &&
    mkdir -m 0755 "$new/run" || return 1
  if [ -L /var ]; then
    cp -P /var "$new/var"
  elif [ -d /var ]; then
    mkdir "$new/var" && chmod --reference=/var "$new/var" || return 1
  fi
  for from in / /var/; do
    [ -d "$new$from" ] && [ ! -L "$new${from%/}" ] || continue
    for entry in "$from"* "$from".[!.]* "$from"..?*; do
      [[ $skip == *" $entry "* ]] && continue
      if [ -L "$entry" ]; then
        cp -P "$entry" "$new$entry"
      elif [ -d "$entry" ]; then
        mkdir "$new$entry" && mount --rbind "$entry" "$new$entry"
      elif [ -f "$entry" ]; then
        : >"$new$entry" && mount --bind "$entry" "$new$entry"
      fi || return 1
    done
  done
  cd "$new" || return 1
  # The old root goes on top of the new one, then away.
  pivot_root . . && umount -l . || return 1
  cd "$here" 2>/dev/null || cd /
}
