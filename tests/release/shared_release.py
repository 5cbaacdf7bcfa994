"""Makes the release that the groups which only read one share: a copy of
the checkout released with throwaway Authenticode material, the program and
the Windows Installer package signed, the Linux packages as always. Run by
ctest before those groups (the shared_release fixture); they read FOLDER and
change nothing in it.

    shared_release.py FOLDER

FOLDER/checkout/dist is the release, FOLDER/checkout the copy it was made in.
"""

import os
import shutil
import subprocess
import sys

import userland
from authority import Authority
from checkout import copy_checkout

SYSTEM_PATH = "/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
RELEASE_TIMEOUT = 900


def checkout_of(folder):
    return os.path.join(folder, "checkout")


def dist_of(folder):
    return os.path.join(checkout_of(folder), "dist")


def main(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(os.path.join(folder, "authority"), mode=0o700)
    authority = Authority(os.path.join(folder, "authority"))
    checkout = copy_checkout(checkout_of(folder))
    env = {"PATH": SYSTEM_PATH, "HOME": folder, "LC_ALL": "C.UTF-8",
           "SIGN_PKCS12": authority.signer_p12, "SIGN_PASSWORD_FILE": authority.password_file,
           **userland.cache_setting()}
    made = subprocess.run([os.path.join(checkout, "scripts", "release")], cwd=folder, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=RELEASE_TIMEOUT)
    if made.returncode != 0:
        sys.exit(f"the shared release failed: {made.stderr}")
    print(made.stdout, end="")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: shared_release.py FOLDER")
    main(sys.argv[1])
