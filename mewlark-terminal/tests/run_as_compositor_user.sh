#!/bin/sh
# Runs the compositor tests as an ordinary user: sway refuses to run as root, and a desktop is a
# user's. As root (CI), a system user made for these tests runs them; the test program is copied
# where that user can run it when its own folder is closed to others.
set -e
if [ "$(id -u)" -ne 0 ]; then
  exec "$@"
fi
user=mewlark-wltest
if ! id -u "$user" >/dev/null 2>&1; then
  useradd --system --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin "$user"
fi
program=$(readlink -f "$1")
shift
work=$(mktemp -d /tmp/mk-wl-run-XXXXXX)
trap 'rm -rf "$work"' EXIT
if ! setpriv --reuid="$user" --regid="$user" --clear-groups test -x "$program"; then
  cp "$program" "$work/"
  program="$work/$(basename "$program")"
fi
chown "$user" "$work"
# A test that keeps what a reader needs when it fails (pictures) writes it to its own folder in the
# build tree, which this user must be able to write.
if [ -n "${MEWLARK_E2E_SHOT_DIR:-}" ]; then
  mkdir -p "$MEWLARK_E2E_SHOT_DIR"
  chown "$user" "$MEWLARK_E2E_SHOT_DIR"
fi
cd "$work"
set -- setpriv --reuid="$user" --regid="$user" --clear-groups env HOME="$work" TMPDIR=/tmp "$program" "$@"
# X servers that ended without removing their sockets leave them in /tmp/.X11-unix, where only
# their owner may remove them, and Weston's XWayland gives up on such a display instead of taking
# the next. The desktop gets a folder of its own for its X sockets; the lock files in /tmp and the
# abstract sockets still keep its display numbers apart from every other X server's.
if unshare --mount --propagation private true 2>/dev/null; then
  unshare --mount --propagation private sh -c 'mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && exec "$@"' sh "$@"
else
  "$@"
fi
