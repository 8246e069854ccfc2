#!/bin/sh
# Mewlark status line for Claude Code. Claude Code runs this as its statusLine command with
# a JSON description of the session on standard input. It prints one short status line and
# records the usage-limit figures of that input (five-hour and seven-day windows) in
# <LocalAppData>/Mewlark/runtime/usage.json, where the Mewlark bar reads them.

if [ -n "$LOCALAPPDATA" ]; then
  data_dir=$LOCALAPPDATA
elif [ -n "$USERPROFILE" ]; then
  data_dir=$USERPROFILE/AppData/Local
elif [ -n "$XDG_DATA_HOME" ]; then
  data_dir=$XDG_DATA_HOME
else
  data_dir=$HOME/.local/share
fi
MEWLARK_RUNTIME_DIR=$data_dir/Mewlark/runtime
export MEWLARK_RUNTIME_DIR

if ! command -v python3 >/dev/null 2>&1; then
  cat >/dev/null
  echo "Claude"
  exit 0
fi

exec python3 -c '
import json, os, sys, tempfile, time

try:
    data = json.load(sys.stdin)
except Exception:
    data = {}
if not isinstance(data, dict):
    data = {}
limits = data.get("rate_limits")
holders = [data] + ([limits] if isinstance(limits, dict) else [])

def window(names):
    for holder in holders:
        for name in names:
            value = holder.get(name)
            if isinstance(value, dict):
                return value
    return None

def number(value):
    return isinstance(value, (int, float)) and not isinstance(value, bool)

record = {"capturedAt": int(time.time() * 1000)}
shown = []
for key, names, label in (("fiveHour", ("five_hour", "fiveHour"), "5h"),
                          ("sevenDay", ("seven_day", "sevenDay"), "7d")):
    found = window(names)
    if found is None:
        continue
    percent = next((found[k] for k in ("used_percentage", "usedPercentage", "usedpercent", "utilization")
                    if number(found.get(k))), None)
    if percent is None:
        continue
    entry = {"usedPercentage": percent}
    reset = next((found[k] for k in ("resets_at", "resetsAt", "reset_at", "resetAt")
                  if isinstance(found.get(k), str) or (number(found.get(k)) and isinstance(found.get(k), int))), None)
    if reset is not None:
        entry["resetsAt"] = reset
    record[key] = entry
    shown.append("%s %d%%" % (label, round(percent)))

model = data.get("model")
name = model.get("display_name") if isinstance(model, dict) else None
print(" | ".join([name if isinstance(name, str) and name else "Claude"] + shown))
sys.stdout.flush()

if len(record) > 1:
    try:
        folder = os.environ["MEWLARK_RUNTIME_DIR"]
        os.makedirs(folder, exist_ok=True)
        handle, temporary = tempfile.mkstemp(dir=folder, prefix=".usage-")
        with os.fdopen(handle, "w") as out:
            json.dump(record, out)
        os.replace(temporary, os.path.join(folder, "usage.json"))
    except Exception:
        pass
'
