"""A private unixODBC configuration, for tests that run a program over unixODBC.

write_config() fills a directory with the files that unixODBC reads and returns
the variables that point unixODBC at them; run the program with those in an
environment that carries no other ODBC* variables.

The setup library built by the target unixodbc_setup_fixture records each call
of its ConfigDSNW in the file named by FQ_SETUP_RECORD; read_setup_record()
reads that file back.
"""

import os

DRIVER_NAME = "FennelQuarry Salesforce ODBC Driver Commercial"


def write_config(directory, setup_library=None, entry=None):
    """Writes odbcinst.ini and odbc.ini into directory and returns the environment
    variables that make unixODBC read them and nothing else.

    With a setup library, the driver is registered and unixODBC loads that library
    and calls its ConfigDSNW; without one, the driver is not registered. entry,
    the lines of the driver's entry, registers it with those lines instead."""
    drivers = ""
    if entry is None and setup_library is not None:
        entry = f"Setup={setup_library}\n"
    if entry is not None:
        drivers = f"[{DRIVER_NAME}]\n{entry}"
    with open(os.path.join(directory, "odbcinst.ini"), "w", encoding="utf-8") as file:
        file.write(drivers)
    # Data sources, system-wide and the user's: none, and none read from /etc or
    # the real home folder either.
    with open(os.path.join(directory, "odbc.ini"), "w", encoding="utf-8"):
        pass
    return {
        "ODBCSYSINI": directory,
        "ODBCINSTINI": "odbcinst.ini",
        "ODBCINI": os.path.join(directory, "odbc.ini"),
        "HOME": directory,
        "ODBCSEARCH": "ODBC_BOTH_DSN",
    }


def read_setup_record(path):
    """The calls of ConfigDSNW recorded in path, in order, each a dict with the keys
    owner ("null" or "set"), request, driver and attribute (the attribute list's
    first unit, or "none" for no list), all as text; the driver name is decoded
    from the UTF-16 units that the setup received, and a lone surrogate fails.
    No file means no call."""
    try:
        with open(path, encoding="utf-8") as file:
            lines = file.read().splitlines()
    except FileNotFoundError:
        return []
    calls = [dict(field.split("=", 1) for field in line.split("\t")) for line in lines]
    for call in calls:
        if call["driver"] != "none":
            call["driver"] = bytes.fromhex(call["driver"]).decode("utf-16-be")
    return calls
