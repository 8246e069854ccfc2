#!/bin/sh
# Runs a test program on a private X server when xvfb-run is installed; without it the program
# runs as it is and its display tests skip themselves.
if command -v xvfb-run >/dev/null 2>&1; then
  exec xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$@"
fi
exec "$@"
