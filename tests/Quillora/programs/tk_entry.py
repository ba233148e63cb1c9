#!/usr/bin/env python3
"""A Tk entry in a window of its own, for the desktop tests: it pastes as any Tk program does
(Control+V, asking the clipboard without naming a time), and writes its text as a line on standard
output each time the text changes. On SIGUSR1 its event loop is busy for the milliseconds given on
the command line; "ready" goes out once it shows.

With --helper MS it reads the clipboard as a program that runs another process for it does: on
Control+V, MS milliseconds later, through `xclip -o`, and types what that prints.

    tk_entry.py BUSY_MS [--helper MS]
"""

import signal
import subprocess
import sys
import time
import tkinter

busy_ms = int(sys.argv[1]) if len(sys.argv) > 1 else 0
helper_ms = int(sys.argv[3]) if len(sys.argv) > 3 and sys.argv[2] == "--helper" else None

root = tkinter.Tk(className="quillora-test-tk-entry")
text = tkinter.StringVar()
entry = tkinter.Entry(root, textvariable=text, width=40)
entry.pack()
entry.focus_set()


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


text.trace_add("write", lambda *_: say(text.get()))

asked = []


def on_signal(*_):
    asked.append(True)


def poll():
    # Signals reach Python between Tk's events; the busy spell runs in the event loop itself.
    if asked:
        asked.clear()
        say("busy")
        time.sleep(busy_ms / 1000)
    root.after(20, poll)


def paste_through_helper(_event):
    def run():
        out = subprocess.run(["xclip", "-o", "-selection", "clipboard"],
                             capture_output=True, timeout=20)
        if out.returncode == 0:
            entry.insert("insert", out.stdout.decode("utf-8", "replace"))
        else:
            say("(refused)")
    root.after(helper_ms, run)
    return "break"


if helper_ms is not None:
    entry.bind("<Control-v>", paste_through_helper)

signal.signal(signal.SIGUSR1, on_signal)
root.after(20, poll)
root.after(0, lambda: say("ready"))
root.mainloop()
