#!/usr/bin/env bash
# Installs what is needed, builds Tamsel (release configuration), stages its
# bundle in build/release/bundle with "Tamsel Helper" set-user-ID root and
# the helper's polkit policy installed, and starts Tamsel as the user who
# ran sudo (SUDO_USER), with only the display, desktop-bus, runtime-folder
# and LANG variables.  Arguments go to the program.
#
#   sudo --preserve-env=DISPLAY,WAYLAND_DISPLAY,XAUTHORITY,DBUS_SESSION_BUS_ADDRESS scripts/run.sh
#
# "scripts/run.sh list IMAGE" runs the command-line front end instead.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAMSEL_TESTS=OFF -DTAMSEL_BENCH=OFF
cmake --build build/release -j"$(nproc)"
if [ "${1:-}" = list ] || [ "${1:-}" = --version ]; then
  exec build/release/tools/tamsel-cli "$@"
fi

contents="build/release/bundle/Tamsel.app/Contents"
program="$contents/MacOS/Tamsel"
helper="$contents/MacOS/Tamsel Helper"
if [ "$(id -u)" -ne 0 ]; then
  echo "run.sh: run it with sudo from your desktop session (the helper is made set-user-ID root)" >&2
  exit 1
fi
chown root:root "$helper"
chmod 04755 "$helper"
if [ -d /usr/share/polkit-1/actions ]; then
  install -m 0644 resources/packaging/com.osgrove-systems.tamsel.policy /usr/share/polkit-1/actions/
fi

user="${SUDO_USER:-root}"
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
