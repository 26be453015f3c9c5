#!/usr/bin/env bash
# Installs what is needed, builds Tamsel (release configuration) in
# build/release as the owner of this tree, stages a copy of its bundle in
# /usr/local/lib/tamsel with "Tamsel Helper" set-user-ID root and the
# helper's polkit policy installed, and starts Tamsel from there as the user
# who ran sudo (SUDO_USER, else the tree's owner), with only the display,
# desktop-bus, runtime-folder and LANG variables.  Arguments go to the
# program.
#
#   sudo --preserve-env=DISPLAY,WAYLAND_DISPLAY,XAUTHORITY,DBUS_SESSION_BUS_ADDRESS scripts/run.sh
#   su -c scripts/run.sh          (a machine without sudo)
#
# Root and a display are checked before anything is built.  The build runs
# as the tree's owner, so build/ stays theirs and a later "cmake --build
# build/release" as that user works; the set-user-ID copy lies outside the
# tree, where no build replaces it.
#
# "scripts/run.sh list IMAGE" runs the command-line front end instead (no
# root or display needed); CMAKE_BUILD_PARALLEL_LEVEL sets the build's jobs.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
configure=(cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMSEL_TESTS=OFF -DTAMSEL_BENCH=OFF)

# Who builds (the tree's owner; root builds as that owner) and who runs the
# window (the sudo user, else the tree's owner).
owner=$(stat -c %U "$here")
user="${SUDO_USER:-$owner}"
id -u "$user" >/dev/null 2>&1 || user=root
as_owner() {
  if [ "$(id -u)" -ne 0 ] || [ "$owner" = root ]; then
    "$@"
  else
    setpriv --reuid="$(id -u "$owner")" --regid="$(id -g "$owner")" --init-groups -- \
      env HOME="$(getent passwd "$owner" | cut -d: -f6)" USER="$owner" LOGNAME="$owner" "$@"
  fi
}

if [ "${1:-}" = list ] || [ "${1:-}" = --version ]; then
  scripts/install-deps.sh
  as_owner "${configure[@]}"
  as_owner cmake --build build/release -j"$jobs" --target tamsel-cli
  exec build/release/tools/tamsel-cli "$@"
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: the window needs root to make its helper set-user-ID root; run it from your desktop session with" >&2
  echo "  sudo --preserve-env=DISPLAY,WAYLAND_DISPLAY,XAUTHORITY,DBUS_SESSION_BUS_ADDRESS scripts/run.sh" >&2
  echo "or, on a machine without sudo, with: su -c scripts/run.sh" >&2
  exit 1
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "run.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): run it from your desktop session," >&2
  echo "keeping its variables (sudo --preserve-env=DISPLAY,WAYLAND_DISPLAY,XAUTHORITY,DBUS_SESSION_BUS_ADDRESS)" >&2
  exit 1
fi

scripts/install-deps.sh
# An earlier build made as root is given back to the tree's owner.
if [ "$(id -u)" -eq 0 ]; then
  if [ -d build ] && [ "$(stat -c %U build)" != "$owner" ]; then
    chown "$owner:" build
  fi
  if [ -d build/release ] && [ -n "$(find build/release ! -user "$owner" -print -quit)" ]; then
    chown -R "$owner:" build/release
  fi
fi
as_owner "${configure[@]}"
as_owner cmake --build build/release -j"$jobs"

# The bundle staged outside the tree, root's, its helper set-user-ID root.
stage=/usr/local/lib/tamsel
rm -rf "$stage/Tamsel.app.new"
mkdir -p "$stage"
cp -a build/release/bundle/Tamsel.app "$stage/Tamsel.app.new"
chown -R root:root "$stage/Tamsel.app.new"
chmod -R go-w "$stage/Tamsel.app.new"
chmod 04755 "$stage/Tamsel.app.new/Contents/MacOS/Tamsel Helper"
rm -rf "$stage/Tamsel.app"
mv "$stage/Tamsel.app.new" "$stage/Tamsel.app"
if [ -d /usr/share/polkit-1/actions ]; then
  install -m 0644 resources/packaging/com.osgrove-systems.tamsel.policy /usr/share/polkit-1/actions/
fi
program="$stage/Tamsel.app/Contents/MacOS/Tamsel"

uid=$(id -u "$user")
env=()
for name in DISPLAY WAYLAND_DISPLAY XAUTHORITY DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR LANG; do
  if [ -n "${!name:-}" ]; then
    env+=("$name=${!name}")
  fi
done
if [ -z "${XDG_RUNTIME_DIR:-}" ] && [ -d "/run/user/$uid" ]; then
  env+=("XDG_RUNTIME_DIR=/run/user/$uid")
fi
if [ "$user" = root ]; then
  exec env -i "${env[@]}" "$program" "$@"
fi
exec setpriv --reuid="$uid" --regid="$(id -g "$user")" --init-groups -- env -i "${env[@]}" "$program" "$@"
