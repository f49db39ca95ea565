#!/usr/bin/env bash
# Runs a command in a Debian chroot of another release, for an interpreter this host's archive
# does not ship (sid has python3.14 and python3.15). The chroot is made once with debootstrap from
# the mirror the host's apt already uses (the host's apt sources are not touched); /proc, /sys and
# /dev are mounted for the command and unmounted again on every way out of this script.
#
# Usage: scripts/debian-chroot.sh ROOT SUITE PACKAGES -- COMMAND...
#   e.g. scripts/debian-chroot.sh .nox/chroot-3.14 sid "python3.14 python3.14-dev python3.14-venv g++" -- python3.14 -V
#        scripts/debian-chroot.sh ROOT --umount     (undoes what a killed run left mounted)
# Never rm -r ROOT while something is mounted under it: the bind mount of /dev would be emptied
# through it. scripts/debian-chroot.sh ROOT --remove unmounts and then removes it.
set -euo pipefail
R=$(realpath -m "$1")
MOUNTS=(proc sys dev dev/pts dev/shm)

umount_all() {
  local m
  for ((i = ${#MOUNTS[@]} - 1; i >= 0; i--)); do
    m=$R/${MOUNTS[i]}
    if mountpoint -q "$m"; then umount "$m" 2>/dev/null || umount -l "$m"; fi
  done
}

still_mounted() {
  findmnt -rn -o TARGET | grep -q -e "^$R/" -e "^$R\$"
}

case ${2:-} in
  --umount)
    umount_all
    exit 0
    ;;
  --remove)
    umount_all
    if still_mounted; then
      echo "debian-chroot.sh: something is still mounted under $R; not removing it" >&2
      exit 1
    fi
    rm -rf "$R" "$R.debootstrap.log" "$R.apt.log"
    exit 0
    ;;
esac

[ $# -ge 4 ] && [ "$4" = "--" ] || {
  echo "usage: $0 ROOT SUITE PACKAGES -- COMMAND..." >&2
  exit 2
}
SUITE=$2
read -r -a PACKAGES <<<"$3"
shift 4
here=$(cd "$(dirname "$0")" && pwd)

# Whatever ends this script (the command's failure, an error here, Ctrl-C, a TERM from a runner)
# leaves nothing mounted. On a signal the command is stopped first: bash runs a trap only once
# the foreground command is over, so the command runs in the background and the script waits.
child=
stop() {
  trap - INT TERM HUP
  if [ -n "$child" ]; then
    kill -TERM "$child" 2>/dev/null || true
    wait "$child" 2>/dev/null || true
  fi
  exit "$1"
}
trap umount_all EXIT
trap 'stop 130' INT
trap 'stop 143' TERM
trap 'stop 129' HUP

if [ ! -x "$R/usr/bin/apt-get" ]; then
  command -v debootstrap >/dev/null || {
    apt-get update -qq
    apt-get install -y -qq debootstrap >/dev/null
  }
  script=/usr/share/debootstrap/scripts/$SUITE
  [ -e "$script" ] || script=/usr/share/debootstrap/scripts/sid # a release newer than this debootstrap knows
  mkdir -p "$(dirname "$R")"
  echo "debian-chroot.sh: making a $SUITE chroot in $R (debootstrap, about a minute)"
  debootstrap --variant=minbase "$SUITE" "$R" "$("$here/mirror.sh")" "$script" >"$R.debootstrap.log" 2>&1 || {
    tail -5 "$R.debootstrap.log"
    exit 1
  }
fi
cp /etc/resolv.conf /etc/hosts "$R/etc/" # hosts: torchrun --standalone resolves this host's name
# The archive may serve a snapshot whose Release files have expired.
printf 'Acquire::Check-Valid-Until "false";\nAcquire::Check-Date "false";\nAcquire::Languages "none";\n' \
  >"$R/etc/apt/apt.conf.d/99snapshot"
mkdir -p "$R/usr/local/share/ca-certificates"
cp /usr/local/share/ca-certificates/*.crt "$R/usr/local/share/ca-certificates/" 2>/dev/null || true

for m in "${MOUNTS[@]}"; do
  mountpoint -q "$R/$m" && continue
  case $m in
    proc) mount -t proc proc "$R/proc" ;;
    sys) mount -t sysfs sys "$R/sys" ;;
    *) mount --bind "/$m" "$R/$m" ;;
  esac
done

# The packages, once: a stamp names what was installed.
stamp=$R/.velmora-packages
if [ "$(cat "$stamp" 2>/dev/null)" != "${PACKAGES[*]}" ]; then
  echo "debian-chroot.sh: installing ${PACKAGES[*]} in $R"
  chroot "$R" apt-get -qq update
  chroot "$R" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
    ca-certificates "${PACKAGES[@]}" >"$R.apt.log"
  chroot "$R" update-ca-certificates >/dev/null
  chroot "$R" apt-get clean
  echo "${PACKAGES[*]}" >"$stamp"
fi

# Not exec: the trap must still run when the command ends. Its standard input stays this
# script's (a command in the background would get /dev/null).
exec 3<&0
chroot "$R" "$@" <&3 3<&- &
child=$!
status=0
wait "$child" || status=$?
child=
exit $status
