#!/usr/bin/env bash
# Runs inside a private mount namespace (unshare -m, as root): turns the
# prepared folder $1 into the root file system of one installer run and runs
# the installer there with the remaining arguments.
#
# Only /usr is the machine's own, seen through an overlay whose writes land in
# a tmpfs that vanishes with the namespace (so fixture driver libraries can
# appear under /usr/lib). /etc, /data, /dev, /proc, /home, /tmp and the rest
# are plain folders of the test, so the installer's fixed paths stay as they
# are and the machine's own files, Docker and network are never reached.
set -euo pipefail

root=$1
shift

mount --make-rprivate / 2>/dev/null || true

ovl=$root/.ovl
mkdir -p "$ovl"
mount -t tmpfs tmpfs "$ovl"
mkdir -p "$ovl/up" "$ovl/work"
cp -a "$root/usr-fixtures/." "$ovl/up/"
if ! mount -t overlay overlay -o "lowerdir=/usr,upperdir=$ovl/up,workdir=$ovl/work" "$root/usr" 2>/dev/null; then
  # No overlay support: the machine's /usr read-only, without fixture files.
  mount --bind /usr "$root/usr"
  mount -o remount,bind,ro "$root/usr"
  touch "$root/.no-usr-fixtures"
fi

for d in bin sbin lib lib32 lib64 libx32; do
  if [ -L "/$d" ]; then
    ln -sfn "$(readlink "/$d")" "$root/$d"
  elif [ -d "/$d" ]; then
    mkdir -p "$root/$d"
    mount --bind "/$d" "$root/$d"
    mount -o remount,bind,ro "$root/$d"
  fi
done

mount --bind /dev/null "$root/dev/null"

# A machine whose /etc the installer cannot write.
if [ -e "$root/.etc-readonly" ]; then
  mount --bind "$root/etc" "$root/etc"
  mount -o remount,bind,ro "$root/etc"
fi

# Extra environment for the installer, one KEY=value per line.
env_args=()
if [ -f "$root/env" ]; then
  while IFS= read -r line; do env_args+=("$line"); done <"$root/env"
fi

# An ordinary user's run (the stand-in sudo knows how to become root).
if [ -e "$root/.as-user" ]; then
  uid=$(stat -c %u "$root/home/bob")
  exec chroot --userspec="$uid:$uid" "$root" /usr/bin/env -i PATH=/stubs:/tools HOME=/home/bob \
    LANG=C.UTF-8 USER=bob ${env_args[@]+"${env_args[@]}"} /tools/bash /node-install.sh "$@"
fi

exec chroot "$root" /usr/bin/env -i PATH=/stubs:/tools HOME=/root LANG=C.UTF-8 \
  ${env_args[@]+"${env_args[@]}"} /tools/bash /node-install.sh "$@"
