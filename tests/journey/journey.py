#!/usr/bin/python3
"""The user's journey, end to end, from outside the application.

Installs the build into a temporary prefix, starts the installed mewlark-app with a fresh home,
opens the settings window from the bar, switches the Claude Code integration on over the user's own
hand-written settings file (comma-first lines, blanks before commas, an empty object with a blank
inside, no final line end), then runs the pinned real Claude Code (tests/agents) twice against a
loopback mock of its model API on a prompt whose answer is a shell command: the bar must show the
session with its prompt and the permission panel with the command, Deny must block the command and
Allow must let it run (Claude Code ignores a settings file it cannot read, hooks and all, so this
also proves the file we wrote is one it reads). Last, the switch goes off with a click, and the
user's file must be back byte for byte.

Nothing is injected into the application and no relay path is passed anywhere: the test finds the
page's elements through the accessibility bus (AT-SPI, as UI-testing tools do), clicks them with
real pointer events (XTest, through xdotool), and reads only what a user can see: the screen,
$HOME/.claude/settings.json, and the files the agent's command creates.

    journey.py --build BUILD_DIR

Runs under a desktop (Xvfb, a window manager, a compositor, a session bus: scripts/with-desktop.sh).
Exit 77 (skipped) when there is no display or no network namespace can be made.
"""

import argparse
import json
import os
import pwd
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

SKIP = 77
HERE = Path(__file__).resolve().parent
PROMPT = "Create the marker file with the shell, please."
# The model mock holds each answer back this long, so the session shows in the bar for a while.
MODEL_DELAY_MS = 6000
AGENT_TIMEOUT_S = 100
# The labels of the settings page "Integrations" in the languages the window offers.
INTEGRATIONS_LABELS = {"Integrations", "整合", "集成", "連携", "연동"}

results = []


def check(name, ok, detail=""):
    results.append((name, bool(ok)))
    print(f"{'ok  ' if ok else 'FAIL'} {name}" + (f"\n     {detail}" if not ok and detail else ""), flush=True)
    return bool(ok)


def log(text):
    print(f"     {text}", flush=True)


# The whole journey ends by this time (seconds on the monotonic clock), well inside CTest's TIMEOUT:
# no wait runs past it.
JOURNEY_SECONDS = 280
journey_deadline = time.monotonic() + JOURNEY_SECONDS


def remaining(seconds):
    return max(0.0, min(seconds, journey_deadline - time.monotonic()))


def wait_for(condition, seconds, interval=0.2):
    """The first true value of condition() within `seconds`, else None. An error counts as not
    yet: the page's elements come and go while they are read."""
    deadline = time.monotonic() + remaining(seconds)
    while True:
        try:
            value = condition()
        except Exception:
            value = None
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)


# ---- what is on the screen: the accessibility tree -------------------------------------------

