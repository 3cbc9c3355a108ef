"""The window as a screen reader and a keyboard-only user meet it.

Run by atspi_test.sh inside its private display, D-Bus session and AT-SPI
bus: argv is the case ("atspi" or "keys") and the window's process id.
Exits 0 on success, 1 on a failure (with what was found), 77 to skip.
"""

import subprocess
import sys
import time

import pyatspi

DEMO_USER, DEMO_PASSWORD = "demo", "demo123"
FIGURES = ["在线设备", "接入设备", "已服务", "累计请求"]


APP = None


def dump(root, depth=0, limit=120):
    """The tree as a reader meets it, for a failure's report."""
    lines = []

    def walk(acc, d):
        if acc is None or len(lines) >= limit:
            return
        try:
            lines.append("%s%s %r" % ("  " * d, acc.getRoleName(), acc.name))
            for i in range(acc.childCount):
                walk(acc[i], d + 1)
        except Exception:
            pass

    walk(root, depth)
    return "\n".join(lines)


def fail(msg):
    print("FAIL: " + msg)
    if APP is not None:
        print(dump(APP))
    sys.exit(1)


def wait_for(what, fn, timeout=20.0):
    end = time.time() + timeout
    while time.time() < end:
        got = fn()
        if got:
            return got
        time.sleep(0.2)
    fail("timed out waiting for " + what)


def app_of(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:  # an application that went away meanwhile
            continue
    return None


def nodes(root):
    """Every accessible under root, read afresh (no stale cache)."""
    out, todo = [], [root]
    while todo:
        acc = todo.pop()
        if acc is None:
            continue
        try:
            acc.clear_cache()
            out.append(acc)
            todo.extend(acc[i] for i in range(acc.childCount))
        except Exception:
            continue
    return out


def find(root, role=None, name=None):
    for acc in nodes(root):
        try:
            if role is not None and acc.getRole() not in role:
                continue
            if name is not None and acc.name != name:
                continue
            return acc
        except Exception:
            continue
    return None


def focused(root):
    """The control with the keyboard focus (not the window around it)."""
    for acc in nodes(root):
        try:
            if acc.getRole() in (pyatspi.ROLE_FRAME, pyatspi.ROLE_APPLICATION):
                continue
            if acc.getState().contains(pyatspi.STATE_FOCUSED):
                return acc
        except Exception:
            continue
    return None


def press(acc):
    action = acc.queryAction()
    for i in range(action.nActions):
        if action.getName(i).lower() == "press":
            action.doAction(i)
            return
    fail("%s has no press action" % acc.name)


TEXT = (pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY)
PASSWORD = (pyatspi.ROLE_PASSWORD_TEXT, pyatspi.ROLE_TEXT, pyatspi.ROLE_ENTRY)
BUTTON = (pyatspi.ROLE_PUSH_BUTTON, pyatspi.ROLE_BUTTON) if hasattr(
    pyatspi, "ROLE_BUTTON") else (pyatspi.ROLE_PUSH_BUTTON,)
TAB = (pyatspi.ROLE_PAGE_TAB,)


def figures_shown(app):
    """Each overview figure as a group named by its label holding a number."""
    found = {}
    for name in FIGURES:
        group = find(app, name=name, role=(pyatspi.ROLE_PANEL, pyatspi.ROLE_GROUPING)
                     if hasattr(pyatspi, "ROLE_GROUPING") else (pyatspi.ROLE_PANEL,))
        if group is None:
            return None
        values = [group[i].name for i in range(group.childCount)
                  if any(ch.isdigit() for ch in group[i].name)]
        if not values:
            return None
        found[name] = values[0]
    return found


def case_atspi(pid):
    global APP
    app = APP = wait_for("the window on the AT-SPI bus", lambda: app_of(pid), 30)
    user = wait_for("the account field", lambda: find(app, TEXT, "账号 / 用户名"))
    password = wait_for("the password field", lambda: find(app, PASSWORD, "密码"))
    if password.getRole() != pyatspi.ROLE_PASSWORD_TEXT:
        fail("the password field is a %s, not a password text" % password.getRoleName())
    button = wait_for("the sign-in button", lambda: find(app, BUTTON, "登录"))
    user.queryEditableText().setTextContents(DEMO_USER)
    password.queryEditableText().setTextContents(DEMO_PASSWORD)
    press(button)
    got = wait_for("the overview's figures", lambda: figures_shown(app), 30)
    print("figures: " + ", ".join("%s=%s" % kv for kv in got.items()))
    tab = find(app, TAB, "总览")
    if tab is None or not tab.getState().contains(pyatspi.STATE_SELECTED):
        fail("the sidebar's 总览 tab is not there as the selected tab")


def key(*keys):
    subprocess.run(["xdotool", "key", "--clearmodifiers"] + list(keys), check=True)
    time.sleep(0.15)


def tab_to(app, role, name, limit=80):
    """Presses Tab until the named control has the keyboard focus."""
    for _ in range(limit):
        f = focused(app)
        if f is not None and f.name == name and f.getRole() in role:
            return f
        key("Tab")
    fail("Tab never reached %s (last focus: %s)" %
         (name, f.name if f is not None else "nothing"))


def case_keys(pid):
    global APP
    app = APP = wait_for("the window on the AT-SPI bus", lambda: app_of(pid), 30)
    wait_for("the sign-in button", lambda: find(app, BUTTON, "登录"))
    win = subprocess.run(["xdotool", "search", "--sync", "--pid", str(pid), "--name", "青穹"],
                         capture_output=True, text=True, check=True).stdout.split()
    if not win:
        fail("no X window of the client")
    subprocess.run(["xdotool", "windowfocus", "--sync", win[0]], check=True)
    tab_to(app, TEXT, "账号 / 用户名")
    subprocess.run(["xdotool", "type", "--delay", "20", DEMO_USER], check=True)
    key("Tab")
    f = focused(app)
    if f is None or f.name != "密码":
        fail("Tab from the account field went to %s" % (f.name if f else "nothing"))
    subprocess.run(["xdotool", "type", "--delay", "20", DEMO_PASSWORD], check=True)
    key("Return")
    wait_for("the overview after signing in", lambda: figures_shown(app), 30)
    # The sidebar: Tab to its first entry, then the arrow keys within it.
    tab_to(app, TAB, "总览")
    for _ in range(4):
        key("Down")
    wait_for("the install page", lambda: (find(app, TAB, "装机") is not None and find(
        app, TAB, "装机").getState().contains(pyatspi.STATE_SELECTED)), 10)
    tab_to(app, BUTTON, "开始体检", limit=120)
    key("space")
    wait_for("the checkup to start (its button gone)",
             lambda: find(app, BUTTON, "开始体检") is None, 15)


def main():
    case, pid = sys.argv[1], int(sys.argv[2])
    {"atspi": case_atspi, "keys": case_keys}[case](pid)
    print("ok: " + case)


if __name__ == "__main__":
    main()
