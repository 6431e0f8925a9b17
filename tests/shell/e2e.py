#!/usr/bin/env python3
"""End-to-end checks of the agent's window, start-up and page bridge.

Runs inside tests/with-desktop --x11, which gives every run its own X server, window manager,
session bus, keyring, notification daemon and HOME/XDG folders:

    tests/with-desktop --x11 e2e.py CASE --agent BIN --test-app BIN --app-id ID --out DIR \
        --fake-service BIN --notification-server BIN --keyring BIN --test-window BIN
"""
import argparse
import json
import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

TITLE = "Kestrova Agent"
READY = "Window main loaded"
QUIT_RECORD = re.compile(r" info kestrova\] kestrova_agent_lib: Agent was quit by parental approval, exiting\.$",
                         re.M)
INDICATOR_CLASS = None  # the tray indicator's id, set from --app-id
CONTROL = None  # the fake service's control address, set at start
AUTOSTART_RECORD = re.compile(r" info kestrova\] kestrova_agent_lib: Autostart enabled$", re.M)


class Failure(Exception):
    pass


def check(cond, message):
    if not cond:
        raise Failure(message)


def wait_until(what, fn, timeout=60.0):
    """Polls `fn` until it gives a true value; the limit is only a safety net for a failing run."""
    end = time.monotonic() + timeout
    while True:
        value = fn()
        if value:
            return value
        if time.monotonic() > end:
            raise Failure(f"timed out waiting for {what}")
        time.sleep(0.1)


def run(*cmd, check_status=True):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
    if check_status and r.returncode != 0:
        raise Failure(f"{' '.join(cmd)} failed: {r.stderr.strip()}")
    return r.stdout


class Process:
    """A started program whose output goes to files that the checks read as it runs."""

    def __init__(self, args, log_filter="kestrova_shell=info,kestrova_agent_lib=info",
                 without=(), env=None):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="proc-"))
        self.out_path, self.err_path = self.dir / "stdout", self.dir / "stderr"
        environment = dict(os.environ)
        for name in ("KESTROVA_LOG",) + tuple(without):
            environment.pop(name, None)
        if log_filter:
            environment["KESTROVA_LOG"] = log_filter
        environment.update(env or {})
        self.args = args
        with open(self.out_path, "w") as out, open(self.err_path, "w") as err:
            self.proc = subprocess.Popen(args, stdout=out, stderr=err, stdin=subprocess.DEVNULL,
                                         env=environment)

    def stdout(self):
        return self.out_path.read_text(errors="replace")

    def stderr(self):
        return self.err_path.read_text(errors="replace")

    def wait_for_log(self, text):
        wait_until(f"{text!r} from {self.args[0]} (stderr so far: {self.stderr()!r})",
                   lambda: text in self.stderr() or self.ended_early(text))

    def ended_early(self, waiting_for):
        if self.proc.poll() is not None:
            raise Failure(f"{self.args[0]} ended with {self.proc.returncode} while waiting for "
                          f"{waiting_for!r}; stderr: {self.stderr()}")
        return False

    def alive(self):
        return self.proc.poll() is None

    def wait(self, timeout=60):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# ---- X11 queries

def screen_size():
    m = re.search(r"dimensions:\s+(\d+)x(\d+) pixels", run("xdpyinfo"))
    return int(m.group(1)), int(m.group(2))


def windows():
    """The program's windows, without the tray icon's fallback window (named alike)."""
    out = run("xdotool", "search", "--name", f"^{TITLE}$", check_status=False)
    return [int(w) for w in out.split()
            if f'"{INDICATOR_CLASS}"' not in prop(int(w), "WM_CLASS")]


def the_window():
    return wait_until("the window to exist", lambda: (windows() or [None])[0])


def info(wid):
    out = run("xwininfo", "-id", str(wid))
    field = lambda name: re.search(rf"{name}:\s+(\S+)", out).group(1)
    return {"x": int(field("Absolute upper-left X")), "y": int(field("Absolute upper-left Y")),
            "width": int(field("Width")), "height": int(field("Height")),
            "map_state": field("Map State")}


def viewable(wid):
    return info(wid)["map_state"] == "IsViewable"


def prop(wid, name):
    return run("xprop", "-id", str(wid), name, check_status=False)


def wm_state(wid):
    m = re.search(r"window state: (\w+)", prop(wid, "WM_STATE"))
    return m.group(1) if m else "Withdrawn"


def active_window():
    out = run("xdotool", "getactivewindow", check_status=False).strip()
    return int(out) if out else None


def window_manager_caught_up():
    """Returns once the window manager has handled every request made before the call: it
    handles them in order, so a window of ours mapped after them is mapped after them all."""
    title = f"e2e-probe-{time.monotonic_ns()}"
    probe = Process(["xmessage", "-title", title, "probe"], log_filter=None)
    try:
        wait_until("the probe window to be shown",
                   lambda: run("xdotool", "search", "--onlyvisible", "--name", f"^{title}$",
                               check_status=False).strip() or probe.ended_early("its window"))
    finally:
        probe.stop()


def config_home():
    return pathlib.Path(os.environ["XDG_CONFIG_HOME"])


def autostart_entry():
    return config_home() / "autostart" / f"{TITLE}.desktop"


# ---- cases