class Screen:
    """The application's windows as the accessibility bus shows them, plus pointer and pixels."""

    def __init__(self, pid):
        try:
            import gi
            gi.require_version("Atspi", "2.0")
            gi.require_version("Gdk", "3.0")
            from gi.repository import Atspi, Gdk
        except (ImportError, ValueError) as error:
            raise SystemExit(f"{error}: run scripts/install-deps (python3-gi, gir1.2-atspi-2.0, gir1.2-gtk-3.0)")
        self.Atspi, self.Gdk = Atspi, Gdk
        self.pid = pid
        # A page busy laying out (a loaded machine, a test run beside others) answers the
        # accessibility bus late: wait for it rather than take the bus's default 0.8 s as a failure.
        Atspi.set_timeout(15000, 30000)
        Gdk.init([])

    def app(self):
        desktop = self.Atspi.get_desktop(0)
        for i in range(desktop.get_child_count()):
            app = desktop.get_child_at_index(i)
            try:
                if app is not None and app.get_process_id() == self.pid:
                    # Read the tree afresh each time: nothing here runs the bus's event loop.
                    app.clear_cache()
                    return app
            except Exception:
                continue
        return None

    def windows(self):
        app = self.app()
        if app is None:
            return []
        return [w for w in children(app) if w is not None]

    def window(self, titled):
        """The first showing window whose title `titled(title)` accepts."""
        for w in self.windows():
            try:
                if titled(w.get_name() or "") and self.showing(w):
                    return w
            except Exception:
                continue
        return None

    def bar(self):
        # The bar is the application's one window without a title.
        return self.window(lambda title: title == "")

    def settings_window(self):
        return self.window(lambda title: title != "")

    def showing(self, node):
        states = node.get_state_set()
        return states.contains(self.Atspi.StateType.SHOWING) and states.contains(self.Atspi.StateType.VISIBLE)

    def extents(self, node):
        e = node.get_extents(self.Atspi.CoordType.SCREEN)
        return (e.x, e.y, e.width, e.height)

    def find(self, root, accept, limit=60):
        """The first showing node under `root` (depth first) that `accept(node)` takes."""
        for node in walk(root, limit):
            try:
                if accept(node) and self.showing(node):
                    return node
            except Exception:
                continue
        return None

    def button(self, root, name_test):
        return self.find(root, lambda n: n.get_role_name() in ("push button", "toggle button")
                         and name_test((n.get_name() or "").strip()))

    def texts(self, root):
        """Every piece of text shown under `root`."""
        out = []
        for node in walk(root, 60):
            try:
                if node.get_child_count() == 0 and "Text" in node.get_interfaces():
                    out.append(self.Atspi.Text.get_text(node, 0, -1))
                elif node.get_name():
                    out.append(node.get_name())
            except Exception:
                continue
        return out

    def has_text(self, root, text):
        return any(text in t for t in self.texts(root))

    def checked(self, node):
        states = node.get_state_set()
        return states.contains(self.Atspi.StateType.CHECKED) or states.contains(self.Atspi.StateType.PRESSED)

    # ---- pointer ----

    def move(self, x, y):
        subprocess.run(["xdotool", "mousemove", "--sync", str(x), str(y)], check=True, timeout=10)

    def click_node(self, node):
        """A real left click (XTest) in the middle of `node` as the screen shows it."""
        x, y, w, h = self.extents(node)
        if w <= 0 or h <= 0:
            raise RuntimeError(f"{node.get_role_name()} '{node.get_name()}' has no area on screen")
        self.move(x + w // 2, y + h // 2)
        time.sleep(0.15)
        subprocess.run(["xdotool", "click", "1"], check=True, timeout=10)

    # ---- pixels ----

    def grab(self, rect, path):
        """Saves what the screen shows in rect=(x, y, w, h) as a PNG; returns the pixbuf."""
        root = self.Gdk.get_default_root_window()
        x, y, w, h = rect
        pixbuf = self.Gdk.pixbuf_get_from_window(root, x, y, w, h)
        if pixbuf is None:
            raise RuntimeError(f"cannot read the screen at {rect}")
        pixbuf.savev(str(path), "png", [], [])
        return pixbuf

    def settle(self, node, quiet=2.0, seconds=12):
        """Waits until what the screen shows of `node` has not changed for `quiet` seconds: the
        page paints well after its accessibility tree changes (seconds, under Xvfb's software
        rendering), and the bar animates its size. Small changes (the mascot's animation) do not
        count. True when it settled in time."""
        stable_since, previous = None, None
        deadline = time.monotonic() + remaining(seconds)
        while time.monotonic() < deadline:
            rect = self.extents(node)
            pixbuf = self.Gdk.pixbuf_get_from_window(self.Gdk.get_default_root_window(), *rect) \
                if rect[2] > 0 and rect[3] > 0 else None
            data = bytes(pixbuf.get_pixels()) if pixbuf is not None else None
            same = (data is not None and previous is not None and previous[0] == rect
                    and len(previous[1]) == len(data)
                    and sum(1 for a, b in zip(previous[1], data) if a != b) / len(data) < 0.02)
            if not same:
                stable_since = time.monotonic()
                previous = (rect, data) if data is not None else None
            elif time.monotonic() - stable_since >= quiet:
                return True
            time.sleep(0.25)
        return False

    def grab_node(self, node):
        """What the screen shows of `node`, as a pixbuf (None when it has no area)."""
        x, y, w, h = self.extents(node)
        if w <= 0 or h <= 0:
            return None
        return self.Gdk.pixbuf_get_from_window(self.Gdk.get_default_root_window(), x, y, w, h)

    def screen_size(self):
        root = self.Gdk.get_default_root_window()
        return root.get_width(), root.get_height()


def children(node):
    try:
        count = node.get_child_count()
    except Exception:
        return []
    out = []
    for i in range(count):
        try:
            out.append(node.get_child_at_index(i))
        except Exception:
            continue
    return out


def enclosing(node, levels, look):
    """The first result of `look` on the elements around `node` (its parent, then up to `levels`
    levels out) that is not None."""
    around = node.get_parent()
    for _ in range(levels):
        if around is None:
            return None
        found = look(around)
        if found is not None:
            return found
        around = around.get_parent()
    return None


def is_switch(node):
    # The page's switches are buttons with the switch role; the group's title button has a name.
    return node.get_role_name() in ("switch", "toggle button", "check box") and not (node.get_name() or "").strip()


def walk(root, limit):
    stack = [(root, 0)]
    while stack:
        node, depth = stack.pop()
        if node is None:
            continue
        yield node
        if depth < limit:
            stack.extend((child, depth + 1) for child in reversed(children(node)))


def pixels(pixbuf):
    """The pixbuf's pixels as a list of (r, g, b)."""
    data = pixbuf.get_pixels()
    stride, channels = pixbuf.get_rowstride(), pixbuf.get_n_channels()
    out = []
    for y in range(pixbuf.get_height()):
        row = y * stride
        for x in range(pixbuf.get_width()):
            i = row + x * channels
            out.append((data[i], data[i + 1], data[i + 2]))
    return out


def share(pixbuf, accept):
    """The share of the pixbuf's pixels that `accept` takes (0 without a pixbuf)."""
    if pixbuf is None:
        return 0.0
    values = pixels(pixbuf)
    return sum(1 for p in values if accept(p)) / max(1, len(values))


# ---- the user's steps ---------------------------------------------------------------------------

def install(build, prefix):
    run = subprocess.run(["cmake", "--install", str(build), "--prefix", str(prefix)],
                         capture_output=True, text=True, timeout=120)
    check("the build installs into a temporary prefix", run.returncode == 0, run.stderr[-2000:])
    present = sorted(p.name for p in (prefix / "bin").glob("*"))
    for name in ("mewlark-app", "mewlark-hook", "mewlark-cli"):
        check(f"the install tree has bin/{name}", os.access(prefix / "bin" / name, os.X_OK),
              f"{prefix / 'bin'} holds {present}")
    return (prefix / "bin" / "mewlark-app").exists()


def user_env(home):
    """A desktop user's environment: a fresh home and nothing of this test's own."""
    user = pwd.getpwuid(os.getuid()).pw_name
    env = {
        "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
        "HOME": str(home), "USER": user, "LOGNAME": user, "LANG": "C.UTF-8",
        "XDG_DATA_HOME": str(home / ".local" / "share"), "XDG_CONFIG_HOME": str(home / ".config"),
        "XDG_CACHE_HOME": str(home / ".cache"),
    }
    for name in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
        if os.environ.get(name):
            env[name] = os.environ[name]
    return env


def open_settings(screen, shots):
    """Hover the bar until it expands, then click its Settings button."""
    bar = wait_for(screen.bar, 30)
    if not check("the bar window is on the accessibility bus", bar):
        return None
    bx, by, bw, bh = screen.extents(bar)
    log(f"bar window at {bx},{by} {bw}x{bh}")
    # The pill hangs from the top centre of the bar's window (the window can be larger than the
    # pill it shows, up to the open panel's size).
    cx, cy = bx + bw // 2, by + max(4, min(bh // 2, 15))
    # The pointer rests on the bar and nudges it as a user's hand does: a single move can arrive
    # while the page is still loading on a busy machine, before anything listens to it.
    nudge = [0]

    def hovered_settings():
        nudge[0] ^= 1
        screen.move(cx + nudge[0], cy)
        return screen.button(screen.bar() or bar, lambda n: n == "Settings")

    settings_button = wait_for(hovered_settings, 15, interval=0.5)
    if not check("hovering the bar expands it with a Settings button", settings_button):
        return None
    # A user clicks what is drawn: wait until the button's place shows the bar's surface.
    wait_for(lambda: share(screen.grab_node(settings_button), is_bar_surface) > 0.5, 10)
    shot(screen, shots, "bar-expanded", screen.bar())
    screen.click_node(settings_button)
    window = wait_for(screen.settings_window, 20)
    check("the Settings button opens the settings window", window)
    return window


# The user's own settings, laid out by hand as people do: what switching on and off must give back
# byte for byte, and what Claude Code must still read with our hooks in it.
USER_SETTINGS = ('{ "permissions": { "allow": [ "Bash(echo journey)" ]\n'
                 '    , "deny" : [ ]\n'
                 '  }\n'
                 ', "env": { }\n'
                 ', "includeCoAuthoredBy" : false\n'
                 '}')


def open_integrations(screen, window):
    nav = wait_for(lambda: screen.button(screen.settings_window() or window,
                                         lambda n: any(label in n for label in INTEGRATIONS_LABELS)), 15)
    if not check("the settings window lists the Integrations page", nav):
        return False
    screen.click_node(nav)
    return True


def claude_switch(screen):
    win = screen.settings_window()
    if win is None:
        return None
    # The Claude Code source group: its title button, then the switch beside it.
    title = screen.button(win, lambda n: n.startswith("Claude Code"))
    return title and enclosing(title, 3, lambda group: screen.find(group, is_switch))


def switch_claude_on(screen, window, home, prefix, shots):
    if not open_integrations(screen, window):
        return False
    switch = wait_for(lambda: claude_switch(screen), 15)
    if not check("the Integrations page shows the Claude Code switch", switch):
        return False
    log(f"Claude Code switch: {switch.get_role_name()} at {screen.extents(switch)}")
    check("the Claude Code switch starts off", not screen.checked(switch))
    shot(screen, shots, "settings-integrations", screen.settings_window())
    screen.click_node(switch)

    settings_file = home / ".claude" / "settings.json"
    written = wait_for(lambda: settings_file.exists() and "mewlark-hook" in settings_file.read_text(), 15)
    if not check("the click writes our hooks into ~/.claude/settings.json", written,
                 f"{settings_file} {'exists' if settings_file.exists() else 'is missing'}"):
        return False
    on = wait_for(lambda: (s := claude_switch(screen)) is not None and screen.checked(s), 10)
    check("the switch shows the integration on", on)
    shot(screen, shots, "settings-claude-on", screen.settings_window())

    try:
        document = json.loads(settings_file.read_text())
    except ValueError as error:
        check("the settings file we wrote is JSON", False, f"{error}: {settings_file.read_text()!r}")
        return False
    check("the user's own settings stay in the file", document.get("permissions", {}).get("allow") ==
          ["Bash(echo journey)"] and document.get("includeCoAuthoredBy") is False, json.dumps(document))
    commands = [h.get("command", "") for groups in document.get("hooks", {}).values() for g in groups
                for h in g.get("hooks", []) if "mewlark-hook" in h.get("command", "")]
    relay = str(prefix / "bin" / "mewlark-hook")
    check("every registered command names the installed relay", commands and all(relay in c for c in commands),
          f"expected {relay}; got {sorted(set(commands))}")
    if commands:
        # The command as Claude Code runs it (through the shell), with an empty payload.
        run = subprocess.run(["sh", "-c", commands[0]], input="", capture_output=True, text=True, timeout=30,
                             env=user_env(home))
        check("the registered command is found and runs", run.returncode not in (126, 127),
              f"exit {run.returncode}: {run.stderr[-500:]}")
    return bool(commands)


def switch_claude_off(screen, home, shots):
    window = open_settings(screen, shots)
    if window is None or not open_integrations(screen, window):
        return
    switch = wait_for(lambda: (s := claude_switch(screen)) is not None and screen.checked(s) and s, 15)
    if not check("the Claude Code switch shows the integration on", switch):
        return
    screen.click_node(switch)
    settings_file = home / ".claude" / "settings.json"
    back = wait_for(lambda: settings_file.read_bytes() == USER_SETTINGS.encode(), 15)
    check("switching off gives the user's settings file back byte for byte", back,
          f"now {settings_file.read_bytes()!r}")
    off = wait_for(lambda: (s := claude_switch(screen)) is not None and not screen.checked(s), 10)
    check("the switch shows the integration off", off)
    close_settings(screen)


def close_settings(screen):
    window = screen.settings_window()
    if window is None:
        return
    close = screen.button(window, lambda n: n in ("Close", "關閉", "关闭", "閉じる", "닫기"))
    if close is not None:
        screen.click_node(close)
        wait_for(lambda: screen.settings_window() is None, 10)


def shot(screen, shots, name, node):
    """Saves what the screen shows of `node` (once it has settled) as journey-<name>.png; returns
    (pixbuf, rect)."""
    if node is None:
        return None
    if not screen.settle(node):
        log(f"the screen kept changing before screenshot {name}")
    x, y, w, h = screen.extents(node)
    sw, sh = screen.screen_size()
    rect = (max(0, x), max(0, y), min(sw, x + w) - max(0, x), min(sh, y + h) - max(0, y))
    path = shots / f"journey-{name}.png"
    pixbuf = screen.grab(rect, path)
    log(f"screenshot {path}")
    return pixbuf, rect


class AgentRun:
    """Claude Code and its model mock, alone in a network namespace; the app stays outside."""

    def __init__(self, env, work, command, log_file):
        self.result = None
        argv = ["unshare", "-n", "node", str(HERE / "claude_run.mjs"), "--prompt", PROMPT, "--command", command,
                "--cwd", str(work), "--log", str(log_file), "--timeout", str(AGENT_TIMEOUT_S),
                "--delay", str(MODEL_DELAY_MS)]
        self.child = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                      start_new_session=True)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        out, err = self.child.communicate()
        lines = [line for line in out.splitlines() if line.startswith("{")]
        self.result = json.loads(lines[-1]) if lines else {"exit": None, "tail": err[-1500:]}

    def wait(self, seconds):
        self.reader.join(remaining(seconds))
        if self.reader.is_alive():
            # claude_run.mjs passes the signal on to Claude Code (which runs in a group of its own).
            os.killpg(self.child.pid, signal.SIGTERM)
            self.reader.join(10)
            if self.reader.is_alive():
                os.killpg(self.child.pid, signal.SIGKILL)
                self.reader.join(5)
            return {"exit": None, "tail": "stopped: the run did not end in time"}
        return self.result


