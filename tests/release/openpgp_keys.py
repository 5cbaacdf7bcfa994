"""Throwaway OpenPGP keys, made with gpg for one test run in a GnuPG home of
their own, and exported into files as a release is given them: one with a
passphrase, one without (binary), one whose primary key stays behind (only
its signing subkey exported), and the ones a release must refuse: expired,
revoked, able only to certify, a public key alone, a stub alone, two keys in
one file. TokenKey: a key whose secret is a PKCS#11 token's own key, so that
its exported secret key holds only a stub."""

import atexit
import os
import re
import shutil
import signal
import subprocess
import tempfile
import time

GPG = "/usr/bin/gpg"
GPGCONF = "/usr/bin/gpgconf"
GPG_CONNECT_AGENT = "/usr/bin/gpg-connect-agent"
PKCS11_SCD = "/usr/bin/gnupg-pkcs11-scd"

PASSPHRASE = "throwaway release pass phrase 4Hx"
WRONG_PASSPHRASE = "not the release pass phrase"

TIMEOUT = 120


class Keys:
    """The files, by path, and each key's fingerprint; all in folder."""

    def __init__(self, folder):
        self.folder = folder
        # Not in folder: gpg-agent's sockets go into the home, and a socket's
        # path holds at most 107 bytes, which a checkout's folder may pass.
        self.home = tempfile.mkdtemp(prefix="fq-gnupg-")
        atexit.register(shutil.rmtree, self.home, True)
        self.passphrase_file = self.write("passphrase", PASSPHRASE + "\n")
        self.empty_passphrase_file = self.write("empty-passphrase", "\n")
        self.wrong_passphrase_file = self.write("wrong-passphrase", WRONG_PASSPHRASE + "\n")
        self.not_a_key = self.write("not-a-key.asc", "This is no key.\n")
        self.fingerprints = {}

        # RSA, the usual kind for RPM signing keys; EdDSA for the others.
        signer = self.generate("signer", "rsa2048", "sign", "1y", passphrase=True)
        self.signer = self.export_secret(signer, "signer.asc", passphrase=True)
        self.public = self.write("signer-public.asc", self.gpg("--armor", "--export", signer))

        unprotected = self.generate("unprotected", "ed25519", "sign", "1y")
        self.unprotected = self.export_secret(unprotected, "unprotected.gpg", armor=False)
        self.unprotected_public = self.write(
            "unprotected-public.asc", self.gpg("--armor", "--export", unprotected))

        # A primary key kept offline: the file holds its signing subkey alone.
        offline = self.generate("offline-primary", "ed25519", "cert", "never")
        self.gpg("--quick-add-key", offline, "ed25519", "sign", "1y")
        self.subkey_only = self.write("subkey-only.asc", self.gpg(
            "--armor", "--export-secret-subkeys", offline))
        # The same primary key alone: a stub, its secret nowhere, as a
        # key whose secret is on a card that no agent here can reach.
        self.stub_only = self.write("stub-only.asc", self.gpg(
            "--armor", "--export-secret-subkeys", offline + "!"))

        # Made in 2020, for a day.
        expired = self.generate("expired", "ed25519", "sign", "1d",
                                "--faked-system-time", "20200101T000000")
        self.expired = self.export_secret(expired, "expired.asc")

        revoked = self.generate("revoked", "ed25519", "sign", "1y")
        with open(os.path.join(self.home, "openpgp-revocs.d", revoked + ".rev")) as file:
            # gpg stores the certificate with its armor line commented out.
            certificate = file.read().replace(":-----BEGIN", "-----BEGIN")
        self.gpg("--import", stdin=certificate)
        self.revoked = self.export_secret(revoked, "revoked.asc")

        certify_only = self.generate("certify-only", "ed25519", "cert", "never")
        self.gpg("--quick-add-key", certify_only, "cv25519", "encr", "1y")
        self.certify_only = self.export_secret(certify_only, "certify-only.asc")

        self.two_keys = self.write("two-keys.asc", self.gpg(
            "--armor", "--export-secret-keys", unprotected, certify_only))
        self.stop()

    def path(self, name):
        return os.path.join(self.folder, name)

    def write(self, name, content):
        mode = "wb" if isinstance(content, bytes) else "w"
        with open(self.path(name), mode) as file:
            file.write(content)
        return self.path(name)

    def gpg(self, *arguments, stdin=None, passphrase=False):
        """gpg in the keys' home; where it asks for a passphrase, it gets the
        signer's or an empty one."""
        passphrase_file = self.passphrase_file if passphrase else self.empty_passphrase_file
        result = subprocess.run(
            [GPG, "--homedir", self.home, "--batch", "--no-tty", "--quiet",
             "--pinentry-mode", "loopback", "--passphrase-file", passphrase_file, *arguments],
            input=stdin.encode() if stdin else b"", capture_output=True, timeout=TIMEOUT)
        if result.returncode != 0:
            raise AssertionError(f"gpg {' '.join(arguments)} failed: {result.stderr.decode()}")
        return result.stdout

    def generate(self, name, algorithm, usage, expiry, *options, passphrase=False):
        """A key for name@example.invalid; its fingerprint."""
        user = f"Throwaway {name} <{name}@example.invalid>"
        self.gpg(*options, "--quick-gen-key", user, algorithm, usage, expiry,
                 passphrase=passphrase)
        listing = self.gpg("--with-colons", "--list-keys", f"<{name}@example.invalid>")
        fingerprint = next(line.split(b":")[9].decode() for line in listing.splitlines()
                           if line.startswith(b"fpr:"))
        self.fingerprints[name] = fingerprint
        return fingerprint

    def export_secret(self, fingerprint, name, armor=True, passphrase=False):
        return self.write(name, self.gpg(*(["--armor"] if armor else []),
                                         "--export-secret-keys", fingerprint,
                                         passphrase=passphrase))

    def fingerprint_line(self, name):
        """The fingerprint as `gpg --fingerprint` prints it."""
        fingerprint = self.fingerprints[name]
        shown = self.gpg("--fingerprint", fingerprint).decode()
        return next(line.strip() for line in shown.splitlines()
                    if line.replace(" ", "") == fingerprint)

    def stop(self):
        subprocess.run([GPGCONF, "--homedir", self.home, "--kill", "all"],
                       capture_output=True, timeout=TIMEOUT)