def case_window_shown(a):
    agent = Process([a.agent])
    try:
        wid = the_window()
        wait_until("the window to be shown", lambda: viewable(wid))
        sw, sh = screen_size()
        geo = info(wid)
        check((geo["width"], geo["height"]) == (400, 700), f"size {geo}")
        check((geo["x"], geo["y"]) == ((sw - 400) // 2, (sh - 700) // 2), f"not centred: {geo}")
        # No frame of the window manager's around it, and it cannot be resized.
        extents = wait_until("frame extents", lambda: prop(wid, "_NET_FRAME_EXTENTS").strip()
                             if "=" in prop(wid, "_NET_FRAME_EXTENTS") else None)
        check(extents.endswith("= 0, 0, 0, 0"), f"decorated: {extents}")
        hints = prop(wid, "WM_NORMAL_HINTS")
        check("minimum size: 400 by 700" in hints and "maximum size: 400 by 700" in hints,
              f"resizable: {hints}")
        state = prop(wid, "_NET_WM_STATE")
        check("_NET_WM_STATE_SKIP_TASKBAR" in state and "_NET_WM_STATE_SKIP_PAGER" in state,
              f"in the taskbar: {state}")
        check(prop(wid, "_NET_WM_NAME").strip().endswith(f'"{TITLE}"'), "title")
        # The program's own update check asks the development service for the manifest.
        wait_until("the update manifest asked for",
                   lambda: service_requests("/kestrova-downloads/latest.json"))
        check(agent.alive(), "the agent ended")
    finally:
        agent.stop()


def case_minimized(a):
    agent = Process([a.agent, "--minimized"])
    try:
        # The page loads after the setup step showed or hid the window, and the requests the agent
        # made by then have reached the window manager.
        agent.wait_for_log(READY)
        wid = the_window()
        window_manager_caught_up()
        check(info(wid)["map_state"] == "IsUnMapped", "the window was shown")
        check(agent.alive(), "the agent ended")
    finally:
        agent.stop()


def case_second_launch(a):
    first = Process([a.agent, "--minimized"])
    try:
        first.wait_for_log(READY)
        wid = the_window()
        # Whatever the later launch carries, it hands over and ends with status 0.
        second = Process([a.agent, "--minimized", "--other"])
        check(second.wait() == 0, f"second launch ended with {second.proc.returncode}: "
                                  f"{second.stderr()}")
        wait_until("the window to come forward", lambda: viewable(wid))
        wait_until("the window to take the focus", lambda: active_window() == wid)
        check(len(windows()) == 1, "the second launch made a window")
        check(first.alive(), "the first instance ended")
    finally:
        first.stop()


def case_second_launch_elsewhere(a):
    first = Process([a.agent, "--minimized"])
    second = None
    try:
        first.wait_for_log(READY)
        wid = the_window()
        # Without XDG_RUNTIME_DIR a start looks for the running instance in another folder and
        # cannot hand over to it; the configuration directory both would use still lets one run.
        second = Process([a.agent], without=("XDG_RUNTIME_DIR",))
        wait_until("the second start to end", lambda: not second.alive())
        check(second.proc.returncode == 0, f"second start ended with {second.proc.returncode}: "
                                           f"{second.stderr()}")
        config_dir = json.dumps(str(config_home() / a.app_id))
        check(f"Kestrova Agent already runs with the data in {config_dir}; this start ends"
              in second.stderr(), f"no reason given: {second.stderr()!r}")
        check(windows() == [wid], "the second start made a window")
        check(first.alive(), "the first instance ended")
    finally:
        if second:
            second.stop()
        first.stop()


def case_close_hides(a):
    agent = Process([a.agent])
    try:
        wid = the_window()
        wait_until("the window to be shown", lambda: viewable(wid))
        run("wmctrl", "-c", TITLE)
        wait_until("the window to hide", lambda: info(wid)["map_state"] == "IsUnMapped")
        # A later launch is handled after the close: the same window comes back, from the same
        # process.
        second = Process([a.agent])
        check(second.wait() == 0, "second launch failed")
        wait_until("the window to come back", lambda: viewable(wid) or agent.ended_early(
            "the window to come back"))
        check(agent.alive(), "closing the window ended the agent")
        check(windows() == [wid], "the window was destroyed")
    finally:
        agent.stop()


def case_quit_approved(a):
    first = Process([a.agent, "--minimized"])
    config = config_home() / a.app_id / "config.json"
    try:
        first.wait_for_log(READY)
        wait_until("config.json", config.exists)
    finally:
        first.stop()
    settings = json.loads(config.read_text())
    settings["quit_approved"] = True
    config.write_text(json.dumps(settings, indent=2))
    autostart_entry().unlink()

    agent = Process([a.agent])
    try:
        status = agent.wait()
    finally:
        agent.stop()
    check(status == 0, f"ended with {status}: {agent.stderr()}")
    check(QUIT_RECORD.search(agent.stderr()), f"no quit record: {agent.stderr()}")
    check(not AUTOSTART_RECORD.search(agent.stderr()), "autostart was enabled")
    check(not autostart_entry().exists(), "the autostart entry was written")
    check(all(info(w)["map_state"] != "IsViewable" for w in windows()), "a window was shown")


def case_autostart(a):
    agent = Process([a.agent, "--minimized"])
    try:
        agent.wait_for_log(READY)
        wait_until("the autostart record", lambda: AUTOSTART_RECORD.search(agent.stderr()))
    finally:
        agent.stop()
    entry = autostart_entry().read_text()
    check(f'\nExec="{a.agent}" "--minimized"\n' in entry, f"entry: {entry}")
    check("\nName=Kestrova Agent\n" in entry, f"entry: {entry}")

    # Already enabled: nothing is written about it. The setup step that would write it runs
    # before the page loads.
    again = Process([a.agent, "--minimized"])
    try:
        again.wait_for_log(READY)
        check(not AUTOSTART_RECORD.search(again.stderr()), "enabled twice")
    finally:
        again.stop()

    # Without a log filter only errors are written, yet autostart is enabled.
    autostart_entry().unlink()
    quiet = Process([a.agent, "--minimized"], log_filter=None)
    try:
        wait_until("the autostart entry", autostart_entry().exists)
        # The tray menu is set up after autostart, by the same step.
        agent_menu(quiet)
        check(quiet.stderr() == "", f"wrote without a filter: {quiet.stderr()!r}")
    finally:
        quiet.stop()


def page_reports(app):
    """The test page's reports so far, by name (the last one of each name)."""
    lines = [l for l in app.stdout().split("\n") if l.startswith("BRIDGE ")]
    return {r["name"]: r for r in (json.loads(l[7:]) for l in lines)}


def bridge_reports(app):
    def ready():
        r = page_reports(app)
        return r if "ready" in r else app.ended_early("the bridge reports")
    return wait_until("the test page's reports", ready)


def case_bridge(a):
    app = Process([a.test_app])
    try:
        r = bridge_reports(app)
        check(app.alive(), "the program ended")
    finally:
        app.stop()
    check("kestrova_shell: Command throw failed: deliberate exception" in app.stderr(),
          f"the exception was not logged: {app.stderr()!r}")
    expect = {
        "echo": (True, {"text": 'grüße \u2028 "quoted" </script>', "n": [1, 2]}),
        "fail": (False, "deliberate failure"),
        "unknown": (False, "command no_such_command not found"),
        "raw-number": (True, [False, "a page message must be JSON text"]),
        "raw-no-command": (True, [False, "a command message needs a command name"]),
        "raw-deep": (True, [False, "a command message must be JSON: arrays and objects nested "
                                   "deeper than 64 levels"]),
        "version": (True, "1.2.16"),
        "label": (True, "main"),
        "inline": (True, False),
        "refused": (False, 'plugin:updater|check not allowed on window "main"'),
        "refused-facility": (False, 'plugin:updater|check not allowed on window "main"'),
        "not-available": (False, "plugin:menu|new not available"),
        "csp-connect": (True, "connect-src"),
        "decorated": (True, False),
        "notify": (True, None),
        "autostart": (False, "launch at login is not set up"),
        "tray": (True, None),
        "emit": (True, None),
        "event": (True, {"n": 42, "s": "ü"}),
        "emit-page": (True, None),
        "emit-to-label": (True, None),
        "emit-to-object": (True, None),
        "emit-to-other": (True, None),
        "emit-to-unnamed": (False, "invalid args for command plugin:event|emit_to: missing text "
                                   "`target`"),
        "emit-to-number": (False, "invalid args for command plugin:event|emit_to: missing text "
                                  "`target`"),
        "pongs": (True, ["all", "label", "object", "last"]),
        "throws": (False, "throw failed: deliberate exception"),
    }
    for name, (ok, value) in expect.items():
        check(name in r, f"no report {name}: {r}")
        check((r[name]["ok"], r[name]["value"]) == (ok, value), f"{name}: {r[name]}")
    # The notification server got the body escaped, so its markup shows as written.
    shown = wait_until("the notification in the history", notification_history)
    bodies = [n["body"]["data"] for n in shown]
    check("&lt;b&gt;bold&lt;/b&gt; &amp; more" in bodies, f"notifications: {bodies}")


def notification_history():
    """The notifications the session's daemon has shown."""
    run("dunstctl", "close-all")  # shown notifications join the history once closed
    return json.loads(run("dunstctl", "history"))["data"][0]


def menu_command(name, path, method, *args):
    return ("gdbus", "call", "--session", "-t", "30", "--dest", name, "--object-path", path,
            "--method", f"com.canonical.dbusmenu.{method}", "--", *args)


def menu_call(name, path, method, *args):
    return run(*menu_command(name, path, method, *args), check_status=False)


def connections_of(pid):
    """The unique bus names of process `pid`'s connections to the session bus."""
    bus = ("--session", "-t", "30", "--dest", "org.freedesktop.DBus", "--object-path",
           "/org/freedesktop/DBus", "--method")
    names = re.findall(r"'(:[0-9.]+)'", run("gdbus", "call", *bus, "org.freedesktop.DBus.ListNames"))
    return [name for name in names
            if re.search(rf"\b{pid}\b", run("gdbus", "call", *bus,
                                             "org.freedesktop.DBus.GetConnectionUnixProcessID",
                                             name, check_status=False))]


def tray_menu(pid):
    """Waits for the tray icon's menu of process `pid` on the bus: its bus name, object path and
    layout."""
    path = f"/org/ayatana/NotificationItem/{INDICATOR_CLASS.replace('.', '_')}/Menu"
    # Not every connection of a process answers: on Wayland, GTK's accessibility bridge keeps one
    # that it never reads, and a call to it waits until its time limit. So each connection has its
    # own call pending, and is asked again only once it has answered without the menu.
    calls = {}

    def labelled_layout():
        for name in connections_of(pid):
            if name not in calls:
                calls[name] = subprocess.Popen(
                    menu_command(name, path, "GetLayout", "0", "-1", "@as []"),
                    stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        for name, call in list(calls.items()):
            if call.poll() is not None:
                del calls[name]
                layout = call.stdout.read()
                call.stdout.close()
                if "'label'" in layout:
                    return name, path, layout
        return None

    try:
        return wait_until("the tray menu on the bus", labelled_layout)
    finally:
        for call in calls.values():
            call.kill()
            call.wait()
            call.stdout.close()


def case_tray(a):
    app = Process([a.test_app])
    try:
        check(bridge_reports(app)["tray"]["ok"], "the menu was not set")
        name, path, layout = tray_menu(app.proc.pid)
        items = re.findall(r"<\((\d+), \{([^}]*)\}", layout)
        labels = [(int(i), re.search(r"'label': <'([^']*)'>", p).group(1),
                   "'enabled': <false>" not in p) for i, p in items if "'label'" in p]
        # Menu labels on the bus mark mnemonics with "_": a literal one is doubled.
        check([l[1:] for l in labels] == [("Status: Not paired", False),
                                          ("Show__Window & <b>", True), ("Quit", True)],
              f"menu: {layout}")
        menu_call(name, path, "Event", str(labels[1][0]), "clicked", "<0>", "0")
        wait_until("the menu handler", lambda: '"value":"show"' in app.stdout())
    finally:
        app.stop()


def agent_menu(agent):
    """The agent's tray menu on the bus: its bus name, object path and (id, label, enabled) rows."""
    name, path, layout = tray_menu(agent.proc.pid)
    items = re.findall(r"<\((\d+), \{([^}]*)\}", layout)
    rows = [(int(i), re.search(r"'label': <'([^']*)'>", p).group(1),
             "'enabled': <false>" not in p) for i, p in items if "'label'" in p]
    return name, path, rows


def case_agent_tray(a):
    # A first start writes config.json; the second one reads a paired, German configuration.
    first = Process([a.agent, "--minimized"])
    config = config_home() / a.app_id / "config.json"
    try:
        first.wait_for_log(READY)
        wait_until("config.json", config.exists)
    finally:
        first.stop()
    settings = json.loads(config.read_text())
    settings.update(is_paired=True, child_name="Ada", language="de")
    config.write_text(json.dumps(settings, indent=2))

    agent = Process([a.agent, "--minimized"])
    try:
        agent.wait_for_log(READY)
        name, path, rows = agent_menu(agent)
        divider = "\u2500" * 11
        check([r[1:] for r in rows] == [("Status: Verbunden (Ada)", False), (divider, False),
                                        ("Fenster anzeigen", True),
                                        ("Überwachung pausieren", True), (divider, False),
                                        ("Beenden", True)], f"menu: {rows}")
        wid = the_window()
        menu_call(name, path, "Event", str(rows[2][0]), "clicked", "<0>", "0")
        wait_until("the window shown from the menu", lambda: viewable(wid))
        # Paired: a pause asks the parent; no service runs here, so the request fails and only
        # the record tells, while the agent runs on.
        menu_call(name, path, "Event", str(rows[3][0]), "clicked", "<0>", "0")
        agent.wait_for_log("kestrova_agent_lib::tray: Failed to request pause approval: ")
        check(agent.alive(), "the agent ended after a pause request")
    finally:
        agent.stop()

    # Unpaired, quitting needs nobody's approval: the agent ends with status 0.
    settings.update(is_paired=False)
    config.write_text(json.dumps(settings, indent=2))
    agent = Process([a.agent, "--minimized"])
    try:
        agent.wait_for_log(READY)
        name, path, rows = agent_menu(agent)
        check(rows[0][1] == "Status: Nicht gekoppelt" and not rows[3][2], f"menu: {rows}")
        menu_call(name, path, "Event", str(rows[5][0]), "clicked", "<0>", "0")
        status = agent.wait()
    finally:
        agent.stop()
    check(status == 0, f"ended with {status}: {agent.stderr()}")


def case_window_buttons(a):
    app = Process([a.test_app])
    try:
        bridge_reports(app)
        wid = the_window()
        wait_until("the window to be shown", lambda: viewable(wid))
        run("xdotool", "mousemove", "--window", str(wid), "70", "120", "click", "1")
        wait_until("the window to minimise", lambda: wm_state(wid) == "Iconic")
        run("wmctrl", "-i", "-a", hex(wid))
        wait_until("the window to come back", lambda: viewable(wid))
        run("xdotool", "mousemove", "--window", str(wid), "190", "120", "click", "1")
        wait_until("the window to hide", lambda: info(wid)["map_state"] == "IsUnMapped")
        check(wm_state(wid) == "Withdrawn", "hidden, not minimised")
        check(app.alive(), "hiding ended the program")
    finally:
        app.stop()


def presses(app):
    """The ids of the page elements pressed, in order."""
    return [r["value"] for r in (json.loads(l[7:]) for l in app.stdout().split("\n")
                                 if l.startswith("BRIDGE ")) if r["name"] == "press"]


def case_drag(a):
    moving = "kestrova_shell: Window main moves with the pointer"
    app = Process([a.test_app], log_filter="kestrova_shell=debug")
    try:
        bridge_reports(app)
        wid = the_window()
        wait_until("the window to be shown", lambda: viewable(wid))
        before = info(wid)
        run("xdotool", "mousemove", "--window", str(wid), "200", "18", "mousedown", "1")
        # The move starts where the pointer is when the shell hands it to the window manager.
        app.wait_for_log(moving)
        for _ in range(10):
            run("xdotool", "mousemove_relative", "--", "10", "6")

        def moved():
            now = info(wid)
            return now if abs(now["x"] - before["x"] - 100) <= 4 and \
                abs(now["y"] - before["y"] - 60) <= 4 else None

        def followed():
            # The window manager moves the window on the pointer's motion once it has taken the
            # pointer; motion from before then is nudged again, back to the same place.
            if moved():
                return True
            run("xdotool", "mousemove_relative", "--", "1", "0", "mousemove_relative", "--",
                "-1", "0")
            return False
        wait_until(f"the window to follow the pointer from {before}", followed)
        run("xdotool", "mouseup", "1")
        wait_until("the window to stay where the pointer left it", moved)
        # A press outside the strip moves nothing.
        here = info(wid)
        run("xdotool", "mousemove", "--window", str(wid), "200", "300", "mousedown", "1",
            "mousemove_relative", "--", "50", "50")
        wait_until("the page to see the press", lambda: presses(app)[1:])
        check(app.stderr().count(moving) == 1, f"a move started: {app.stderr()!r}")
        run("xdotool", "mouseup", "1")
        check((info(wid)["x"], info(wid)["y"]) == (here["x"], here["y"]), "dragged by the page")
    finally:
        app.stop()


def case_screenshot(a):
    agent = Process([a.agent])
    try:
        agent.wait_for_log(READY)
        wid = the_window()
        wait_until("the window to be shown", lambda: viewable(wid))
        out = pathlib.Path(a.out)
        out.mkdir(parents=True, exist_ok=True)
        shot = out / "agent-window.png"
        spread = [0.0]

        def painted():
            run("import", "-window", "root", str(shot))
            geo = info(wid)
            crop = f"{geo['width']}x{geo['height']}+{geo['x']}+{geo['y']}"
            spread[0] = float(run("convert", str(shot), "-crop", crop, "+repage", "-format",
                                  "%[fx:standard_deviation]", "info:"))
            return spread[0] > 0.05
        # The page paints some time after it loaded; until then the area is blank.
        try:
            wait_until("the page to paint", painted)
        except Failure:
            raise Failure(f"the window area looks blank (deviation {spread[0]})")
        print(f"screenshot: {shot}")
    finally:
        agent.stop()


def descendants(pid):
    out = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        if ppid == pid:
            out += [int(entry)] + descendants(int(entry))
    return out


def environment(pid):
    with open(f"/proc/{pid}/environ", "rb") as f:
        pairs = [e.decode(errors="replace").split("=", 1) for e in f.read().split(b"\0") if e]
    return {p[0]: p[1] if len(p) > 1 else "" for p in pairs}


def web_processes(pid):
    """The web processes among the descendants of `pid`; one that ends meanwhile is left out."""
    out = []
    for child in descendants(pid):
        try:
            with open(f"/proc/{child}/comm") as f:
                if f.read().strip() == "WebKitWebProces":
                    out.append(child)
        except OSError:
            pass
    return out


def web_process_environments(pid):
    """The environments of the web processes among the descendants of `pid`; one that ends
    while it is read (the first program's, after a restart) is left out."""
    out = []
    for child in web_processes(pid):
        try:
            out.append(environment(child))
        except OSError:
            pass
    return out


def case_restart(a):
    app = Process([a.test_app, "--restart-test", "x y"])
    try:
        first = bridge_reports(app)
        check(first["args"]["value"] == [a.test_app, "--restart-test", "x y"], f"args: {first}")
        # The same process, its program started again: the page reports a second time.
        wait_until("the restarted page", lambda: app.stdout().count('"name":"ready"') == 2 or
                   app.ended_early("the restart"))
        reports = [json.loads(l[7:]) for l in app.stdout().split("\n") if l.startswith("BRIDGE ")]
        args = [r["value"] for r in reports if r["name"] == "args"]
        check(args == [first["args"]["value"]] * 2, f"arguments after the restart: {args}")
        # The switches the shell sets for its web engine reach the engine's processes, and are
        # gone once its page has loaded: the program started again inherits the environment as
        # the first one was given it.
        web = wait_until("the web process", lambda: web_process_environments(app.proc.pid))
        check(all(e.get("Malloc") == "1" and e.get("JSC_numberOfGCMarkers") == "1" for e in web),
              "a web process runs without the engine switches")
        leaked = [n for n in environment(app.proc.pid)
                  if n in ("GDK_GL", "Malloc") or n.startswith(("WEBKIT_", "JSC_"))]
        check(not leaked, f"the restarted program inherited {leaked}")
        check(app.alive(), "the program ended")
        wid = wait_until("the new window", lambda: [w for w in windows() if viewable(w)])
        check(len(wid) == 1, f"windows: {wid}")
    finally:
        app.stop()


def page_loads(app):
    """The test page's reports, as (name, ok, value), one list per time the page ran."""
    loads = []
    for line in app.stdout().split("\n"):
        if line.startswith("BRIDGE "):
            r = json.loads(line[7:])
            if not loads or loads[-1][-1][0] == "ready":
                loads.append([])
            loads[-1].append((r["name"], r["ok"], r["value"]))
    return loads


def case_web_process_killed(a):
    # Each time its web process is killed, the page loads again in a new one and starts as it did
    # at launch: the same reports, its commands answered.
    app = Process([a.test_app])
    try:
        bridge_reports(app)
        for kills in (1, 2):
            web = wait_until("the web process", lambda: web_processes(app.proc.pid))
            for pid in web:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:  # one killed before, reaped meanwhile
                    pass
            wait_until(f"the page to run again after {kills} kills",
                       lambda: sum(l[-1][0] == "ready" for l in page_loads(app)) == kills + 1 or
                       app.ended_early("the page to run again"))
        loads = page_loads(app)
        check(loads[1:] == [loads[0]] * 2, f"the page ran otherwise than at launch: {loads}")
        lost = ("kestrova_shell: Window main lost its web process (it crashed); "
                "loading the page again")
        check(app.stderr().count(lost) == 2, f"stderr: {app.stderr()!r}")
        check(app.alive(), "the program ended")
    finally:
        app.stop()


def case_setup_fails(a):
    app = Process([a.test_app, "--fail-setup"])
    try:
        status = app.wait()
    finally:
        app.stop()
    check(status == 1, f"ended with {status}")
    check("kestrova_shell: Failed to set up the application: the tray broke" in app.stderr(),
          f"stderr: {app.stderr()!r}")


def case_no_display(a):
    agent = Process([a.agent], without=("DISPLAY", "WAYLAND_DISPLAY"))
    try:
        status = agent.wait()
    finally:
        agent.stop()
    check(status == 1, f"ended with {status}")
    check("Error while running Kestrova Agent: cannot open the display" in agent.stderr(),
          f"stderr: {agent.stderr()!r}")


def case_wayland_tray(a):
    # A Wayland session with no indicator host on the bus, as KDE Plasma before its panel is up:
    # the indicator must not fall back to GTK's status icon, which has no tray there and fails
    # GTK's checks (fatal here) as soon as it is given the icon.
    root = pathlib.Path(os.environ["KESTROVA_TEST_DESKTOP"])
    # A copy of the compositor runs without the file capability that a sandbox may refuse.
    compositor = root / "kwin_wayland"
    compositor.write_bytes(pathlib.Path("/usr/bin/kwin_wayland").read_bytes())
    compositor.chmod(0o755)
    kwin = Process([str(compositor), "--virtual", "--no-lockscreen", "--no-global-shortcuts",
                    "--no-kactivities", "--socket", "wayland-e2e"], log_filter=None,
                   env={"DBUS_SYSTEM_BUS_ADDRESS": os.environ["DBUS_SESSION_BUS_ADDRESS"]})
    try:
        socket_path = pathlib.Path(os.environ["XDG_RUNTIME_DIR"]) / "wayland-e2e"
        wait_until("the Wayland compositor", lambda: socket_path.exists() or kwin.ended_early(
            "its socket"))
        app = Process([a.test_app], env={"WAYLAND_DISPLAY": "wayland-e2e", "GDK_BACKEND": "wayland",
                                         "XDG_CURRENT_DESKTOP": "KDE",
                                         "G_DEBUG": "fatal-criticals"})
        try:
            check(bridge_reports(app)["tray"]["ok"], "the menu was not set")
            tray_menu(app.proc.pid)
            check(app.alive(), f"the program ended: {app.stderr()}")
        finally:
            app.stop()
        check("-CRITICAL **" not in app.stderr(), f"stderr: {app.stderr()!r}")
    finally:
        kwin.stop()


def private_bus():
    """A session bus of its own, for a stand-in of a desktop service: (process, address)."""
    bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                            f"--address=unix:dir={os.environ['XDG_RUNTIME_DIR']}"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return bus, bus.stdout.readline().strip()


def notifications(server):
    """What the stand-in notification server was sent: a list of {summary, body}."""
    return [json.loads(l[7:]) for l in server.stdout().split("\n") if l.startswith("NOTIFY ")]


def case_notify_markup(a):
    # The body is plain text: as written only to a server that named its capabilities without
    # "body-markup"; escaped for every other, since one that did not say may read markup in it.
    page_body, escaped = "<b>bold</b> & more", "&lt;b&gt;bold&lt;/b&gt; &amp; more"
    for caps, body in ((["body", "body-markup"], escaped), (["body"], page_body),
                       (["--refuse-capabilities"], escaped), ([], escaped)):
        bus, address = private_bus()
        # No accessibility bridge: it would start the accessibility bus on the private one.
        env = {"DBUS_SESSION_BUS_ADDRESS": address, "NO_AT_BRIDGE": "1"}
        server = Process([a.notification_server, *caps], env=env)
        app = None
        try:
            wait_until("the notification server", lambda: "READY" in server.stdout() or
                       server.ended_early("READY"))
            app = Process([a.test_app], env=env)
            check(bridge_reports(app)["notify"]["ok"], "the notification failed")
            shown = notifications(server)
            check(shown == [{"summary": "Bridge <i>test</i>", "body": body}],
                  f"server with {caps} was sent {shown}")
        finally:
            if app:
                app.stop()
            server.stop()
            bus.terminate()
            bus.wait()


def case_notify_held(a):
    # A server that takes a notification and never answers it: that notification fails within the
    # shell's bound, and one sent meanwhile (the page's button) is shown and answered while the
    # first still waits, not queued behind it.
    bus, address = private_bus()
    env = {"DBUS_SESSION_BUS_ADDRESS": address, "NO_AT_BRIDGE": "1"}
    server = Process([a.notification_server, "--hold-first"], env=env)
    app = None
    try:
        wait_until("the notification server", lambda: "READY" in server.stdout() or
                   server.ended_early("READY"))
        app = Process([a.test_app], env=env)
        wait_until("the page's notification at the server",
                   lambda: notifications(server) or app.ended_early("the page's notification"))
        wid = the_window()
        wait_until("the window to be shown", lambda: viewable(wid))
        run("xdotool", "mousemove", "--window", str(wid), "310", "120", "click", "1")
        again = wait_until("the second notification's report",
                           lambda: page_reports(app).get("notify-again") or
                           app.ended_early("the second notification's report"))
        check((again["ok"], again["value"]) == (True, {"firstPending": True}),
              f"the second notification: {again}")
        first = bridge_reports(app)["notify"]
        check((first["ok"], first["value"]) == (False, "Timeout was reached"),
              f"the held notification: {first}")
        shown = notifications(server)
        check(shown == [{"summary": "Bridge <i>test</i>",
                         "body": "&lt;b&gt;bold&lt;/b&gt; &amp; more"},
                        {"summary": "Again", "body": "second"}], f"the server was sent {shown}")
        check(app.alive(), f"the program ended: {app.stderr()}")
    finally:
        if app:
            app.stop()
        server.stop()
        bus.terminate()
        bus.wait()


def control(path, body=None):
    """A call of the fake service's control API: GET without a body, else POST."""
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(CONTROL + path, data=data,
                                     headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(request, timeout=60) as answer:
        return json.loads(answer.read())


def service_requests(path):
    return [r for r in control("/requests") if r["path"] == path]


def stored(path):
    """A JSON file the agent writes, or {} while it is not (whole) there."""
    try:
        return json.loads(path.read_text())
    except (OSError, ValueError):
        return {}


def case_page_command(a):
    # With a pairing code stored and no pairing, the agent's own task only shows that code; the
    # page's start asks get_status, and, as it reads "not paired", register_agent. A registration
    # at the service then comes from the page alone, and it is made for the stored device.
    config = config_home() / a.app_id / "config.json"
    first = Process([a.agent, "--minimized"])
    try:
        first.wait_for_log(READY)
        wait_until("a stored pairing code", lambda: stored(config).get("pairing_code"))
    finally:
        first.stop()
    settings = stored(config)
    before = len(service_requests("/registerAgent"))

    agent = Process([a.agent, "--minimized"])
    try:
        page = wait_until("the page's registration",
                          lambda: service_requests("/registerAgent")[before:] or
                          agent.ended_early("the page's registration"))
        check(json.loads(page[0]["body"])["deviceId"] == settings["device_id"],
              f"registered {page[0]['body']}, stored {settings}")
        wait_until("the new pairing code stored",
                   lambda: stored(config).get("pairing_code") not in (None,
                                                                      settings["pairing_code"]))
        # The task waits for the pairing only once it has shown the code or registered.
        agent.wait_for_log("kestrova_agent_lib::pairing: Starting pairing poll loop")
        check("Registered with pairing code" not in agent.stderr(), "the agent's task registered")
        check(agent.alive(), "the agent ended")
    finally:
        agent.stop()


def accent_pixels(wid):
    """How many pixels of the window show the page's accent colour."""
    shot = subprocess.run(["import", "-window", str(wid), "png:-"], capture_output=True,
                          check=True, timeout=30).stdout
    count = subprocess.run(["convert", "png:-", "-fuzz", "2%", "-fill", "black", "+opaque",
                            "#0f62fe", "-fill", "white", "-opaque", "#0f62fe", "-format",
                            "%[fx:mean*w*h]", "info:"], input=shot, capture_output=True,
                           check=True, timeout=30).stdout
    return round(float(count))


def steady_accent_pixels(wid):
    """accent_pixels once two looks a second apart agree: the page has stopped changing."""
    last = [accent_pixels(wid)]

    def agree():
        time.sleep(1)
        now = accent_pixels(wid)
        same, last[0] = now == last[0], now
        return same
    wait_until("the page to stand still", agree)
    return last[0]


def case_notice(a):
    # A notice that the service hands over in a report's answer is stored, shown as a desktop
    # notification and shown by the page.
    config = config_home() / a.app_id / "config.json"
    stored_notices = config.parent / "notices.json"
    agent = Process([a.agent])
    other = None
    try:
        agent.wait_for_log(READY)
        wid = the_window()
        wait_until("the window to be shown", lambda: viewable(wid))
        device = wait_until("a registration", lambda: stored(config).get("pairing_code") and
                            stored(config)["device_id"])
        control("/pair", {"deviceId": device})
        agent.wait_for_log("kestrova_agent_lib: Pairing complete, starting monitoring")
        before = steady_accent_pixels(wid)  # the page in its paired state
        control("/notice", {"id": "notice_e2e", "title": "Homework first",
                            "body": "Maths & reading", "kind": "reminder"})
        # A window in front makes the monitor report; the answer carries the notice.
        other = Process(["xmessage", "-geometry", "+0+0", "in front"], log_filter=None)
        kept = wait_until("notices.json", lambda: stored(stored_notices).get("recent"))
        check([(n["id"], n["title"], n["body"]) for n in kept] ==
              [("notice_e2e", "Homework first", "Maths & reading")], f"notices.json: {kept}")
        shown = wait_until("the notification in the history", notification_history)
        titles = [n["summary"]["data"] for n in shown]
        check("Homework first" in titles, f"notifications: {titles}")
        # The notice card, framed in the accent colour, appears on the page.
        wait_until(f"the notice on the page ({before} accent pixels before)",
                   lambda: accent_pixels(wid) > before + 2000)
        check(agent.alive(), "the agent ended")
    finally:
        if other:
            other.stop()
        agent.stop()


REFUSED = "Credential store refused to"
REFUSED_WRITE = REFUSED + " write the agent token"
IN_STEP = "kestrova_agent_lib::config: Credential store in step with the agent token again"


def hold_prompter(a):
    """Owns the keyring's password prompter's name: no dialog can appear, and every call that would
    have shown one is printed."""
    prompter = Process([a.keyring, "hold-prompter"], log_filter=None)
    wait_until("the prompter's name held", lambda: "READY" in prompter.stdout() or
               prompter.ended_early("READY"))
    return prompter


def check_no_prompt(prompter):
    check(prompter.alive(), f"the prompter's holder ended: {prompter.stderr()}")
    calls = [l for l in prompter.stdout().split("\n") if l.startswith("PROMPT ")]
    check(not calls, f"the keyring asked for its password: {calls}")


def keyring_token(a):
    """The agent token in the session's keyring, or None. Only for an open keyring: a lookup in a
    locked one would itself ask for the password."""
    return run("secret-tool", "lookup", "account", a.app_id, check_status=False).strip() or None


def paired_agent(a, args):
    """Starts the agent, pairs it at the service and waits until it monitors: (process, token)."""
    config = config_home() / a.app_id / "config.json"
    agent = Process([a.agent, *args])
    try:
        agent.wait_for_log(READY)
        device = wait_until("a registration", lambda: stored(config).get("pairing_code") and
                            stored(config)["device_id"])
        token = control("/pair", {"deviceId": device})["agentToken"]
        agent.wait_for_log("kestrova_agent_lib: Pairing complete, starting monitoring")
        return agent, token
    except BaseException:
        agent.stop()
        raise


def activity_reports():
    """The bodies of the activity reports the service took, oldest first."""
    return [json.loads(r["body"]) for r in service_requests("/reportActivity")]


def check_reports_follow_windows(a, agent, token, names):
    """Brings a window of a program of each name to the front, one after the other; each change
    of application must reach the service as a report that carries `token`."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="apps-"))
    shown = []
    try:
        for name in names:
            # The monitor tells applications apart by their program's name when a window has no
            # class: each copy is an application of its own.
            program = folder / name
            program.write_bytes(pathlib.Path(a.test_window).read_bytes())
            program.chmod(0o755)
            shown.append(Process([str(program), name], log_filter=None))
            wid = wait_until(f"the window of {name}", lambda: run(
                "xdotool", "search", "--onlyvisible", "--name", f"^{name}$",
                check_status=False).split() or shown[-1].ended_early("its window"))[0]
            run("xdotool", "windowactivate", wid, check_status=False)
            report = wait_until(f"a report of {name}", lambda: [
                r for r in activity_reports() if r["processName"] == name] or agent.ended_early(
                f"a report of {name}"))
            check([r["agentToken"] for r in report] == [token] * len(report),
                  f"reports of {name}: {report}")
    finally:
        for window in shown:
            window.stop()


def case_locked_keyring_running(a):
    # The keyring locks (with the screen, say) while the paired agent runs: its reports go on with
    # the token it holds, and it never has the keyring ask for the password.
    prompter = hold_prompter(a)
    agent = None
    try:
        agent, token = paired_agent(a, [])
        wait_until("the token in the keyring", lambda: keyring_token(a) == token)
        check_reports_follow_windows(a, agent, token, ["window-a"])
        run(a.keyring, "lock")
        check_reports_follow_windows(a, agent, token, ["window-b", "window-c", "window-d"])
        check_no_prompt(prompter)
        check(agent.alive(), "the agent ended")
    finally:
        if agent:
            agent.stop()
        prompter.stop()


def case_locked_keyring_start(a):
    # A start with the keyring still locked, as after an automatic login, by an agent paired in an
    # earlier run whose token the keyring does not hold: the token comes back from the service's
    # pairing check, the reports carry it, and once the keyring opens the agent stores it there.
    prompter = hold_prompter(a)
    agent = None
    try:
        first, token = paired_agent(a, ["--minimized"])
        try:
            wait_until("the token in the keyring", lambda: keyring_token(a) == token)
        finally:
            first.stop()
        run("secret-tool", "clear", "account", a.app_id)
        check(keyring_token(a) is None, "the token is still in the keyring")
        run(a.keyring, "lock")

        agent = Process([a.agent, "--minimized"])
        # The token comes back with the status sync's pairing check, which the locked keyring then
        # refuses to store: from that moment on every report carries it.
        agent.wait_for_log(REFUSED_WRITE)
        check_reports_follow_windows(a, agent, token, ["window-a", "window-b"])
        check_no_prompt(prompter)
        check(agent.stderr().count(REFUSED) == 1, f"stderr: {agent.stderr()!r}")

        run(a.keyring, "unlock")
        # The agent asks the keyring again at most once a retry period, on its next service call;
        # its status check makes one every 30 seconds.
        wait_until("the token stored in the opened keyring", lambda: keyring_token(a) == token or
                   agent.ended_early("the token stored"), timeout=120)
        agent.wait_for_log(IN_STEP)
        check_reports_follow_windows(a, agent, token, ["window-d"])
        check_no_prompt(prompter)
        check(agent.stderr().count(REFUSED) == 1, f"stderr: {agent.stderr()!r}")
    finally:
        if agent:
            agent.stop()
        prompter.stop()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_fake_service(binary):
    """The agent talks to its service from its first seconds: every case gets a local one."""
    port, control = free_port(), free_port()
    service = subprocess.Popen([binary, "--port", str(port), "--control-port", str(control)],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def accepting():
        try:
            for p in (port, control):
                socket.create_connection(("127.0.0.1", p), timeout=1).close()
            return True
        except OSError:
            return False

    wait_until("the fake service", accepting)
    os.environ["KESTROVA_DEV_SERVICE_URL"] = f"https://localhost:{port}"
    global CONTROL
    CONTROL = f"http://127.0.0.1:{control}"
    return service


def main():
    p = argparse.ArgumentParser()
    p.add_argument("case")
    p.add_argument("--agent", required=True)
    p.add_argument("--test-app", required=True)
    p.add_argument("--app-id", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--fake-service", required=True)
    p.add_argument("--notification-server", required=True)
    p.add_argument("--keyring", required=True)
    p.add_argument("--test-window", required=True)
    a = p.parse_args()
    global INDICATOR_CLASS
    INDICATOR_CLASS = f"{a.app_id}.main"
    check("KESTROVA_TEST_DESKTOP" in os.environ, "run me inside tests/with-desktop --x11")
    service = None
    try:
        service = start_fake_service(a.fake_service)
        globals()[f"case_{a.case}"](a)
    except Failure as e:
        print(f"FAIL {a.case}: {e}", file=sys.stderr)
        return 1
    finally:
        if service:
            service.terminate()
            service.wait()
    print(f"ok {a.case}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