def agent_run(screen, env, root, decision, shots):
    label = f"claude {decision}"
    work = root / f"work-{decision}"
    work.mkdir()
    marker = work / "marker.txt"
    command = f"touch {shlex.quote(str(marker))}"
    # The pointer rests on the bar, as a user watching it would.
    bar = wait_for(screen.bar, 10)
    if not check(f"{label}: the bar is there", bar):
        return
    bx, by, bw, bh = screen.extents(bar)
    screen.move(bx + bw // 2, by + min(bh - 2, 12))
    run = AgentRun(env, work, command, root / f"claude-{decision}.out")

    def card():
        bar_now = screen.bar()
        end = bar_now and screen.button(bar_now, lambda n: n == "End session")
        # The card: the first element around its End button that holds the prompt.
        return end and enclosing(end, 5, lambda node: node if screen.has_text(node, PROMPT) else None)

    session_card = wait_for(card, 60)
    check(f"{label}: the session card in the bar shows the prompt", session_card)
    if session_card is not None:
        shot(screen, shots, f"{decision}-session", screen.bar())

    def panel():
        bar_now = screen.bar()
        if bar_now is None:
            return None
        deny = screen.button(bar_now, lambda n: n.startswith("Deny"))
        allow = screen.button(bar_now, lambda n: n.startswith("Allow"))
        if deny is None or allow is None or not screen.has_text(bar_now, str(marker)):
            return None
        return bar_now, deny, allow

    found = wait_for(panel, 60)
    shown = check(f"{label}: the permission panel shows the command", found,
                  f"bar texts: {screen.texts(screen.bar())[:40] if screen.bar() else 'no bar'}")
    if shown:
        bar_now, deny, allow = found
        # A user clicks what is drawn: wait until the Allow button shows on the screen.
        drawn = wait_for(lambda: share(screen.grab_node(allow), is_accent) > 0.4, 10)
        taken = shot(screen, shots, f"{decision}-permission", bar_now)
        check(f"{label}: the Allow button is drawn in the panel's accent colour", drawn,
              f"{share(screen.grab_node(allow), is_accent):.2f} of its pixels are the accent blue")
        if taken:
            check_bar_pixels(taken, label)
        screen.click_node(deny if decision == "deny" else allow)
        # The click itself answers: the panel goes at once (Claude Code's own refusal of an
        # unanswered command would also leave no marker, so this is what proves Deny).
        answered = wait_for(lambda: screen.bar() is not None
                            and screen.button(screen.bar(), lambda n: n.startswith("Deny")) is None, 10)
        check(f"{label}: the click answers the request (the panel closes)", answered)
    outcome = run.wait(AGENT_TIMEOUT_S + 20)
    check(f"{label}: Claude Code finished", outcome.get("exit") == 0,
          f"exit {outcome.get('exit')} {outcome.get('signal') or ''}; model requests {outcome.get('mockRequests')}\n"
          f"     {outcome.get('tail', '')}")
    created = marker.exists()
    check(f"{label}: {'the command is blocked' if decision == 'deny' else 'the command runs'}",
          shown and created == (decision == "allow"), f"marker {'exists' if created else 'is missing'}")


def is_accent(p):
    """The page's accent blue (#0078d4)."""
    return p[2] >= 170 and p[0] <= 60 and 90 <= p[1] <= 160


def is_bar_surface(p):
    """The bar's dark surface (#14141c under its highlights)."""
    return 8 <= p[0] <= 60 and 8 <= p[1] <= 60 and 14 <= p[2] <= 70


def drawn_part(pixbuf):
    """The part of the bar's window that shows the bar: the box around every pixel that is not the
    desk seen through the window's transparent rest (its bottom-left corner, which the bar never
    covers: the window is at least the bar and its margins)."""
    width, height = pixbuf.get_width(), pixbuf.get_height()
    values = pixels(pixbuf)
    desk = values[(height - 1) * width]
    xs, ys = [], []
    for i, p in enumerate(values):
        if p != desk:
            xs.append(i % width)
            ys.append(i // width)
    if not xs:
        return pixbuf
    return pixbuf.new_subpixbuf(min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1)


def check_bar_pixels(taken, label):
    """The bar is really drawn: its dark surface with light text, not one flat colour."""
    pixbuf = drawn_part(taken[0])
    dark_surface = share(pixbuf, is_bar_surface)
    light = share(pixbuf, lambda p: min(p) >= 170)
    check(f"{label}: the bar is drawn (its dark surface with light text)", dark_surface > 0.4 and light > 0.003,
          f"dark surface {dark_surface:.3f}, light {light:.4f}")


# ---- the run -------------------------------------------------------------------------------------

def preconditions():
    if not os.environ.get("DISPLAY"):
        print("SKIP: no display (run through scripts/with-desktop.sh)")
        sys.exit(SKIP)
    probe = subprocess.run(["unshare", "-n", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        print(f"SKIP: cannot create a network namespace: {probe.stderr.strip()}")
        sys.exit(SKIP)
    for tool in ("xdotool", "node", "cmake"):
        if shutil.which(tool) is None:
            raise SystemExit(f"{tool} is not installed: run scripts/install-deps")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, type=Path)
    # An install tree already in place (say /opt/mewlark from the Debian package) instead of a
    # fresh install of the build.
    parser.add_argument("--installed", type=Path)
    args = parser.parse_args()
    preconditions()

    shots = args.build / "tests" / "journey"
    shots.mkdir(parents=True, exist_ok=True)
    root = Path(tempfile.mkdtemp(prefix="mewlark-journey-"))
    prefix, home = args.installed or root / "prefix", root / "home"
    home.mkdir()
    app_log = root / "app.log"
    started = []
    try:
        journey(args.build, root, prefix, home, shots, app_log, started, install_first=args.installed is None)
    finally:
        for child in started:
            stop(child)
    return finish(root, app_log)


def journey(build, root, prefix, home, shots, app_log, started, install_first=True):
    if install_first and not install(build, prefix):
        return
    env = user_env(home)
    (home / ".claude").mkdir()
    (home / ".claude" / "settings.json").write_text(USER_SETTINGS)
    with open(app_log, "w") as out:
        app = subprocess.Popen([str(prefix / "bin" / "mewlark-app")], env=env, stdout=out, stderr=out,
                               start_new_session=True)
    started.append(app)
    screen = Screen(app.pid)
    window = open_settings(screen, shots)
    if window is None or not switch_claude_on(screen, window, home, prefix, shots):
        return
    close_settings(screen)
    for decision in ("deny", "allow"):
        agent_run(screen, env, root, decision, shots)
    switch_claude_off(screen, home, shots)


def stop(child):
    if child.poll() is not None:
        return
    os.killpg(child.pid, signal.SIGTERM)
    try:
        child.wait(10)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        child.wait(5)


def finish(root, app_log):
    failed = sum(1 for _, ok in results if not ok)
    if failed and app_log.exists():
        print("---- app log (last lines) ----")
        print("\n".join(app_log.read_text(errors="replace").splitlines()[-40:]))
    print(f"run folder: {root}")
    print(f"{len(results) - failed} passed, {failed} failed")
    if not failed and not os.environ.get("MEWLARK_E2E_KEEP"):
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