# The daemons of a GnuPG home, the token's included.
DAEMON = re.compile(rb"(^|/)(gpg-agent|scdaemon|gnupg-pkcs11-scd|dirmngr|keyboxd)\0")


def daemons_naming(folder):
    """GnuPG's daemons whose command lines name a path in folder: process
    id and command line."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as file:
                line = file.read()
        except OSError:
            continue  # ended meanwhile
        if DAEMON.search(line) and os.fsencode(folder) in line:
            found.append((int(pid), line))
    return found


class TokenKey:
    """An OpenPGP signing key made from the one key of a token, in a GnuPG
    home whose agent reaches the token through gnupg-pkcs11-scd: gpg takes
    the token's key by its keygrip and writes no secret of its own, so the
    exported secret key (stub) is the public key and a pointer to the card.
    The token's PIN comes from pin_file, for the key's self-signature."""

    def __init__(self, home, folder, module, token_environment, pin_file):
        self.home = home
        os.makedirs(home, 0o700)
        with open(os.path.join(home, "gpg-agent.conf"), "w") as file:
            file.write(f"scdaemon-program {PKCS11_SCD}\n")
        with open(os.path.join(home, "gnupg-pkcs11-scd.conf"), "w") as file:
            file.write(f"providers token\nprovider-token-library {module}\n")
        # The daemon's socket in the home, not the machine's temporary folder.
        self.environment = {"PATH": "/usr/bin:/bin", "GNUPG_PKCS11_SOCKETDIR": home,
                            **token_environment}
        self.gpg("--card-status")
        learnt = self.run(GPG_CONNECT_AGENT, "--homedir", home, "SCD LEARN", "/bye")
        # (sic) gnupg-pkcs11-scd's name for the line that gives a keygrip.
        grips = re.findall(r"^S KEY-FRIEDNLY ([0-9A-F]{40}) ", learnt, re.M)
        if len(grips) != 1:
            raise AssertionError(f"the token shows {len(grips)} keys, not one: {learnt}")
        self.keygrip = grips[0]
        self.gpg("--pinentry-mode", "loopback", "--passphrase-file", pin_file, "--gen-key",
                 stdin=f"Key-Type: RSA\nKey-Grip: {self.keygrip}\nKey-Usage: sign\n"
                       "Name-Real: Throwaway token signer\n"
                       "Name-Email: token@example.invalid\nExpire-Date: 1y\n%commit\n")
        listing = self.gpg("--with-colons", "--list-secret-keys")
        self.fingerprint = next(line.split(":")[9] for line in listing.splitlines()
                                if line.startswith("fpr:"))
        self.stub = os.path.join(folder, "token-stub.asc")
        self.public = os.path.join(folder, "token-public.asc")
        for path, option in ((self.stub, "--export-secret-keys"), (self.public, "--export")):
            with open(path, "w") as file:
                file.write(self.gpg("--armor", option, self.fingerprint))
        self.packets = self.gpg("--list-packets", self.stub)

    def run(self, *command, stdin=""):
        result = subprocess.run(command, env=self.environment, input=stdin, text=True,
                                capture_output=True, timeout=TIMEOUT)
        if result.returncode != 0:
            raise AssertionError(f"{' '.join(command)} failed: {result.stderr}")
        return result.stdout

    def gpg(self, *arguments, stdin=""):
        return self.run(GPG, "--homedir", self.home, "--batch", "--no-tty", "--quiet",
                        *arguments, stdin=stdin)

    def stop(self):
        """Ends the home's agent and token daemon, and waits until they
        have ended (gpgconf returns before)."""
        subprocess.run([GPGCONF, "--homedir", self.home, "--kill", "all"],
                       env=self.environment, capture_output=True, timeout=TIMEOUT)
        deadline = time.monotonic() + 10
        while daemons_naming(self.home) and time.monotonic() < deadline:
            time.sleep(0.1)
        # Not one left behind, whatever the tests then say of it.
        for pid, _ in daemons_naming(self.home):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
