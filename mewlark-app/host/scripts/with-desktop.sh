#!/bin/sh
# Runs a command on a private X server with a window manager (openbox, when installed), a compositor
# (xcompmgr, when installed) and a session bus (for the tray and the accessibility bus). Exits 77
# (skipped) when no X server can be started.
set -u
# Each desktop test sees only its own processes: the application's scanners would otherwise take
# the agents that other tests (or the developer) run on this machine for sessions of its own. The
# shell that is the namespace's first process reaps what is left to it.
if [ -z "${MEWLARK_OWN_PROCESSES:-}" ] && unshare --pid --fork --mount-proc --kill-child true 2>/dev/null; then
  MEWLARK_OWN_PROCESSES=1 exec unshare --pid --fork --mount-proc --kill-child sh -c '"$@"; exit $?' sh "$0" "$@"
fi
command -v Xvfb >/dev/null 2>&1 || { echo "with-desktop: Xvfb not installed; skipping"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$tmp/display" 2>"$tmp/xvfb.log" &
xvfb=$!
i=0
while [ ! -s "$tmp/display" ] && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
if [ ! -s "$tmp/display" ]; then
  echo "with-desktop: Xvfb did not start; skipping"; kill $xvfb 2>/dev/null; exit 77
fi
DISPLAY=":$(cat "$tmp/display")"
export DISPLAY
wm=""
# The window manager is up once it says which desktop is current. Each question has a deadline of
# its own (a client that holds the server would otherwise hold the question), and the wait is one
# of time, not of questions: on a loaded machine a question takes a good part of a second.
wm_answers() { timeout 5 xdotool get_desktop >/dev/null 2>&1; }
wait_for_wm() {
  until_s=$(($(date +%s) + $1))
  until wm_answers; do
    kill -0 "$wm" 2>/dev/null || return 1
    [ "$(date +%s)" -ge "$until_s" ] && return 1
    sleep 0.05
  done
}
if command -v openbox >/dev/null 2>&1; then
  # Until the window manager is up (on a busy machine that takes seconds), the test's windows
  # would be mapped unmanaged and adopted later, and a test that needs one would fail for
  # reasons that are not its own: one that ended or never answered is started once more, and
  # a desktop that still has none says so.
  for attempt in 1 2; do
    openbox --sm-disable >"$tmp/openbox.log" 2>&1 &
    wm=$!
    if ! command -v xdotool >/dev/null 2>&1; then
      sleep 0.5
      break
    fi
    started=$(date +%s)
    if wait_for_wm 60; then
      took=$(($(date +%s) - started))
      [ "$took" -ge 10 ] && echo "with-desktop: openbox answered after $took s" >&2
      break
    fi
    if kill -0 "$wm" 2>/dev/null; then state="still runs without answering"; else state="ended"; fi
    echo "with-desktop: openbox $state after $(($(date +%s) - started)) s (try $attempt); its log:" >&2
    sed 's/^/  /' "$tmp/openbox.log" >&2
    kill -9 "$wm" 2>/dev/null
    wait "$wm" 2>/dev/null
    wm=""
  done
  [ -z "$wm" ] && echo "with-desktop: no window manager; the test runs without one" >&2
fi
# A compositor, as on a user's desktop: without one the bar's transparent window shows black on
# screenshots. MEWLARK_NO_COMPOSITOR=1 leaves it out, for the desktops that run none.
compositor=""
if [ -z "${MEWLARK_NO_COMPOSITOR:-}" ] && command -v xcompmgr >/dev/null 2>&1; then
  xcompmgr >"$tmp/xcompmgr.log" 2>&1 &
  compositor=$!
  # A test may end it, as a user may end theirs, to see the bar without it.
  export MEWLARK_COMPOSITOR_PID=$compositor
  sleep 0.3
fi
if command -v dbus-run-session >/dev/null 2>&1; then
  dbus-run-session -- "$@"
else
  "$@"
fi
rc=$?
[ -n "$compositor" ] && kill $compositor 2>/dev/null
[ -n "$wm" ] && kill $wm 2>/dev/null
kill $xvfb 2>/dev/null
# A helper that does not end on its own (a window manager locked up inside its Xlib, one that a
# test replaced) never holds the test: after a few seconds what is left is killed.
for helper in $compositor $wm $xvfb; do
  i=0
  while [ $i -lt 50 ] && kill -0 "$helper" 2>/dev/null; do sleep 0.1; i=$((i + 1)); done
  kill -9 "$helper" 2>/dev/null
done
wait 2>/dev/null
exit $rc
