"""rpmlint with the configuration committed beside the RPM package's rpmspec."""

import os
import subprocess

from checkout import SOURCE

RPMLINT = "/usr/bin/rpmlint"


def rpmlint(package, env=None):
    """rpmlint on package; env, for instance a HOME whose .rpmmacros names an
    RPM database with the release key imported, for a signed package."""
    folder = os.path.join(SOURCE, "packaging", "rpm")
    return subprocess.run(
        [RPMLINT, "-c", os.path.join(folder, "rpmlint.toml"), "-r",
         os.path.join(folder, "rpmlintrc"), package],
        env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
