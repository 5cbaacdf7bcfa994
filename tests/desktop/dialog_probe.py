"""What the dialog probe (dialog_probe.cpp, a GTK module loaded into the
program through GTK_MODULES) writes down about each dialog it sees mapped."""

import json
import os

# The pixels of GTK's dialog icon size, at which the program draws its icons.
DIALOG_ICON_PIXELS = 48


def environment(module, record):
    """The variables that load the probe module into a GTK program and make
    it write to the file record."""
    return {"GTK_MODULES": module, "FQ_DIALOG_PROBE": record}


def _records(record):
    if not os.path.exists(record):
        return []
    with open(record, encoding="utf-8") as file:
        # A line without its newline is still being written: a long one
        # reaches the file in more than one write.
        return [json.loads(line) for line in file if line.endswith("\n")]


def read(record):
    """What each dialog mapped so far shows, in order (its layout aside)."""
    return [{name: value for name, value in entry.items() if name != "layout"}
            for entry in _records(record)]


def layouts(record):
    """Where things are in each dialog mapped so far, in order: a dict of
    "window" [width, height], "workarea" [x, y, width, height] of its
    monitor, and "icon", "text" (the text's label) and "ok" (the button),
    each the [x, y, width, height] of the part that can be seen, in the
    window's coordinates."""
    return [entry["layout"] for entry in _records(record)]


def notice(title, text, icon, display="GdkX11Display", insert_hyphens=False):
    """What the probe reports for one of the program's notices: the icon at
    dialog size, the text as it is, no hyphen of Pango's at any break, and
    the label's insert-hyphens attribute off (None: not set at all, where
    the toolkit cannot set it)."""
    return {
        "title": title,
        "modal": True,
        "type": icon,
        "icon": {"error": "dialog-error", "info": "dialog-information"}[icon],
        "icon_size": DIALOG_ICON_PIXELS,
        "labels": [{"text": text, "markup": False, "insert_hyphens": insert_hyphens,
                    "hyphen_breaks": 0}],
        "buttons": ["_OK"],
        "display": display,
    }
