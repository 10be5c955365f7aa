#!/usr/bin/python3
"""The desktop window against a blank page in the same engine, in one run.

For each subject the window is started fresh, ROUNDS times, and measured:

- shown: from starting the process until its top-level window is mapped;
- ready: until the page has drawn (KELVA-Updater: the header's brand green
  at the window's top edge; a blank page: WebKit's load-finished, reported
  by the page process itself on the machine's monotonic clock);
- memory: 3 s after ready, the sum of PSS (/proc/PID/smaps_rollup) over the
  process and every process below it (WebKitWebProcess,
  WebKitNetworkProcess).

Subjects: KELVA-Updater; the blank page with WebKit's default settings; the
blank page with hardware acceleration off (no compositing). Prints the
medians and the ratios against the default blank page.

Run it through bench/run-window (Xvfb, a network namespace of its own).
    window_bench.py KELVA-UPDATER [ROUNDS]
"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

SETTLE_S = 3.0
BRAND = (93, 122, 17)

BLANK_PAGE = r"""
import sys, time
import gi
gi.require_version("Gtk", "3.0")
gi.require_version("WebKit2", "4.1")
from gi.repository import Gtk, WebKit2
policy = sys.argv[1]
win = Gtk.Window(title="blank page")
win.set_default_size(880, 600)
win.set_resizable(False)
view = WebKit2.WebView()
if policy == "never":
    view.get_settings().set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
def changed(v, event):
    if event == WebKit2.LoadEvent.FINISHED:
        print("ready %.6f" % time.monotonic(), flush=True)
view.connect("load-changed", changed)
win.add(view)
win.connect("destroy", Gtk.main_quit)
win.show_all()
view.load_html("<!doctype html><html><body></body></html>", "about:blank")
Gtk.main()
"""


def tree(pid):
    """pid and every process below it."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def pss_mb(pid):
    """Sum of PSS in MB over the tree, and each process as "name MB"."""
    total_kb = 0
    parts = []
    for p in tree(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{p}/smaps_rollup") as f:
                kb = next(int(line.split()[1]) for line in f if line.startswith("Pss:"))
        except (OSError, StopIteration):
            continue
        total_kb += kb
        parts.append(f"{name} {kb / 1024.0:.1f}")
    return total_kb / 1024.0, parts


def window_id(name):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], capture_output=True, text=True)
    ids = r.stdout.split()
    return ids[0] if ids else None


_gdk = None


def gdk():
    global _gdk
    if _gdk is None:
        import gi

        gi.require_version("Gtk", "3.0")
        gi.require_version("Gdk", "3.0")
        gi.require_version("GdkX11", "3.0")
        from gi.repository import Gdk, GdkX11, Gtk

        if not Gtk.init_check([])[0]:
            raise RuntimeError("cannot open the display")
        _gdk = (Gdk, GdkX11)
    return _gdk


def pixel(win, x, y):
    """The colour at (x, y) of a window, read from the screen."""
    Gdk, GdkX11 = gdk()
    display = Gdk.Display.get_default()
    w = GdkX11.X11Window.foreign_new_for_display(display, int(win))
    if w is None:
        return None
    ox, oy = w.get_origin()[1:]
    pb = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), ox + x, oy + y, 1, 1)
    if pb is None:
        return None
    px = pb.get_pixels()
    return (px[0], px[1], px[2])


def measure(argv, title, env, ready_by_pixel):
    t0 = time.monotonic()
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        win = None
        while win is None:
            if proc.poll() is not None:
                raise RuntimeError(f"{argv[0]} ended with {proc.returncode}")
            if time.monotonic() - t0 > 30:
                raise RuntimeError(f"no window {title!r} within 30 s")
            win = window_id(title)
            if win is None:
                time.sleep(0.005)
        shown = time.monotonic() - t0
        if ready_by_pixel:
            while True:
                c = pixel(win, 440, 6)
                if c is not None and all(abs(a - b) <= 3 for a, b in zip(c, BRAND)):
                    break
                if time.monotonic() - t0 > 30:
                    raise RuntimeError("the page did not draw within 30 s")
                time.sleep(0.005)
            ready = time.monotonic() - t0
        else:
            line = proc.stdout.readline().split()
            if len(line) != 2 or line[0] != "ready":
                raise RuntimeError("the blank page did not report ready")
            ready = float(line[1]) - t0
        time.sleep(SETTLE_S)
        mem, names = pss_mb(proc.pid)
        return shown, ready, mem, names
    finally:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        sys.exit(2)
    updater = sys.argv[1]
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    config = tempfile.mkdtemp(prefix="kelva-window-bench-")
    env = dict(os.environ, XDG_CONFIG_HOME=config)
    subjects = [
        ("KELVA-Updater", [updater], "^KELVA Updater$", True),
        ("blank page, default", [sys.executable, "-c", BLANK_PAGE, "default"], "^blank page$", False),
        ("blank page, no compositing", [sys.executable, "-c", BLANK_PAGE, "never"], "^blank page$", False),
    ]
    results = {}
    for r in range(rounds):
        for name, argv, title, by_pixel in subjects:
            shown, ready, mem, names = measure(argv, title, env, by_pixel)
            results.setdefault(name, []).append((shown, ready, mem))
            if r == 0:
                print(f"# {name}, first round (MB of PSS): {', '.join(names)}")
    base = statistics.median(m for _, _, m in results["blank page, default"])
    print(f"median of {rounds} rounds; memory is the sum of PSS {SETTLE_S:.0f} s after ready")
    for name, _, _, _ in subjects:
        rows = results[name]
        shown = statistics.median(s for s, _, _ in rows)
        ready = statistics.median(r for _, r, _ in rows)
        mem = statistics.median(m for _, _, m in rows)
        print(f"{name:28} shown {shown:.3f} s  ready {ready:.3f} s  memory {mem:6.1f} MB  ({mem / base:.2f} x blank default)")


if __name__ == "__main__":
    main()
