"""What the dialog probe (dialog_probe.cpp, a GTK module loaded into the
program through GTK_MODULES) writes down about each dialog it sees mapped."""

import json
import os


def environment(module, record):
    """The variables that load the probe module into a GTK program and make
    it write to the file record."""
    return {"GTK_MODULES": module, "FQ_DIALOG_PROBE": record}


def read(record):
    """One entry per dialog mapped so far, in order."""
    if not os.path.exists(record):
        return []
    with open(record, encoding="utf-8") as file:
        return [json.loads(line) for line in file]


def notice(title, text, icon, display="GdkX11Display"):
    """What the probe reports for one of the program's notices."""
    return {
        "title": title,
        "modal": True,
        "type": icon,
        "icon": {"error": "dialog-error", "info": "dialog-information"}[icon],
        "labels": [{"text": text, "markup": False}],
        "buttons": ["_OK"],
        "display": display,
    }
