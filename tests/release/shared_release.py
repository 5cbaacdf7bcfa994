"""Makes the release that the groups which only read one share: a copy of
the checkout released with throwaway Authenticode material and a throwaway
OpenPGP key, the programs and the Windows Installer packages signed and
time-stamped, the RPM packages and the repositories signed, for publication
at BASE_URL (the
repositories group serves it there). Run by ctest before those groups (the
shared_release fixture); they read FOLDER and change nothing in it.

    shared_release.py FOLDER BASE_URL

FOLDER/checkout/dist is the release, FOLDER/checkout the copy it was made in,
FOLDER/keys the OpenPGP keys (openpgp_keys.Keys: "signer" signed the release).
"""

import os
import shutil
import subprocess
import sys

import userland
from authority import Authority, TimestampServer
from checkout import copy_checkout
from openpgp_keys import Keys

SYSTEM_PATH = "/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
# Three times the slowest that a first run has taken (458 s, its userlands made).
RELEASE_TIMEOUT = 1800


def checkout_of(folder):
    return os.path.join(folder, "checkout")


def dist_of(folder):
    return os.path.join(checkout_of(folder), "dist")


def keys_of(folder):
    return os.path.join(folder, "keys")


def release_environment(folder):
    """What the release was made with: its signing material and address."""
    authority = os.path.join(folder, "authority")
    keys = keys_of(folder)
    with open(os.path.join(folder, "base-url")) as file:
        base_url = file.read()
    return {"PATH": SYSTEM_PATH, "HOME": folder, "LC_ALL": "C.UTF-8",
            "SIGN_PKCS12": os.path.join(authority, "signer.p12"),
            "SIGN_PASSWORD_FILE": os.path.join(authority, "password"),
            "SIGN_OPENPGP_KEY": os.path.join(keys, "signer.asc"),
            "SIGN_OPENPGP_PASSPHRASE_FILE": os.path.join(keys, "passphrase"),
            "RELEASE_BASE_URL": base_url, **userland.cache_setting()}


def release(checkout, folder, *arguments, timestamp_url=None):
    """scripts/release in checkout, signed as the shared release is; time-
    stamped by the authority at timestamp_url, if given."""
    env = release_environment(folder)
    if timestamp_url:
        env["SIGN_TIMESTAMP_URL"] = timestamp_url
    if env["RELEASE_BASE_URL"].startswith("http://"):
        arguments += ("--allow-http-base-url",)
    made = subprocess.run([os.path.join(checkout, "scripts", "release"), *arguments], cwd=folder,
                          env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=RELEASE_TIMEOUT)
    if made.returncode != 0:
        raise AssertionError(f"the release in {checkout} failed: {made.stderr}")
    return made


def main(folder, base_url):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "authority"), mode=0o700)
    # Its time stamps are the authority's, answered only while this runs.
    timestamps = TimestampServer(Authority(os.path.join(folder, "authority")))
    os.mkdir(keys_of(folder), mode=0o700)
    Keys(keys_of(folder))
    with open(os.path.join(folder, "base-url"), "w") as file:
        file.write(base_url)
    checkout = copy_checkout(checkout_of(folder))
    try:
        made = release(checkout, folder, timestamp_url=timestamps.url)
    except AssertionError as error:
        sys.exit(f"the shared release failed: {error}")
    finally:
        timestamps.stop()
    print(made.stdout, end="")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: shared_release.py FOLDER BASE_URL")
    main(*sys.argv[1:])
